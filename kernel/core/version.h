// The version of orv and what it was built with, for orv --version.
#ifndef ORV_KERNEL_CORE_VERSION_H
#define ORV_KERNEL_CORE_VERSION_H

#include <string>

namespace orv::kernel {

// "orv 0.1\n" followed by one line per library and the compiler, as they were at build time.
std::string versionText();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_VERSION_H
