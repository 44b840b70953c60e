// Ctrl-C during a long command: orv runs at a prompt (standard input and error a terminal), a
// GAMMA of 50 variables over 55,000 cases is under way (about 2.3 s for its first by-group of
// 50,000 cases in a release build, measured), and SIGINT arrives once orv shows that the first
// by-group is at work: its progress bar, drawn on the terminal after half a second of work,
// with none of the group's results out yet. No sleep decides the moment, so a slow machine or
// valgrind only makes the group last longer. The first by-group must end with common message
// 21 and no matrix, the second by-group must still be computed, the prompt must return, and
// the next command must run normally.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "module/module_messages.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace orv::test;
using orv::test::linesOf;
using Clock = std::chrono::steady_clock;

const std::string kOrv = std::string(ORV_BINARY_DIR) + "/orv";
const std::string kCatalogs =
    std::filesystem::path(ORV_TEST_DATA_DIR).parent_path().parent_path().string() +
    "/kernel/messages/catalogs";
// GAMMA over the first by-group must outlast half a second on the two threads the session sets
// (its pairs then run in parallel rounds, between which the interrupt is polled).
constexpr int kFirstGroupCases = 60000;
constexpr int kSecondGroupCases = 5000;
constexpr int kVariables = 50;

std::string writeLongFile(const std::string& path) {
    std::ofstream out(path);
    out << "G";
    for (int v = 1; v <= kVariables; ++v) out << ",V" << v;
    out << "\n";
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> value(1, 1000);
    for (int i = 0; i < kFirstGroupCases + kSecondGroupCases; ++i) {
        out << (i < kFirstGroupCases ? 1 : 2);
        for (int v = 1; v <= kVariables; ++v) out << ',' << value(random);
        out << "\n";
    }
    return path;
}

// orv at a prompt: standard input and error are a terminal without echo; the JSON output comes
// back through a pipe, the prompt (which goes to standard error when the output is not a
// terminal) and the progress bar through the terminal.
class PromptSession {
public:
    PromptSession() {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        termios mode{};
        ::tcgetattr(slave, &mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(slave, TCSANOW, &mode);
        int out[2];
        if (::pipe(out) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::setsid();
            ::dup2(slave, 0);
            ::dup2(out[1], 1);
            ::dup2(slave, 2);
            for (int fd : {master, slave, out[0], out[1]}) ::close(fd);
            ::setenv("ORV_CATALOG_DIR", kCatalogs.c_str(), 1);
            ::setenv("TERM", "dumb", 1);
            ::execl(kOrv.c_str(), kOrv.c_str(), "--json", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(slave);
        ::close(out[1]);
        master_ = master;
        out_ = out[0];
    }
    ~PromptSession() {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            orv::test::waitForChild(child_, std::chrono::seconds(60));
        }
        for (int fd : {master_, out_})
            if (fd >= 0) ::close(fd);
    }
    bool started() const { return child_ > 0 && master_ >= 0; }
    pid_t pid() const { return child_; }

    void type(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits until the prompt has been shown `count` times in all.
    bool waitForPrompt(int count, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (prompts() < count) {
            if (Clock::now() > deadline || !readSome()) return false;
        }
        return true;
    }
    // Waits until `text` is on the terminal after what it held at `from` (bytes).
    bool waitForTerminalText(const std::string& text, std::size_t from,
                             std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (errText_.find(text, from) == std::string::npos) {
            if (Clock::now() > deadline || !readSome()) return false;
        }
        return true;
    }
    int prompts() const {
        int n = 0;
        for (std::size_t at = 0; (at = errText_.find("orv> ", at)) != std::string::npos; at += 5)
            ++n;
        return n;
    }
    // The JSON lines written so far.
    std::vector<std::string> lines() {
        readSome();
        std::vector<std::string> out;
        std::istringstream in(outText_);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    // Drains the output while it waits, so that orv never blocks on a full pipe.
    int exitStatus(std::chrono::seconds limit) {
        const orv::test::ChildEnd end = orv::test::waitForChild(child_, limit,
                                                                [this](int) { readSome(); });
        exited_ = end.waited;
        return end.code();
    }
    const std::string& errors() const { return errText_; }

private:
    // Reads what the pipe and the terminal hold within 100 ms; false once both are closed (a
    // terminal whose other side is gone reads as an error).
    bool readSome() {
        int* fds[2] = {&out_, &master_};
        pollfd p[2] = {{out_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(p, 2, 100) < 0) return errno == EINTR;
        std::string* into[2] = {&outText_, &errText_};
        for (int k = 0; k < 2; ++k) {
            if (p[k].fd < 0 || p[k].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(p[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(*fds[k]);
                *fds[k] = -1;
            }
        }
        return out_ >= 0 || master_ >= 0;
    }

    int master_ = -1, out_ = -1;
    pid_t child_ = -1;
    bool exited_ = false;
    std::string outText_, errText_;
};

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix,
                    std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (startsWith(lines[i], prefix)) return i;
    return lines.size();
}

TEST(Interrupt, SigintEndsTheByGroupWithMessage21AndThePromptReturns) {
    const std::string folder = (std::filesystem::temp_directory_path() /
                                ("orv-interrupt-" + std::to_string(::getpid())))
                                   .string();
    std::filesystem::create_directories(folder);
    const std::string data = writeLongFile(folder + "/long.csv");

    PromptSession orv;
    ASSERT_TRUE(orv.started());
    ASSERT_TRUE(orv.waitForPrompt(1, std::chrono::seconds(30))) << orv.errors();
    orv.type("USE " + data);
    ASSERT_TRUE(orv.waitForPrompt(2, std::chrono::seconds(60))) << orv.errors();
    orv.type("BY G");
    ASSERT_TRUE(orv.waitForPrompt(3, std::chrono::seconds(30))) << orv.errors();
    orv.type("SET THREADS 2");
    ASSERT_TRUE(orv.waitForPrompt(4, std::chrono::seconds(30))) << orv.errors();
    const std::size_t before = orv.lines().size();

    const std::size_t shown = orv.errors().size();
    orv.type("GAMMA V1 TO V" + std::to_string(kVariables));
    // The sign that the first by-group is at work: its progress bar, and no matrix and no
    // second by-group printed yet.
    ASSERT_TRUE(orv.waitForTerminalText("Working [", shown, std::chrono::seconds(120)))
        << "no progress bar for the first by-group: " << orv.errors();
    {
        const auto sofar = orv.lines();
        ASSERT_EQ(indexOf(sofar, "{\"type\":\"matrix\"", before), sofar.size())
            << "the first by-group ended before its bar was seen:\n"
            << joined(sofar);
        ASSERT_EQ(indexOf(sofar, "{\"type\":\"group\",\"text\":\"BY G = 2\"", before), sofar.size())
            << joined(sofar);
        ASSERT_EQ(orv.prompts(), 4) << orv.errors();
    }
    ASSERT_EQ(::kill(orv.pid(), SIGINT), 0);
    ASSERT_TRUE(orv.waitForPrompt(5, std::chrono::seconds(240)))
        << "no prompt after the interrupt: " << orv.errors();

    auto lines = orv.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    const std::size_t group1 = indexOf(lines, "{\"type\":\"group\",\"text\":\"BY G = 1\"");
    const std::size_t stopped = indexOf(
        lines, numberedPrefix("error", kCommon, kCommonMsgInterrupted,
                              "Interrupted by the user: the analysis in progress was abandoned."));
    const std::size_t group2 = indexOf(lines, "{\"type\":\"group\",\"text\":\"BY G = 2\"");
    ASSERT_LT(group1, lines.size()) << joined(lines);
    ASSERT_LT(stopped, lines.size()) << "no message 21:\n" << joined(lines);
    ASSERT_LT(group2, lines.size()) << "the second by-group did not run:\n" << joined(lines);
    EXPECT_EQ(stopped, group1 + 1) << "the interrupted by-group printed more:\n" << joined(lines);
    EXPECT_GT(group2, stopped);
    EXPECT_LT(indexOf(lines, "{\"type\":\"matrix\"", group2), lines.size()) << joined(lines);
    EXPECT_LT(indexOf(lines,
                      numberedPrefix("message", kModule, kModuleMsgCaseCount,
                                     "Number of cases: " + std::to_string(kSecondGroupCases)),
                      group2),
              lines.size())
        << joined(lines);
    EXPECT_EQ(linesOf(lines, "error").size(), 1u) << joined(lines);

    // The next command runs normally, in both by-groups.
    const std::size_t done = orv.lines().size();
    orv.type("PEARSON V1 V2");
    ASSERT_TRUE(orv.waitForPrompt(6, std::chrono::seconds(60))) << orv.errors();
    auto next = orv.lines();
    next.erase(next.begin(), next.begin() + static_cast<long>(done));
    EXPECT_EQ(orv::test::linesOf(next, "matrix").size(), 2u) << joined(next);
    EXPECT_TRUE(orv::test::linesOf(next, "error").empty()) << joined(next);
    EXPECT_EQ(countStartingWith(
                  next, numberedPrefix("message", kModule, kModuleMsgCaseCount,
                                       "Number of cases: " + std::to_string(kFirstGroupCases))),
              1u)
        << joined(next);

    orv.type("QUIT");
    // The interrupt was an error message of the session, so the status is 1.
    EXPECT_EQ(orv.exitStatus(std::chrono::seconds(30)), 1) << orv.errors();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
