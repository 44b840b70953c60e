// The state of the open data file shared by its three parts: the file model (data_file.cpp),
// the by-groups (by_groups.cpp) and the C entry points (data_file_entries.cpp). Private to
// them; everything else sees the data file through data_file.h.
#ifndef ORV_KERNEL_DATA_CONTEXT_H
#define ORV_KERNEL_DATA_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/data/table.h"

namespace orv::kernel {
struct StatFileInfo;
}

namespace orv::kernel::open_data {

// The only DataFileId: one data file is open at a time.
constexpr int kOpenFileId = 1;

struct DataFile {
    std::string path;  // empty for a table built in memory
    std::string canonicalPath;
    std::string label;  // a table built in memory: its name in messages
    CsvTable table;
    // An SPSS, Stata or SAS file: its labels, missing-value codes, dates and weight.
    std::shared_ptr<const StatFileInfo> statInfo;
};

// The cases of every by-group, group after group; group g is order[starts[g], starts[g+1]).
struct GroupLayout {
    bool wholeFile = true;  // one group, every case in file order, no list
    std::size_t wholeFileCases = 0;
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> starts;
};

// What delivering a case needs of the file, worked out once for the file and its ID variable
// rather than for every case: where each numeric column's values are, and whether the case
// text is all blanks (no string column and no numeric ID, whose value would be written).
struct DeliveryPlan {
    const void* file = nullptr;  // the file and ID variable the plan was made for
    std::uint32_t fileSerial = 0;
    int idVariable = -1;
    std::vector<const double*> numbers;  // per column; null for a string column
    bool textAllBlank = false;
};

// The open data file and everything set on it: special variables, by-groups, the sample and
// the read position.
struct DataContext {
    std::unique_ptr<DataFile> file;
    std::uint32_t fileSerial = 0;    // changes with every USE and close
    std::uint32_t layoutSerial = 0;  // changes with every preparation of the groups
    std::vector<int> byVariables;
    int frequencyVariable = 0;
    int weightVariable = 0;
    int idVariable = 0;
    bool sampleActive = false;
    std::vector<std::uint32_t> sampleCases;
    GroupLayout groups;
    int group = 0;               // current group, from 0
    std::size_t cursor = 0;      // next case of the current group
    bool endOfData = false;      // a read found the current group exhausted
    long long currentCase = -1;  // file position of the case last delivered, -1 for none
    long preparations = 0;
    DeliveryPlan delivery;
};

// At namespace scope, not a function's static: the case reader asks for it several times a
// case, and a function-local static costs a guard check and a call each time. Not exported
// from the kernel library, so that it is addressed directly rather than through the symbol
// table.
#pragma GCC visibility push(hidden)
extern DataContext gDataContext;
#pragma GCC visibility pop

inline DataContext& dataContext() { return gDataContext; }

inline bool fileIdValid(const int* fileId) {
    return fileId && *fileId == kOpenFileId && dataContext().file != nullptr;
}

inline const CsvColumn* column(int variable) {
    const DataContext& s = dataContext();
    if (!s.file || variable < 1 || variable > static_cast<int>(s.file->table.columns.size()))
        return nullptr;
    return &s.file->table.columns[static_cast<std::size_t>(variable - 1)];
}

inline int groupCount() {
    const DataContext& s = dataContext();
    if (!s.file) return 0;
    if (s.groups.wholeFile) return 1;
    return s.groups.starts.empty() ? 0 : static_cast<int>(s.groups.starts.size() - 1);
}

inline std::size_t groupSize(int g) {
    const DataContext& s = dataContext();
    if (g < 0 || g >= groupCount()) return 0;
    if (s.groups.wholeFile) return s.groups.wholeFileCases;
    return s.groups.starts[static_cast<std::size_t>(g) + 1] -
           s.groups.starts[static_cast<std::size_t>(g)];
}

inline std::size_t caseAt(int g, std::size_t k) {
    const DataContext& s = dataContext();
    if (s.groups.wholeFile) return k;
    return s.groups.order[s.groups.starts[static_cast<std::size_t>(g)] + k];
}

// By-groups (by_groups.cpp); not exported either.
#pragma GCC visibility push(hidden)
// Makes the first case of the current group the next one to read.
void rewindGroup();
// Builds the by-groups' case lists from the selected cases and makes the first group current;
// when memory runs out, BY and the sample are dropped: the whole file is one group again, which
// needs no memory. The error is reported; returns false.
bool prepareGroups();
// Reports that memory ran out (leaves the error pending when even printing needs memory).
void printMemoryError();

#pragma GCC visibility pop

}  // namespace orv::kernel::open_data

#endif  // ORV_KERNEL_DATA_CONTEXT_H
