// The prompt's history file (host/history_file.h): private modes, links kept, no line of a
// concurrent session lost, a bounded read of a huge file, a folder in its place.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/history_file.h"
#include "tests/host/run_orv.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using orv::host::HistoryFile;
using orv::test::TempFolder;

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

TEST(HistoryFile, ANewFileIsPrivateInPrivateFoldersAndAnExistingFolderKeepsItsMode) {
    TempFolder home("history_modes");
    ::chmod(home.path().c_str(), 0755);
    const std::string path = home.path("state/orv/history");
    const mode_t mask = ::umask(022);
    HistoryFile file(path);
    EXPECT_TRUE(file.load(10).empty());
    ASSERT_TRUE(file.append("USE data.csv"));
    ::umask(mask);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(home.path("state/orv")), 0700);
    EXPECT_EQ(modeOf(home.path("state")), 0700);
    EXPECT_EQ(modeOf(home.path()), 0755) << "a folder that existed was changed";
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"USE data.csv"});
}

// A link in the file's place stays a link, through appends and a trim, and the file it names
// holds the lines.
TEST(HistoryFile, ALinkStaysALinkAndItsTargetIsWritten) {
    TempFolder home("history_link");
    const std::string target = home.file("dotfiles/orv_history", "OLD 1\nOLD 2\nOLD 3\n");
    ::chmod(target.c_str(), 0640);
    fs::create_directories(home.path("orv"));
    const std::string link = home.path("orv/history");
    fs::create_symlink(target, link);
    HistoryFile file(link);
    EXPECT_EQ(file.load(10), (std::vector<std::string>{"OLD 1", "OLD 2", "OLD 3"}));
    ASSERT_TRUE(file.append("NEW 1"));
    ASSERT_TRUE(file.trim(2));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(linesOf(target), (std::vector<std::string>{"OLD 3", "NEW 1"}));
    EXPECT_EQ(modeOf(target), 0640) << "the trim changed the file's mode";
    EXPECT_EQ(
        std::distance(fs::directory_iterator(home.path("dotfiles")), fs::directory_iterator()), 1)
        << "a temporary file was left beside the target";
}

// Two sessions that each loaded the file keep each other's lines: each appends rather than
// writing its own memory back.
TEST(HistoryFile, TwoSessionsKeepEachOthersLines) {
    TempFolder home("history_two");
    const std::string path = home.file("history", "EARLIER\n");
    HistoryFile first(path), second(path);
    first.load(1000);
    second.load(1000);
    ASSERT_TRUE(first.append("A 1"));
    ASSERT_TRUE(second.append("B 1"));
    ASSERT_TRUE(first.append("A 2"));
    ASSERT_TRUE(second.trim(3));
    ASSERT_TRUE(first.append("A 3"));
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"A 1", "B 1", "A 2", "A 3"}));
}

// Two processes appending and trimming at once: with the lock, the file is always the newest
// lines of all that were appended, so what each writer has left in it is an unbroken run ending
// with its last line. A line lost to a race leaves a gap or a missing last line.
TEST(HistoryFile, AppendsAndTrimsOfTwoProcessesAtOnceLoseNoLine) {
    TempFolder home("history_race");
    const std::string path = home.path("history");
    constexpr int kLines = 400, kKeep = 50;
    std::vector<pid_t> writers;
    for (const char* name : {"A", "B"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HistoryFile file(path);
            bool ok = true;
            for (int k = 1; k <= kLines && ok; ++k) {
                ok = file.append(std::string(name) + " " + std::to_string(k));
                if (ok && k % 7 == 0) ok = file.trim(kKeep);
            }
            if (!ok) std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
            ::_exit(ok ? 0 : 1);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        const orv::test::ChildEnd end = orv::test::waitForChild(child, std::chrono::seconds(120));
        EXPECT_EQ(end.code(), 0) << end.describe();
    }
    HistoryFile file(path);
    ASSERT_TRUE(file.trim(kKeep));
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kKeep));
    std::map<std::string, std::vector<int>> runs;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string name;
        int number = 0;
        ASSERT_TRUE(in >> name >> number) << line;
        runs[name].push_back(number);
    }
    for (const auto& [name, numbers] : runs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(numbers.back(), kLines) << "the writer's last line is missing";
        for (std::size_t k = 1; k < numbers.size(); ++k)
            EXPECT_EQ(numbers[k], numbers[k - 1] + 1) << "a line is missing before " << numbers[k];
    }
}

TEST(HistoryFile, LoadGivesTheNewestLinesOfWhatTheFileHolds) {
    struct Case {
        const char* what;
        std::string content;
        std::size_t keep;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"fewer lines than kept", "A\nB\n", 5, {"A", "B"}},
        {"the newest of more", "A\nB\nC\nD\n", 2, {"C", "D"}},
        {"empty lines left out", "A\n\n\nB\n\n", 5, {"A", "B"}},
        {"a last line without its line break", "A\nB", 5, {"A", "B"}},
        {"an empty file", "", 5, {}},
    };
    TempFolder home("history_load");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryFile file(home.file("history", c.content));
        EXPECT_EQ(file.load(c.keep), c.want);
    }
    // A line cut short by a killed session stays a line of its own after the next append.
    HistoryFile cut(home.file("history", "A\nB"));
    ASSERT_TRUE(cut.append("C"));
    EXPECT_EQ(linesOf(cut.path()), (std::vector<std::string>{"A", "B", "C"}));
}

// A file of gigabytes (sparse: no room taken) is read from its end, a bounded part of it: in a
// child whose address space is limited to far less than the file, load still gives the newest
// lines. Reading the file whole would need its size in memory.
TEST(HistoryFile, AHugeFileIsReadFromItsEndOnly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
    TempFolder home("history_huge");
    const std::string path = home.path("history");
    {
        std::ofstream out(path);
        out << "FIRST\n";
    }
    constexpr off_t kHuge = off_t{3} << 30;
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
    {
        std::ofstream out(path, std::ios::app);
        out << "\n";
        for (int k = 1; k <= 1500; ++k) out << "HELP " << k << "\n";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit space {};
        space.rlim_cur = space.rlim_max = rlim_t{512} << 20;
        ::setrlimit(RLIMIT_AS, &space);
        HistoryFile file(path);
        const std::vector<std::string> lines = file.load(1000);
        const bool right = lines.size() == 1000 && lines.front() == "HELP 501" &&
                           lines.back() == "HELP 1500" && file.linesInFile() > 1000;
        ::_exit(right ? 0 : 1);
    }
    const orv::test::ChildEnd end = orv::test::waitForChild(child, std::chrono::seconds(120));
    EXPECT_EQ(end.code(), 0) << end.describe();
}

TEST(HistoryFile, AFolderInItsPlaceIsFoundAndNothingIsWritten) {
    TempFolder home("history_folder");
    const std::string path = home.path("orv/history");
    fs::create_directories(path);
    HistoryFile file(path);
    EXPECT_TRUE(file.load(10).empty());
    EXPECT_TRUE(file.isFolder());
    EXPECT_FALSE(file.append("HELP"));
    EXPECT_FALSE(file.trim(10));
    EXPECT_TRUE(fs::is_empty(path));
}

}  // namespace
