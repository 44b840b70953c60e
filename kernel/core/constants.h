// Numbers every part of the kernel shares with the module: the common catalogue, the width of a
// variable name, the most variables a command takes and a file may hold, and the missing-value
// code.
#ifndef ORV_KERNEL_CORE_CONSTANTS_H
#define ORV_KERNEL_CORE_CONSTANTS_H

namespace orv::kernel {

inline constexpr int kCommonCatalog = 1;
inline constexpr int kNameWidth = 12;
// The most variables one command's list takes (the module's maximum, GetGlobalVars): a
// 4,096 x 4,096 packed matrix is 67 MB, its printed form far more.
inline constexpr int kMaxVariables = 4096;
// The most columns of a data file (USE, a frame from Python or R): item banks, omics and sensor
// arrays run to tens of thousands; a command then names the few thousand it analyses.
inline constexpr int kMaxFileColumns = 100000;
// A file SAVE writes holds the kMaxVariables analysed variables at most, the columns of up to
// kMaxVariables by-variables and, for a matrix, its two text label columns ROWTYPE_ and
// VARNAME_: far below kMaxFileColumns, so it always opens again. The reader sets those columns
// aside when it counts a header against kMaxFileColumns (countedColumns in
// kernel/data/csv_reader.cpp), so a file of kMaxFileColumns columns SAVE's columns were added
// to opens too. Buffers that hold a whole case (the name buffer) are sized by kMaxDataColumns.
inline constexpr int kMatrixLabelColumns = 2;
inline constexpr int kMaxByColumns = kMaxVariables;
inline constexpr int kMaxDataColumns = kMaxFileColumns + kMatrixLabelColumns + kMaxByColumns;
static_assert(kMaxByColumns + kMatrixLabelColumns + kMaxVariables <= kMaxFileColumns,
              "every file SAVE writes must open again");
// The missing-value code: a value no data file can hold (CSV cells that are missing become it).
inline constexpr double kMissingCode = -1.0e300;

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_CONSTANTS_H
