// Numbers every part of the kernel shares with the module: the common catalogue, the width of a
// variable name, the most variables a file may hold and the missing-value code.
#ifndef ORV_KERNEL_CORE_CONSTANTS_H
#define ORV_KERNEL_CORE_CONSTANTS_H

namespace orv::kernel {

inline constexpr int kCommonCatalog = 1;
inline constexpr int kNameWidth = 12;
inline constexpr int kMaxVariables = 256;
// The missing-value code: a value no data file can hold (CSV cells that are missing become it).
inline constexpr double kMissingCode = -1.0e300;

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_CONSTANTS_H
