// Numbers every part of the kernel shares with the module: the common catalogue, the width of a
// variable name, the most variables a file may hold and the missing-value code.
#ifndef ORV_KERNEL_CORE_CONSTANTS_H
#define ORV_KERNEL_CORE_CONSTANTS_H

namespace orv::kernel {

inline constexpr int kCommonCatalog = 1;
inline constexpr int kNameWidth = 12;
inline constexpr int kMaxVariables = 256;
// A file SAVE writes may hold, on top of the kMaxVariables analysed variables, the columns of
// up to kMaxVariables by-variables and, for a matrix, its two text label columns ROWTYPE_ and
// VARNAME_; such a file always opens again (see countedColumns in kernel/data/csv_reader.cpp).
// Buffers that hold a whole case are sized by kMaxDataColumns.
inline constexpr int kMatrixLabelColumns = 2;
inline constexpr int kMaxByColumns = kMaxVariables;
inline constexpr int kMaxDataColumns = kMaxByColumns + kMatrixLabelColumns + kMaxVariables;
// The missing-value code: a value no data file can hold (CSV cells that are missing become it).
inline constexpr double kMissingCode = -1.0e300;

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_CONSTANTS_H
