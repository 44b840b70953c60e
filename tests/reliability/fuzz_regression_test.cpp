// The fuzz targets' inputs replayed in the normal test run (and so under the sanitizers and
// valgrind): the seed corpus of fuzz/corpus, every input kept in fuzz/regressions because it
// once broke orv, and the named cases below. Each goes through the same driver as in the
// fuzzer (fuzz/fuzz_drivers.h), which checks that nothing crashes, the parsed tables are sound
// and the module keeps no memory between commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_drivers.h"

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(ORV_TEST_DATA_DIR).parent_path().parent_path() / "fuzz";

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files of fuzz/<kind>/<target>, sorted by name.
std::vector<std::filesystem::path> inputs(const std::string& kind, const std::string& target) {
    std::vector<std::filesystem::path> files;
    const auto folder = kFuzzDir / kind / target;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class ScratchFolder {
public:
    ScratchFolder() {
        path_ = (std::filesystem::temp_directory_path() /
                 ("orv-fuzz-replay-" + std::to_string(::getpid()) + "-" + std::to_string(++made_)))
                    .string();
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    static inline int made_ = 0;
    std::string path_;
};

TEST(FuzzReplay, TheSeedCorpusCoversEveryCommandWordAndOption) {
    std::string all;
    for (const auto& file : inputs("corpus", "command")) all += contentOf(file) + "\n";
    const char* words[] = {"SSCP",       "COVARIANCE", "PEARSON",     "EUCLIDEAN",   "CITY",
                           "QSK",        "BC",         "TETRACHORIC", "S2",          "S3",
                           "S4",         "S5",         "S6",          "SPEARMAN",    "GAMMA",
                           "MU2",        "TAU",        "PAIRWISE",    "LISTWISE",    "PROB",
                           "BONFERRONI", "BPROB",      "DUNN_SIDAK",  "HADI",        "EM",
                           "NORMAL",     " T ",        "ITER",        "CONVERGENCE", "TOLERANCE",
                           "SAMPLE",     "RANDOM",     "FRACTION",    "SEED",        " TO ",
                           "*",          "BY",         "FREQUENCY",   "WEIGHT",      "ID",
                           "PRINT",      "FORMAT",     "SAVE",        "DATA",        "USE",
                           "NEW",        "HALT",       "INTERRUPT",   "MEMORY"};
    for (const char* word : words) EXPECT_NE(all.find(word), std::string::npos) << word;
}

TEST(FuzzReplay, CsvInputsParseSoundlyOrAreRefused) {
    ScratchFolder folder;
    orv::fuzz::ModuleSession module;
    std::size_t replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        for (const auto& file : inputs(kind, "csv")) {
            SCOPED_TRACE(file.string());
            EXPECT_TRUE(orv::fuzz::checkCsv(module, folder.path(), contentOf(file)));
            ++replayed;
        }
    }
    EXPECT_GE(replayed, 10u) << "the CSV seed corpus is missing";
}

TEST(FuzzReplay, CommandInputsRunWithoutBreakingAnInvariant) {
    ScratchFolder folder;
    orv::fuzz::CommandDriver driver(folder.path());
    std::size_t replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        for (const auto& file : inputs(kind, "command")) {
            SCOPED_TRACE(file.string());
            EXPECT_TRUE(driver.run(contentOf(file)));
            ++replayed;
        }
    }
    EXPECT_GE(replayed, 30u) << "the command seed corpus is missing";
}

// The CSV target's column limit is the reader's: a repeat SAVE adds (NAME_2 beside NAME) and
// the matrix label columns do not count toward the most columns a file has; any other column
// beyond them does.
TEST(FuzzInvariant, TheColumnLimitSetsAsideWhatASavedFileAdds) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;  // headers beside V1 ... V(limit - 1)
        bool sound;
    };
    const Case cases[] = {
        {"as many plain columns as the limit", {"W"}, true},
        {"one plain column more", {"W", "X"}, false},
        {"a renamed repeat beyond the limit (the fuzzer's old false finding)", {"V1_2", "X"}, true},
        {"the matrix label columns beyond the limit", {"ROWTYPE_", "VARNAME_", "X"}, true},
        {"a second repeat of one name counts", {"V1_2", "V1_3", "X"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orv::kernel::CsvTable table;
        std::vector<std::string> headers;
        for (int k = 1; k < orv::kernel::kMaxFileColumns; ++k)
            headers.push_back(std::to_string(k).insert(0, 1, 'V'));
        headers.insert(headers.end(), c.extra.begin(), c.extra.end());
        for (const std::string& header : headers) {
            orv::kernel::CsvColumn column;
            column.name = column.header = header;
            table.columns.push_back(std::move(column));
        }
        EXPECT_EQ(orv::fuzz::tableIsSound(table), c.sound);
    }
}

// What the fuzzers found, one case per fault, as command lines of the command driver (its data
// file: fuzz/fuzz_drivers.h). Most of these break only under the sanitizers.
TEST(FuzzFinding, CommandLinesThatOnceBrokeOrvRunCleanly) {
    struct Case {
        const char* fault;
        const char* input;
    };
    const Case cases[] = {
        {"EM of one variable: the moment pass wrote two counts into a count array of one",
         "PEARSON A / EM"},
        {"EM of one variable by groups with a save of the case records",
         "BY G\nSAVE DATA\nCOVARIANCE B / EM T 3"},
        {"a plain command computed a label address in the missing label array", "PEARSON A B"},
        {"a by-group of zero frequencies zero-filled more than its one-element buffers",
         "FREQUENCY C\nBY A B\nTAU A B\nSPEARMAN A B\nTETRACHORIC C D\nPEARSON A B / HADI"},
    };
    ScratchFolder folder;
    orv::fuzz::CommandDriver driver(folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_TRUE(driver.run(c.input));
    }
}

}  // namespace
