// The version text: the project's version from the build, and the versions of the libraries
// the kernel was compiled against, read from their own headers.
#include "kernel/core/version.h"

#include <Eigen/Core>
#include <boost/version.hpp>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace orv::kernel {

std::string versionText() {
    const std::string eigen = std::to_string(EIGEN_WORLD_VERSION) + "." +
                              std::to_string(EIGEN_MAJOR_VERSION) + "." +
                              std::to_string(EIGEN_MINOR_VERSION);
    const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                              std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                              std::to_string(BOOST_VERSION % 100);
#if defined(__clang__)
    const std::string compiler = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    const std::string compiler = std::string("GCC ") + __VERSION__;
#else
    const std::string compiler = "an unknown compiler";
#endif
    return std::string("orv ") + ORV_VERSION + "\n" + "built with: " + compiler + ", C++ " +
           std::to_string(__cplusplus) + "\n" + "Boost: " + boost + "\n" + "Eigen: " + eigen + "\n";
}

}  // namespace orv::kernel
