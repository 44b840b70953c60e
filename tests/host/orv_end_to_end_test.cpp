// orv as a user runs it: command files, -e, standard input, JSON mode, exit status, the host
// commands' errors, and Ctrl-C at the prompt of a terminal (a pseudo-terminal here).
//
// The reference correlation of iris SEPALLEN and SEPALWID is -0.1175698 (R: with(iris,
// cor(Sepal.Length, Sepal.Width))); the mean of SEPALLEN is 5.8433.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/run_orv.h"
#include "tests/host/terminal.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

// Runs the built program and checks its exit status, its output and its error text separately.
// Each runOrv call is a new process, so whatever a command needs, such as an open data file, must
// be set up in the same call. Many tests open the iris data and correlate two of its columns,
// because -0.1176 in the output proves that the command really ran. The last tests type at a
// pseudo-terminal, where they wait for the prompt or for an echo before they send the next keys.
const std::string kIris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";
const std::string kUseIris = "USE " + kIris;

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines. A blank line
// inside the text does give an empty string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(OrvEndToEnd, RunsACommandFileAndEchoesItsCommands) {
    TempFolder folder("e2e");
    // The last command has leading blanks, lower-case names and a Windows line end, and it must
    // still run.
    const std::string commands = folder.file("run.cmd",
                                             "# a comment line is skipped\n"
                                             "\n" +
                                                 kUseIris +
                                                 "\n"
                                                 "   pearson sepallen sepalwid / prob\r\n");
    const auto run = runOrv({commands});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The line in the file starts with three blanks, so a match right after the prompt shows that
    // the echo drops them. The case is kept as typed.
    EXPECT_TRUE(contains(run.out, "orv> pearson sepallen sepalwid / prob")) << run.out;
    EXPECT_TRUE(contains(run.out, "-0.1176")) << run.out;
    EXPECT_FALSE(contains(run.out, "comment")) << "a comment was echoed or run";
    EXPECT_EQ(run.err, "");
}

// The demo of the README, run from the project root as the README says.
TEST(OrvEndToEnd, TheExampleCommandFileRunsCleanly) {
    // The last argument is the folder in which orv starts, and the relative path of the command
    // file is resolved from there.
    const auto run = runOrv({"examples/demo.cmd"}, {}, {}, orv::test::kSourceDir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "-0.1176")) << run.out;
    EXPECT_TRUE(contains(run.out, "virginica")) << "the by-groups of the demo did not run";
}

TEST(OrvEndToEnd, JsonModeWritesOneObjectPerLineAndNoEcho) {
    TempFolder folder("e2e");
    const std::string commands = folder.file("run.cmd", kUseIris + "\nPEARSON SEPALLEN SEPALWID\n");
    const auto run = runOrv({"--json", commands});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    bool sawMatrix = false;
    for (const std::string& line : lines(run.out)) {
        // Has to be an ASSERT, because front and back are undefined on an empty string.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        if (contains(line, "\"type\":\"matrix\"")) {
            sawMatrix = true;
            // JSON carries more digits than the printed table, which rounds the same value to
            // -0.1176.
            EXPECT_TRUE(contains(line, "-0.117569784")) << line;
        }
    }
    // Without this check, a run that wrote nothing would pass the loop above.
    EXPECT_TRUE(sawMatrix) << run.out;
    EXPECT_FALSE(contains(run.out, "orv>"));
}

TEST(OrvEndToEnd, UnknownCommandFailsNamingItAndTheRestStillRuns) {
    TempFolder folder("e2e");
    const std::string commands = folder.file(
        "run.cmd", kUseIris + "\nFROBNICATE A B\nPEARSON SEPALLEN SEPALWID\n");
    const auto run = runOrv({commands});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "FROBNICATE")) << run.err;
    EXPECT_TRUE(contains(run.err, "run.cmd, line 2")) << run.err;
    EXPECT_TRUE(contains(run.out, "-0.1176")) << "the command after the error did not run";
}

// At print level NONE an error is shown alone, without the line that locates it.
TEST(OrvEndToEnd, PrintNoneShowsErrorsWithoutTheirPlace) {
    TempFolder folder("e2e");
    const std::string commands = folder.file(
        "run.cmd", kUseIris + "\nPRINT NONE\nFROBNICATE\nPRINT MEDIUM\nFROBNICATE\n");
    const auto run = runOrv({commands});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "Unknown command FROBNICATE")) << run.err;
    EXPECT_FALSE(contains(run.err, "run.cmd, line 3")) << run.err;
    EXPECT_TRUE(contains(run.err, "run.cmd, line 5")) << "the place after PRINT MEDIUM is lost";
}

TEST(OrvEndToEnd, MissingCommandFileFailsBeforeAnythingRuns) {
    TempFolder folder("e2e");
    const std::string good = folder.file("good.cmd", "HELP\n");
    const std::string missing = folder.path("missing.cmd");
    // The good file comes first on purpose. If the files were opened one after the other, its help
    // text would already be out when the missing one was noticed.
    const auto run = runOrv({good, missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out + run.err, "missing.cmd")) << run.out << run.err;
    EXPECT_FALSE(contains(run.out, "Host commands")) << "good.cmd ran although a file is missing";
}

TEST(OrvEndToEnd, HostCommandErrorsNameTheCulpritAndFail) {
    struct Case {
        const char* fault;
        const char* command;
        const char* shown;
    };
    // Each text in the last column is a part of the message that points at the mistake. For the
    // unclosed quote it is the position: in USE "/tmp/x the quote is the fifth character, after
    // three letters and a blank.
    const Case cases[] = {
        {"print level word not checked", "PRINT LOUD", "LOUD"},
        {"print level number not checked", "PRINT 5", "not 5"},
        {"field width not checked", "FORMAT 3", "not 3"},
        {"decimals not checked against the width", "FORMAT 6 4", "from 0 to 3"},
        {"FORMAT without arguments accepted", "FORMAT", "FORMAT 10 4"},
        {"unknown BY variable accepted", "BY NOSUCH", "NOSUCH"},
        {"two frequency variables accepted", "FREQUENCY SEPALLEN SEPALWID", "FREQUENCY takes one"},
        {"USE without a path accepted", "USE", "USE needs"},
        {"words after NEW ignored", "NEW NOW", "NOW"},
        {"unknown SAVE option ignored", "SAVE out.csv / MATRIX", "MATRIX"},
        {"unclosed quote ignored", "USE \"/tmp/x", "column 5"},
        {"unknown variable reaches the module unreported", "PEARSON SEPALLEN NOSUCH", "NOSUCH"},
        {"disabled empty table slot reachable", "\"\"", "Unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Every case starts a new process with the iris file open, so a setting or an error of one
        // case cannot reach the next.
        const auto run = runOrv({"-e", kUseIris, "-e", c.command});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(contains(run.err, c.shown)) << run.err;
    }
}

TEST(OrvEndToEnd, OutputSettingsReachTheModule) {
    struct Case {
        const char* fault;
        const char* setting;
        const char* present;  // may be null
        const char* absent;   // may be null
    };
    // The correlation is -0.1175698, so two decimals must turn -0.1176 into -0.12. The mean,
    // 5.8433, must appear with PRINT LONG and be absent with PRINT 1.
    const Case cases[] = {
        {"FORMAT decimals not applied", "FORMAT 8 2", "-0.12", "-0.1176"},
        {"PRINT LONG not applied (no means)", "PRINT LONG", "5.8433", nullptr},
        {"PRINT 1 not applied (means shown)", "PRINT 1", "-0.1176", "5.8433"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv(
            {"-e", kUseIris, "-e", c.setting, "-e", "PEARSON SEPALLEN SEPALWID"});
        EXPECT_EQ(run.status, 0) << run.out;
        // The null check must come first, because contains takes a std::string and building one
        // from a null pointer is undefined.
        if (c.present) {
            EXPECT_TRUE(contains(run.out, c.present)) << run.out;
        }
        if (c.absent) {
            EXPECT_FALSE(contains(run.out, c.absent)) << run.out;
        }
    }
}

TEST(OrvEndToEnd, QuotedPathsMayHoldBlanksAndSlashes) {
    TempFolder folder("e2e");
    const std::string data = folder.file("my data/iris copy.csv", orv::test::slurp(kIris));
    // TempFolder::file makes the folders above its file, but path only puts a name together, so
    // the target folder of SAVE has to be created here.
    std::filesystem::create_directories(folder.path("out dir"));
    const std::string saved = folder.path("out dir/r.csv");
    // One path is in double quotes and the other in single quotes, so both kinds are tried. SAVE
    // comes before the command whose result it is to write.
    const auto run = runOrv({"-e", "USE \"" + data + "\"", "-e", "SAVE '" + saved + "'", "-e",
                             "PEARSON SEPALLEN SEPALWID"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "-0.1176")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(saved)) << run.out;
    EXPECT_TRUE(contains(orv::test::slurp(saved), "SEPALWID"));
}

TEST(OrvEndToEnd, ReadsPipedStandardInput) {
    const auto run = runOrv({}, kUseIris + "\nPEARSON SEPALLEN SEPALWID\nBOGUS\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "orv> PEARSON SEPALLEN SEPALWID")) << run.out;
    EXPECT_TRUE(contains(run.out, "-0.1176")) << run.out;
    EXPECT_TRUE(contains(run.err, "standard input, line 3")) << run.err;
}

// Windows editors save "UTF-8" with a byte-order mark in front of the first command.
TEST(OrvEndToEnd, AByteOrderMarkBeforeTheFirstCommandIsSkipped) {
    TempFolder folder("bom");
    const std::string bom = "\xEF\xBB\xBF";
    const std::string script = bom + kUseIris + "\r\nPEARSON SEPALLEN SEPALWID\r\n";
    const struct {
        const char* fault;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"a command file's BOM made USE an unknown command", {folder.file("bom.cmd", script)}, ""},
        {"piped input's BOM made USE an unknown command", {}, script},
    };
    // The same script goes in once as a file and once as piped input. Its first command is USE, so
    // if the mark were taken as part of the word, no data would be open and the correlation would
    // be missing.
    for (const auto& c : cases) {
        const auto run = runOrv(c.args, c.input);
        EXPECT_EQ(run.status, 0) << c.fault << "\n" << run.err;
        EXPECT_TRUE(contains(run.out, "-0.1176")) << c.fault << "\n" << run.out;
    }
}

TEST(OrvEndToEnd, QuitEndsTheSessionCleanly) {
    const auto run = runOrv({"-e", "QUIT", "-e", "BOGUS"});
    // An unknown command makes the status 1, so status 0 also shows that BOGUS was not run.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(contains(run.out, "BOGUS")) << "a command after QUIT ran";
}

TEST(OrvEndToEnd, CommandLineMistakesFail) {
    // Status 2 is for a command line that orv cannot accept, here an unknown option and an -e
    // without its command. A module that cannot be loaded gives status 1, as a failed command
    // does.
    EXPECT_EQ(runOrv({"--no-such-option"}).status, 2);
    EXPECT_EQ(runOrv({"-e"}).status, 2);
    const auto missingModule = runOrv({"--module", "/nonexistent/libnothing.so", "-e", "HELP"});
    EXPECT_EQ(missingModule.status, 1);
    EXPECT_TRUE(contains(missingModule.err, "/nonexistent/libnothing.so")) << missingModule.err;
}

// ---------------------------------------------------------------------------------------------
// The prompt on a terminal.
using orv::test::Terminal;

TEST(OrvTerminal, CtrlCAtThePromptGivesANewPromptAndEditingWorks) {
    Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("HEL");
    terminal.type("\x03");  // Ctrl-C abandons the line
    ASSERT_TRUE(terminal.expect("^C")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    // Two quick Ctrl-Cs end the program, as the next test shows. The pause makes sure that the
    // Ctrl-C further down counts as a single one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // ELX becomes EL, then ELP, and the H put in front makes HELP. Had Ctrl-C left the abandoned
    // HEL on the line, the result would be HHELELP and no help would be shown.
    terminal.type("ELX\x7fP");  // Backspace, then Ctrl-A to insert at the start
    terminal.type("\x01H\r");
    ASSERT_TRUE(terminal.expect("Host commands")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("\x1b[A\r");  // Up: the same command again
    ASSERT_TRUE(terminal.expect("Host commands")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("\x03");  // a single Ctrl-C more than a second after the first
    ASSERT_TRUE(terminal.expect("^C")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
}

TEST(OrvTerminal, TwoQuickCtrlCsEndTheProgram) {
    Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("\x03");
    // Waiting for the echo makes sure that the first Ctrl-C has been handled before the second is
    // sent, with no pause in between.
    ASSERT_TRUE(terminal.expect("^C")) << terminal.screen();
    terminal.type("\x03");
    // 130 is 128 + 2, the shell's usual status for a program ended by SIGINT, which is signal 2.
    EXPECT_EQ(terminal.exitStatus(), 130) << terminal.screen();
}

}  // namespace
