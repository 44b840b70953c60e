// What the SPSS, Stata and SAS fuzz target does with one input, shared with the regression test
// that replays its seed corpus (tests/reliability/statfile_fuzz_replay_test.cpp).
//
// checkStatFile parses the input through ReadStat as the file its first bytes name and checks
// the table and what is kept beside it; when it parses, the file is also opened with USE and
// analysed, as the CSV target does. False when an invariant
// broke; a crash or a sanitizer report is found by itself.
#ifndef ORV_FUZZ_STATFILE_DRIVER_H
#define ORV_FUZZ_STATFILE_DRIVER_H

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_drivers.h"
#include "kernel/data/readstat_reader.h"

namespace orv::fuzz {

// The table of a parsed file and what is kept beside it agree.
inline bool statFileIsSound(const kernel::CsvTable& table, const kernel::StatFileInfo& info) {
    if (!tableIsSound(table) || info.variables.size() != table.columns.size()) return false;
    if (info.weightVariable < 0 || info.weightVariable > static_cast<int>(table.columns.size()))
        return false;
    for (const kernel::StatVariableInfo& v : info.variables) {
        for (std::size_t k = 0; k < v.codedMissingCases.size(); ++k) {
            if (v.codedMissingCases[k] >= table.cases) return false;
            if (k > 0 && v.codedMissingCases[k] < v.codedMissingCases[k - 1]) return false;
        }
    }
    return true;
}

inline bool checkStatFile(ModuleSession& module, const std::string& folder,
                          std::string_view input) {
    resetKernelSettings(input.size() % 2 == 0);
    kernel::CsvTable table;
    kernel::StatFileInfo info;
    kernel::CsvError error;
    if (!kernel::parseStatBytes(input, "fuzz.sav", kernel::CsvOptions{}, table, info, error)) {
        const bool dataError = (error.number >= kernel::kFirstDataFileError &&
                                error.number <= kernel::kLastDataFileError) ||
                               error.number == kernel::kErrStatFileDamaged;
        return dataError && !error.where.empty();
    }
    if (!statFileIsSound(table, info)) return false;
    if (input.size() > (64u << 10) || table.cases > 2000) return true;
    const std::string path = folder + "/fuzz.sav";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const bool sound = analyseDataFile(module, path);
    std::remove(path.c_str());
    return sound;
}

}  // namespace orv::fuzz

#endif  // ORV_FUZZ_STATFILE_DRIVER_H
