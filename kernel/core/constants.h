// Numbers every part of the kernel shares with the module: the common catalogue, the width of a
// variable name, the most variables a file may hold and the missing-value code.
#ifndef ORV_KERNEL_CORE_CONSTANTS_H
#define ORV_KERNEL_CORE_CONSTANTS_H

namespace orv::kernel {

inline constexpr int kCommonCatalog = 1;
inline constexpr int kNameWidth = 12;
inline constexpr int kMaxVariables = 256;
// A saved matrix file holds two text columns (ROWTYPE_ and VARNAME_) before the variables of
// its matrix; they are accepted beyond kMaxVariables so that a matrix of kMaxVariables
// variables always opens again. Buffers that hold a whole case are sized by kMaxDataColumns.
inline constexpr int kMatrixLabelColumns = 2;
inline constexpr int kMaxDataColumns = kMaxVariables + kMatrixLabelColumns;
// The missing-value code: a value no data file can hold (CSV cells that are missing become it).
inline constexpr double kMissingCode = -1.0e300;

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_CONSTANTS_H
