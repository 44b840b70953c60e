// The completed cases of SAVE ... / DATA written as an SPSS (.sav) or Stata (.dta) file through
// ReadStat's writer, when the target's name ends so: the data go back to the package they came
// from, with the variable labels the open file gave. Matrix files stay CSV.
//
// ReadStat needs the number of cases before the first one, so the cases are gathered in memory
// (the EM run that gives them holds its whole by-group anyway) and written at the close, into
// the temporary file that is renamed into place only when complete.
#ifndef ORV_KERNEL_MATRIX_FILE_STAT_DATA_WRITER_H
#define ORV_KERNEL_MATRIX_FILE_STAT_DATA_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

#include "kernel/core/replacing_file.h"
#include "kernel/output/output.h"

namespace orv::kernel {

enum class StatSaveFormat { None, Spss, Stata };

// The format a SAVE / DATA target's name asks for (.sav or .dta, in any case); None for CSV.
StatSaveFormat statSaveFormatOf(const std::string& path);

class StatDataWriter {
public:
    struct Column {
        std::string name;
        std::string label;
        bool text = false;  // a text by-variable; the variables' values are numbers
    };
    // `columns`: the by-variables first, then the saved variables.
    StatDataWriter(StatSaveFormat format, std::vector<Column> columns, std::size_t byColumns);

    // One case: the by-group's values and the n values of the variables (the missing-value
    // code for a missing one).
    void addCase(const std::vector<GroupValue>& group, const double* values);
    std::size_t cases() const { return cases_; }
    // Writes the file into `file`; false with `error` saying what ReadStat refused.
    bool writeTo(ReplacingFile& file, std::string& error) const;

private:
    StatSaveFormat format_;
    std::vector<Column> columns_;
    std::size_t byColumns_;
    std::size_t cases_ = 0;
    std::vector<double> numbers_;     // case by case, one per column (a text column's slot unused)
    std::vector<std::string> texts_;  // case by case, one per text column
};

}  // namespace orv::kernel

#endif  // ORV_KERNEL_MATRIX_FILE_STAT_DATA_WRITER_H
