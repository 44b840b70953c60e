// Tracked module memory: every block the module obtains is recorded with its owner so that a
// halt or the end of a command can release it, and tests can see what is still held.
#ifndef ORV_KERNEL_CORE_MEMORY_H
#define ORV_KERNEL_CORE_MEMORY_H

#include <cstddef>

namespace orv::kernel {

// Bytes currently held for an owner (for tests of the release paths).
std::size_t bytesHeldBy(int owner);
std::size_t allocationsHeldBy(int owner);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_MEMORY_H
