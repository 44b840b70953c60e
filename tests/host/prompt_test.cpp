// The prompt on a terminal: Tab completes command words, option names after a '/' and the
// open file's variable names; the history of one session is there in the next, kept in the
// user's state folder, at most 1,000 lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/run_orv.h"
#include "tests/host/terminal.h"

namespace {

using orv::test::TempFolder;
using orv::test::Terminal;

const std::string kIris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";

// Each case types a beginning and Tab, then Enter: the screen shows the completed word, and
// the command runs as completed (an option's abbreviation would run anyway, so for options the
// screen is the proof).
TEST(PromptCompletion, TabCompletesCommandsOptionsAndVariables) {
    struct Case {
        const char* fault;
        std::string keys;      // typed before Enter; \t is Tab
        std::string shown;     // on the screen once completed
        std::string expected;  // what the completed command prints
    };
    const Case cases[] = {
        {"a command word not completed", "HEL\t", "HELP", "Host commands:"},
        {"a command word in lower case not completed", "spearm\t SEPALLEN SEPALWID", "SPEARMAN",
         "Spearman rank correlations"},
        {"a variable name not completed", "PEARSON SEPALL\t SEPALW\t", "SEPALWID",
         "Pearson correlation coefficients"},
        {"an option after the slash not completed", "PEARSON SEPALLEN SEPALWID / BON\t",
         "BONFERRONI", "Bonferroni-adjusted"},
        {"HELP's word not completed", "HELP TETRA\t", "TETRACHORIC", "TETRACHORIC: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Terminal terminal;
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
        terminal.type("USE " + kIris + "\r");
        ASSERT_TRUE(terminal.expect("is open")) << terminal.screen();
        ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
        // One key at a time, as a person types: the completion of one Tab is on the line
        // before the next keys arrive.
        std::string chunk;
        for (const char key : c.keys) {
            chunk += key;
            if (key == '\t') {
                terminal.type(chunk);
                chunk.clear();
            }
        }
        terminal.type(chunk);
        EXPECT_TRUE(terminal.expectDrawn(c.shown)) << terminal.screen();
        terminal.type("\r");
        EXPECT_TRUE(terminal.expect(c.expected)) << terminal.screen();
        ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
        terminal.type("QUIT\r");
        EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
    }
}

// At the prompt a failed USE keeps the file that was open, says so, and the next command runs
// on it (in a batch the file would be closed).
TEST(PromptUse, AFailedUseKeepsTheOpenFileAndSaysSo) {
    Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("USE " + kIris + "\r");
    ASSERT_TRUE(terminal.expect("is open")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("USE /nonexistent/survey2.csv\r");
    ASSERT_TRUE(terminal.expect("Cannot read the data file")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("The data file " + kIris + " stays open.")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("PEARSON SEPALLEN SEPALWID\r");
    EXPECT_TRUE(terminal.expect("-0.1176")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    EXPECT_EQ(terminal.exitStatus(), 1) << "the failed USE did not count" << terminal.screen();
}

TEST(PromptHistory, TheHistoryOfOneSessionIsThereInTheNext) {
    TempFolder state("history");
    {
        Terminal first(state.path());
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(first.expect("orv> ")) << first.screen();
        first.type("HELP PROB\r");
        ASSERT_TRUE(first.expect("/PROB: ")) << first.screen();
        ASSERT_TRUE(first.expect("orv> ")) << first.screen();
        first.type("QUIT\r");
        EXPECT_EQ(first.exitStatus(), 0) << first.screen();
    }
    const std::string file = state.path("orv/history");
    ASSERT_TRUE(std::filesystem::exists(file)) << "no history file in $XDG_STATE_HOME/orv";
    EXPECT_EQ(orv::test::slurp(file), "HELP PROB\nQUIT\n");

    Terminal second(state.path());
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.expect("orv> ")) << second.screen();
    second.type("\x1b[A\x1b[A\r");  // Up twice: the first session's HELP PROB
    EXPECT_TRUE(second.expect("/PROB: ")) << second.screen();
    ASSERT_TRUE(second.expect("orv> ")) << second.screen();
    second.type("QUIT\r");
    EXPECT_EQ(second.exitStatus(), 0) << second.screen();
}

// A folder where the history file should be: said once, when the session starts, and the
// history of the session still works.
TEST(PromptHistory, AFolderInPlaceOfTheFileIsSaidOnce) {
    TempFolder state("history");
    std::filesystem::create_directories(state.path("orv/history"));
    Terminal terminal(state.path());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("HELP PROB\r");
    ASSERT_TRUE(terminal.expect("/PROB: ")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("\x1b[A\r");  // Up: the same command again
    ASSERT_TRUE(terminal.expect("/PROB: ")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
    const std::string warning = "The history file " + state.path("orv/history") + " is a folder";
    const std::string& screen = terminal.screen();
    const std::size_t first = screen.find(warning);
    EXPECT_NE(first, std::string::npos) << screen;
    EXPECT_EQ(screen.find(warning, first + 1), std::string::npos) << "said more than once:\n"
                                                                  << screen;
    EXPECT_TRUE(std::filesystem::is_empty(state.path("orv/history")));
}

TEST(PromptHistory, TheFileKeepsTheLastThousandLines) {
    TempFolder state("history");
    std::filesystem::create_directories(state.path("orv"));
    {
        std::ofstream old(state.path("orv/history"));
        for (int k = 1; k <= 1005; ++k) old << "HELP " << k << "\n";
    }
    Terminal terminal(state.path());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
    std::ifstream kept(state.path("orv/history"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(kept, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "HELP 7") << "not the newest lines kept";
    EXPECT_EQ(lines.back(), "QUIT");
}

}  // namespace
