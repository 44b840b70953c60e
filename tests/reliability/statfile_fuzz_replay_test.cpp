// The SPSS, Stata and SAS fuzz target's seed corpus (fuzz/corpus/statfile: the fixtures, a
// portable file, a cut-short file) and every input kept in fuzz/regressions/statfile, replayed
// through the target's own driver in the normal test run, and so under the sanitizers and
// valgrind too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/statfile_driver.h"
#include "tests/support/files.h"

namespace {

const std::filesystem::path kFuzzDir =
    std::filesystem::path(ORV_TEST_DATA_DIR).parent_path().parent_path() / "fuzz";

TEST(StatFileFuzzReplay, InputsParseSoundlyOrAreRefused) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("orv-statfile-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    orv::fuzz::ModuleSession module;
    std::size_t replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const auto from = kFuzzDir / kind / "statfile";
        if (!std::filesystem::exists(from)) continue;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(from))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            SCOPED_TRACE(file.string());
            EXPECT_TRUE(
                orv::fuzz::checkStatFile(module, folder.string(), orv::test::slurp(file.string())));
            ++replayed;
        }
    }
    std::filesystem::remove_all(folder);
    EXPECT_GE(replayed, 6u) << "the seed corpus of the statfile target is missing";
}

}  // namespace
