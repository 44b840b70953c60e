// What the host sends to the module: a small stand-in module, compiled by this test with the
// system's C++ compiler, logs every call it receives (InitEntry, CORR with its code, host
// arguments and the rest of the command line read back through the kernel, FreeEntry). The
// tests compare the log with the calls each host command must (and must not) make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel_services.h"
#include "tests/host/run_orv.h"
#include "tests/support/child_process.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

// The stand-in module. Its table: PING (code 1), HIDDEN (code 2, disabled), ECHO (code 3).
// It resolves the kernel's parser entry points from the host process at load time.
const char* const kStandInSource = R"(
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/kernel_services.h"

static const char* gNames[3] = {"PING", "HIDDEN", "ECHO"};
static int gFlags[3] = {1, 0, 1};

static void logLine(const char* text) {
    FILE* f = std::fopen(std::getenv("STAND_IN_LOG"), "a");
    if (!f) return;
    std::fputs(text, f);
    std::fputc('\n', f);
    std::fclose(f);
}

extern "C" int InitEntry(int* status, unsigned char* record) {
    const char** names = gNames;
    int* flags = gFlags;
    std::int32_t count = 3;
    std::memcpy(record + kHostRecordNamesOffset, &names, sizeof names);
    std::memcpy(record + kHostRecordFlagsOffset, &flags, sizeof flags);
    std::memcpy(record + kHostRecordCountOffset, &count, sizeof count);
    logLine("init");
#ifdef STAND_IN_FAIL_INIT
    *status = 7;
#else
    *status = 0;
#endif
    return 0;
}

#ifndef STAND_IN_WITHOUT_CORR
extern "C" int CORR(const int* code, const int*, char* names, int* variables, const int* h5,
                    const int* h6, const int* h7, const int* h8) {
    char line[512];
    std::snprintf(line, sizeof line, "corr %d host %d %d %d %d buffers %s", *code, *h5, *h6,
                  *h7, *h8, names && variables ? "yes" : "no");
    if (*code > 0) {
        std::strcat(line, " words");
        const int width = 12;
        while (!INQEOL_EX()) {
            char word[13] = {0};
            WORD_ORV_EX(word, &width);
            for (int i = 11; i >= 0 && word[i] == ' '; --i) word[i] = 0;
            std::strcat(line, " ");
            std::strcat(line, word);
        }
    }
    logLine(line);
    return 0;
}
#endif

extern "C" int FreeEntry(void) {
    logLine("free");
    return 0;
}
)";

class HostNotificationsTest : public ::testing::Test {
protected:
    // The compiler builds one small file; far more than that is a hang.
    static constexpr std::chrono::seconds kCompilerDeadline{300};

    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so no test sees
    // the empty source_ and log_ that this return leaves behind.
    void SetUp() override {
        if (orv::test::runShellWithDeadline("c++ --version", "", kCompilerDeadline).code() != 0)
            GTEST_SKIP() << "no C++ compiler on the PATH to build the stand-in module";
        source_ = folder_.file("stand_in.cpp", kStandInSource);
        log_ = folder_.path("calls.log");
    }

    // Builds the stand-in with extra compiler flags; returns its path or "" on failure.
    std::string build(const std::string& name, const std::string& flags = {}) {
        const std::string library = folder_.path(name);
        const std::string command = "c++ -std=c++20 -shared -fPIC " + flags + " -I'" +
                                    orv::test::kSourceDir + "' '" + source_ + "' -o '" + library +
                                    "'";
        const orv::test::ChildEnd end = orv::test::runShellWithDeadline(
            command, folder_.path(name + ".log"), kCompilerDeadline);
        if (end.code() != 0) {
            // An ASSERT macro cannot be used in a function that returns a value, so the failure is
            // recorded here and the empty string tells the caller to stop. That is why the tests
            // follow build with ASSERT_FALSE(module.empty()).
            ADD_FAILURE() << "stand-in build failed (" << end.describe()
                          << "): " << orv::test::slurp(folder_.path(name + ".log"));
            return {};
        }
        return library;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(orv::test::slurp(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    TempFolder folder_{"notify"};
    std::string source_;
    std::string log_;
};

std::string notification(int code) {
    return "corr " + std::to_string(code) + " host 1 0 0 0 buffers yes";
}

// All steps run in one session, because the failures matter only in the state that the earlier
// steps leave behind.
TEST_F(HostNotificationsTest, HostEventsNotifyTheModuleAndFailuresDoNot) {
    const std::string module = build("libstandin.so");
    ASSERT_FALSE(module.empty());
    const std::string data = folder_.file("d.csv",
                                          "A,B,F,W,G\n"
                                          "1,2,1,1.5,1\n"
                                          "2,1,2,0.5,2\n");
    // Each line: a command, and the call it must cause ("" for none: it fails).
    struct Step {
        // Says what is wrong when the step does not behave. It is printed with the failure.
        const char* fault;
        std::string command;
        std::string call;
    };
    // The order counts. The first failing USE needs an open file to close, the second needs none
    // to be open, and the USE after them opens the data again for BY, FREQUENCY, WEIGHT and ID.
    // NEW comes last because it closes the file.
    const std::vector<Step> steps = {
        {"USE not notified", "USE " + data, notification(kNotifyDataFileOpened)},
        // In a batch a failed USE closes the file that was open, and says so to the module.
        {"failed USE left the open file in place", "USE " + folder_.path("none.csv"),
         notification(kNotifyDataFileClosed)},
        {"failed USE with no file open notified", "USE " + folder_.path("none.csv"), ""},
        {"USE after a failed one not notified", "USE " + data, notification(kNotifyDataFileOpened)},
        {"BY not notified", "BY G", notification(kNotifyByChanged)},
        {"failed BY notified", "BY NOSUCH", ""},
        {"clearing BY not notified", "BY", notification(kNotifyByChanged)},
        {"FREQUENCY not notified", "FREQUENCY F", notification(kNotifyFrequencyChanged)},
        {"WEIGHT not notified", "weight w", notification(kNotifyWeightChanged)},
        {"ID not notified", "ID A", notification(kNotifyIdChanged)},
        {"PRINT not notified", "PRINT LONG", notification(kNotifyOutputSettingsChanged)},
        {"bad PRINT notified", "PRINT 9", ""},
        {"FORMAT not notified", "FORMAT 8 2", notification(kNotifyOutputSettingsChanged)},
        {"bad FORMAT notified", "FORMAT 2", ""},
        {"GRAPH not notified", "GRAPH NONE", notification(kNotifyOutputSettingsChanged)},
        {"SAVE taken for an event", "SAVE " + folder_.path("out.csv"), ""},
        {"HELP calls the module", "HELP", ""},
        {"command word not sent with its code", "ping", "corr 1 host 1 0 0 0 buffers yes words"},
        {"disabled command reachable", "HIDDEN", ""},
        {"rest of the line not handed over", "ECHO a TO b / Pairwise 3",
         "corr 3 host 1 0 0 0 buffers yes words A TO B / PAIRWISE 3"},
        {"NEW not notified", "NEW", notification(kNotifyDataFileClosed)},
    };
    std::string commands;
    // The whole log is the calls of the steps between one "init" and one "free". Steps with an
    // empty call add nothing.
    std::vector<std::string> expected = {"init"};
    for (const Step& step : steps) {
        commands += step.command + "\n";
        if (!step.call.empty()) expected.push_back(step.call);
    }
    expected.push_back("free");
    const std::string file = folder_.file("steps.cmd", commands);

    const auto run = runOrv({"--module", module, file}, {}, {{"STAND_IN_LOG", log_}});
    // The run goes on after a failing step, but one failure is enough for status 1.
    EXPECT_EQ(run.status, 1) << "the failing steps must make the run fail\n" << run.out;
    const std::vector<std::string> got = calls();
    // Compare step by step so that a failure names the step.
    std::size_t at = 1;
    // Entry 0 is "init", so the steps start at 1. A step without a call does not move the index:
    // the first two steps are compared with got[1] and got[2], the third is passed over, and the
    // fourth is compared with got[3].
    for (const Step& step : steps) {
        if (step.call.empty()) continue;
        SCOPED_TRACE(step.fault);
        // Stops the test when the log is too short, since got[at] would then read past the end.
        ASSERT_LT(at, got.size()) << run.out << run.err;
        EXPECT_EQ(got[at], step.call);
        ++at;
    }
    // Catches what the loop does not look at: the "init" at the start, the "free" at the end, and
    // calls logged after the last step.
    EXPECT_EQ(got, expected) << run.out;
}

TEST_F(HostNotificationsTest, ModuleIsFoundThroughTheEnvironment) {
    const std::string module = build("libstandin.so");
    ASSERT_FALSE(module.empty());
    // Without --module, ORV_MODULE alone names the library. PING has nothing after it on the line,
    // so the log line ends with "words".
    const auto run = runOrv({"-e", "PING"}, {}, {{"STAND_IN_LOG", log_}, {"ORV_MODULE", module}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"init", "corr 1 host 1 0 0 0 buffers yes words", "free"}));
}

TEST_F(HostNotificationsTest, ABrokenModuleEndsTheProgramWithStatusOne) {
    struct Case {
        const char* fault;
        const char* flags;
        const char* shown;
    };
    // The first flag compiles CORR out of the library, and the second makes InitEntry report 7,
    // the number that the message must then show.
    const Case cases[] = {
        {"missing entry point ignored", "-DSTAND_IN_WITHOUT_CORR", "does not export"},
        {"failed initialisation ignored", "-DSTAND_IN_FAIL_INIT", "status 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Adding 2 skips the "-D", so each case builds a library with its own name, such as
        // libSTAND_IN_FAIL_INIT.so.
        const std::string module = build(std::string("lib") + (c.flags + 2) + ".so", c.flags);
        ASSERT_FALSE(module.empty());
        const auto run = runOrv({"--module", module, "-e", "PING"}, {}, {{"STAND_IN_LOG", log_}});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(contains(run.err, c.shown)) << run.err;
        // Both cases write to the same log, so this looks only for a line that neither may cause
        // and does not compare the whole log.
        EXPECT_FALSE(contains(orv::test::slurp(log_), "corr")) << "a command reached the module";
    }
}

}  // namespace
