// SIGTERM or SIGHUP while a SAVE is being written: orv removes its temporary file, ends as the
// signal says, and the earlier file at the target is unchanged. A temporary file that a killed
// orv left behind is removed by the next SAVE onto the same target; one of a running process
// is not. USE of a FIFO that nobody writes to ends at the first Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "kernel/matrix_file/matrix_file.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/child_process.h"
#include "tests/support/module_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::test;
using Clock = std::chrono::steady_clock;

const std::string kOrv = std::string(ORV_BINARY_DIR) + "/orv";
const std::string kCatalogs = fs::path(ORV_TEST_DATA_DIR).parent_path().parent_path().string() +
                              "/kernel/messages/catalogs";
const std::string kEarlier = "ROWTYPE_,VARNAME_,X,Y\nCORR,X,1,\nCORR,Y,0.25,1\n";

// GAMMA of 30 variables over 20,000 cases runs for seconds: long enough to be signalled while
// its SAVE is open.
void writeLongFile(const std::string& path) {
    std::ofstream out(path);
    constexpr int kVariables = 30;
    for (int v = 1; v <= kVariables; ++v) out << (v > 1 ? "," : "") << "V" << v;
    out << "\n";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(1, 1000);
    for (int i = 0; i < 20000; ++i) {
        for (int v = 1; v <= kVariables; ++v) out << (v > 1 ? "," : "") << value(random);
        out << "\n";
    }
}

// True when process `pid` has `path` open (one of its descriptors links to it).
bool holdsOpen(pid_t pid, const std::string& path) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError) == fs::path(path)) return true;
    }
    return false;
}

bool hasTemporary(const std::string& folder) {
    for (const auto& name : folderEntries(folder))
        if (name.rfind(".o.csv.", 0) == 0) return true;
    return false;
}

TEST(Termination, RemovesTheTemporaryFileOfAPendingSave) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        const fs::path folder = fs::temp_directory_path() /
                                ("orv-termination-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(signal));
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeLongFile((folder / "long.csv").string());
        const std::string target = (folder / "o.csv").string();
        writeFile(target, kEarlier);
        const std::string commands = "USE " + (folder / "long.csv").string() + "\nSAVE " + target +
                                     "\nGAMMA\n";
        writeFile((folder / "run.cmd").string(), commands);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("ORV_CATALOG_DIR", kCatalogs.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::alarm(120);
            ::execl(kOrv.c_str(), kOrv.c_str(), (folder / "run.cmd").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        // The temporary file appears when GAMMA writes its header.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!hasTemporary(folder.string()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(hasTemporary(folder.string())) << "the command never started its SAVE";
        ::kill(child, signal);
        const orv::test::ChildEnd end = orv::test::waitForChild(child, orv::test::kChildDeadline);
        EXPECT_TRUE(end.signalled() && WTERMSIG(end.status) == signal)
            << "orv did not end as the signal says: " << end.describe();
        EXPECT_FALSE(hasTemporary(folder.string())) << "the temporary file was left behind";
        EXPECT_EQ(slurp(target), kEarlier);
        fs::remove_all(folder);
    }
}

// A temporary file whose process is gone is removed by the next SAVE onto its target; one that
// a live process (here the parent of this test, older than the file) is writing stays.
TEST(Termination, NextSaveRemovesTemporariesOfEndedProcesses) {
    orv::test::ModuleHarness h;
    h.use("data.csv", kGoodCsv);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_TRUE(orv::test::waitForChild(gone, std::chrono::seconds(60)).exited());
    const std::string stale = h.path(".o.csv.orv" + std::to_string(gone) + ".Ab12Cd");
    const std::string live = h.path(".o.csv.orv" + std::to_string(::getppid()) + ".Ef34Gh");
    const std::string other = h.path(".p.csv.orv" + std::to_string(gone) + ".Ij56Kl");
    for (const auto& path : {stale, live, other}) writeFile(path, "");
    ASSERT_TRUE(orv::kernel::requestSave(h.path("o.csv"), false));
    EXPECT_FALSE(fs::exists(stale)) << "the temporary file of an ended process stayed";
    EXPECT_TRUE(fs::exists(live)) << "the temporary file of a running process was removed";
    EXPECT_TRUE(fs::exists(other)) << "a temporary file of another target was removed";
    orv::kernel::cancelSave();
}

// A FIFO without a writer: open and read wait with Ctrl-C in view, so one SIGINT ends USE with
// its error within a fraction of a second; with a writer the file is read as any other.
TEST(Termination, UseOfAFifoWithoutAWriterEndsAtCtrlC) {
    const fs::path folder = fs::temp_directory_path() / ("orv-fifo-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string fifo = (folder / "pipe.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string errors = (folder / "stderr.txt").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ORV_CATALOG_DIR", kCatalogs.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::alarm(60);
        ::execl(kOrv.c_str(), kOrv.c_str(), "-e", ("USE " + fifo).c_str(), "-e", "PEARSON",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // orv waits in USE once it holds the FIFO open (its handler is installed before that).
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!holdsOpen(child, fifo) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(holdsOpen(child, fifo)) << "orv never opened the FIFO";
    ::kill(child, SIGINT);
    const orv::test::ChildEnd end = orv::test::waitForChild(child, orv::test::kChildDeadline);
    EXPECT_EQ(end.code(), 1) << end.describe();
    EXPECT_NE(
        slurp(errors).find("Cannot read the data file " + fifo + " (Interrupted system call)."),
        std::string::npos)
        << slurp(errors);
    fs::remove_all(folder);
}

}  // namespace
