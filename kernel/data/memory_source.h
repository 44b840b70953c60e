// A data source held in memory: columns handed over by a caller (the Python module's DataFrames
// and 2-D arrays) become a table of the data file without a CSV round trip. The column names go
// through the rule of variable_names.h that a file's headers go through, so a column is named
// exactly as the same header of a file would be.
#ifndef ORV_KERNEL_DATA_MEMORY_SOURCE_H
#define ORV_KERNEL_DATA_MEMORY_SOURCE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

struct MemoryColumn {
    std::string header;
    bool isString = false;
    // A numeric column: case k is numbers[k * stride]; NaN is a missing value. The values are
    // read while the table is built, not kept.
    const double* numbers = nullptr;
    std::size_t stride = 1;
    // A text column: one value per case, the empty text a missing value.
    std::vector<std::string> texts;
};

// Makes the columns, `cases` values each, the current data file, as USE does with a file; the
// columns' values are copied. `source` names the data in messages and in error locations
// ("source, case 7, column X" for a value); printDataFileNotes then names the renamed columns.
// Refused with an error message, the open file staying open: no columns, more than
// kMaxFileColumns columns, more than kMaxDataCases cases, an infinite value, the missing-value
// code as data, a text column of the wrong length or of more than 4 GB. Returns false then.
// An empty first header of two or more columns names the row-name column, as in a file: it is
// text (numbers in their shortest exact form) and the ID variable.
bool useMemoryColumns(std::vector<MemoryColumn>& columns, std::size_t cases,
                      const std::string& source);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_MEMORY_SOURCE_H
