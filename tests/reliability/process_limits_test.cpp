// orv under the limits shared servers set on a process (setrlimit in the child before it starts
// orv): an address-space limit, a file-size limit, few file descriptors. Each ends in a clean
// message and exit status, never in a signal.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::RunResult;
using orv::test::TempFolder;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// orv with `args` under `limits` (the child ends by SIGALRM after 120 s, runOrv's deadline).
RunResult runLimited(const std::vector<std::string>& args,
                     const std::vector<orv::test::ResourceLimit>& limits,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return orv::test::runOrv(args, {}, env, {}, limits);
}

// A data file of `cases` cases of four numbers.
std::string writeNumbers(const TempFolder& folder, const std::string& name, int cases) {
    const std::string path = folder.path(name);
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("a,b,c,d\n", f);
    for (int i = 0; i < cases; ++i)
        std::fprintf(f, "%d.%d,%d,%d.5,%d\n", i, i % 7, 3 * i, i % 100, i % 13);
    std::fclose(f);
    return path;
}

// Under an address-space limit (ulimit -v) reading a large file in parallel runs out of memory
// at some point of the reading, depending on the limit: on a worker thread or on the calling
// one. Over a range of limits every run ends with a message and status, never with a signal or
// an exception let out, and at least one run meets the limit.
TEST(ProcessLimits, AnAddressSpaceLimitGivesTheMemoryErrorNotASignal) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    TempFolder folder("as_limit");
    const std::string good = folder.file("good.csv", "A,B\n1,2\n2,4\n3,5\n");
    const std::string big = writeNumbers(folder, "big.csv", 1000000);
    int refused = 0;
    for (rlim_t megabytes = 100; megabytes <= 800; megabytes += 50) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB of address space");
        const RunResult r = runLimited(
            {"-e", "USE " + good, "-e", "USE " + big, "-e", "PEARSON A B"},
            {{RLIMIT_AS, megabytes << 20, megabytes << 20}}, {{"ORV_THREADS", "4"}});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "terminate called")) << r.err;
        if (r.status == 1) {
            EXPECT_TRUE(contains(r.err, "Cannot read the data file " + big)) << r.err;
            ++refused;
        } else {
            EXPECT_TRUE(contains(r.out, "Number of cases: 1000000")) << r.out;
        }
    }
    EXPECT_GT(refused, 0) << "no limit was low enough to be met";
}

// Under a file-size limit (ulimit -f) a write past it fails with EFBIG instead of ending orv
// by SIGXFSZ without a word: USE (its case store in the temporary folder) and SAVE say which
// limit was met, and SAVE leaves no temporary file.
TEST(ProcessLimits, AFileSizeLimitIsSaidByUseAndSaveNotASignal) {
    TempFolder folder("fsize_limit");
    const std::string big = writeNumbers(folder, "big.csv", 200000);
    // 30 variables of 50 cases: each column's file in the store holds a page, the saved matrix
    // about 10 KB.
    std::string wide;
    for (int v = 1; v <= 30; ++v) wide += (v > 1 ? ",V" : "V") + std::to_string(v);
    wide += "\n";
    for (int i = 0; i < 50; ++i)
        for (int v = 1; v <= 30; ++v)
            wide += std::to_string((i * 7919 + v * v * 31) % 101) + (v < 30 ? "," : "\n");
    const std::string widePath = folder.file("wide.csv", wide);
    // Three by-groups of 250 variables: the matrices pass the file's 1 MB write buffer, so the
    // limit is met while rows are written, and the command closes the file after more groups.
    std::string groups = "G";
    for (int v = 1; v <= 250; ++v) groups += ",V" + std::to_string(v);
    groups += "\n";
    for (int i = 0; i < 300; ++i) {
        groups += std::to_string(i % 3);
        for (int v = 1; v <= 250; ++v) {
            groups += ',';
            groups += std::to_string((i * 7919 + v * v * 31) % 1009);
        }
        groups += "\n";
    }
    const std::string groupsPath = folder.file("groups.csv", groups);
    const std::string saves = folder.path("saves");
    std::filesystem::create_directories(saves);
    const std::string target = saves + "/matrix.csv";
    const struct Case {
        const char* fault;
        std::vector<std::string> args;
        rlim_t limit;
        std::string message;  // said once
    } cases[] = {
        {"UseOfALargeFileEndsBySignal",
         {"-e", "USE " + big},
         8192,
         "Cannot read the data file " + big},
        {"SaveEndsBySignalAndLeavesItsTemporaryFile",
         {"-e", "USE " + widePath, "-e", "SAVE " + target, "-e", "PEARSON"},
         8192,
         "Cannot write the matrix file " + target},
        {"ASaveErrorIsSaidWhenItHappensAndAgainAtTheClose",
         {"-e", "USE " + groupsPath, "-e", "BY G", "-e", "SAVE " + target, "-e",
          "COVARIANCE V1 TO V250"},
         512 << 10,
         "Cannot write the matrix file " + target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const RunResult r = runLimited(c.args, {{RLIMIT_FSIZE, c.limit, c.limit}});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::size_t first = r.err.find(c.message);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.message, first + 1), std::string::npos) << "said twice:\n" << r.err;
        EXPECT_TRUE(contains(r.err, "the file-size limit of this process (ulimit -f) was reached"))
            << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(saves)) << "a file was left in the target's folder";
    }
}

// A file of many string columns opened twice: the store keeps no descriptor for an open string
// column (three each once took a second USE of 200 string columns past 700), and the soft
// limit is raised to the hard one at start-up (a soft limit of 300 is not enough for one USE
// of 200 string columns, which holds one file a column and one more for its text while it
// reads).
TEST(ProcessLimits, ManyStringColumnsOpenTwiceUnderALowOpenFileLimit) {
    TempFolder folder("nofile_limit");
    const int strings = 200, cases = 100;
    std::string text = "X,Y";
    for (int s = 0; s < strings; ++s) text += ",T" + std::to_string(s);
    text += "\n";
    for (int i = 0; i < cases; ++i) {
        text += std::to_string(i) + "," + std::to_string(i * i % 17);
        for (int s = 0; s < strings; ++s)
            text += ",w" + std::to_string(s) + "_" + std::to_string(i);
        text += "\n";
    }
    const std::string path = folder.file("strings.csv", text);
    const RunResult r = runLimited({"-e", "USE " + path, "-e", "USE " + path, "-e", "PEARSON X Y"},
                                   {{RLIMIT_NOFILE, 300, 700}});
    // Valgrind, running this test, lets no program change the hard limit on open files.
    if (r.status == 125) GTEST_SKIP() << "the limit on open files cannot be set here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Number of cases: 100")) << r.out << r.err;
}

}  // namespace
