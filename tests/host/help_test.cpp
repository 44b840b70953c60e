// HELP: every command is listed with a description, every command and option has an
// explanation whose example runs cleanly from the project folder, and option words find their
// help by the same rule as on a command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

// A final line break adds no empty last element, and an empty text gives an empty vector. Blank
// lines in between are kept, and exampleCommands needs them because a blank line ends an example.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The commands of the example of a HELP text: the indented lines after "Example:".
std::vector<std::string> exampleCommands(const std::string& help) {
    std::vector<std::string> commands;
    bool inExample = false;
    for (const std::string& line : linesOf(help)) {
        if (line == "Example:") {
            inExample = true;
        } else if (inExample && line.rfind("    ", 0) == 0) {
            // Just the four leading spaces go; deeper indentation would stay in the command.
            commands.push_back(line.substr(4));
        } else {
            // The first line without the indent, a blank one included, closes the block, so
            // indented text further down is not taken for a command.
            inExample = false;
        }
    }
    return commands;
}

// The words HELP lists: its indented lines "  WORD   description".
std::vector<std::pair<std::string, std::string>> listedCommands() {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const std::string& line : linesOf(runOrv({"--no-echo", "-e", "HELP"}).out)) {
        // Exactly two spaces and then a word make an entry. A line indented further is skipped by
        // the test of its third character, and a line of two bare spaces by its size.
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        // For "  USE   Reads", end is 5 and text is 8, which gives "USE" and "Reads". With nothing
        // after the word, end and text are both npos: the first substr then runs to the end of the
        // line and the description stays empty, which the caller reports.
        const std::size_t end = line.find(' ', 2);
        const std::size_t text = line.find_first_not_of(' ', end);
        listed.emplace_back(line.substr(2, end - 2),
                            text == std::string::npos ? "" : line.substr(text));
    }
    return listed;
}

// Runs the example in a folder that looks like the project folder (examples/ and build/).
void expectExampleRuns(const std::string& word, const std::vector<std::string>& commands) {
    // The assertion leaves only this helper, so the caller's loop still goes on to its next word.
    ASSERT_FALSE(commands.empty()) << "HELP " << word << " has no example";
    TempFolder project("help");
    // A link lets examples read the data files under their usual relative paths without a copy.
    // Files they write to build/ land in the temporary folder, but a command writing under
    // examples/ would reach the real one.
    std::filesystem::create_directory_symlink(std::string(ORV_EXAMPLES_DIR),
                                              project.path("examples"));
    std::filesystem::create_directories(project.path("build"));
    std::vector<std::string> args = {"--no-echo"};
    // All commands go to one run, in order, each behind its own -e, so a later line of an example
    // can build on an earlier one.
    for (const std::string& command : commands) args.insert(args.end(), {"-e", command});
    const auto run = runOrv(args, {}, {}, project.path());
    EXPECT_EQ(run.status, 0) << "the example of HELP " << word << " failed:\n" << run.err;
    // Checked apart from the status, because a warning may leave the status at 0.
    EXPECT_EQ(run.err, "") << "the example of HELP " << word << " warned";
}

TEST(Help, EveryCommandIsListedExplainedAndItsExampleRuns) {
    const auto listed = listedCommands();
    // The host's fourteen commands and the module's seventeen.
    const std::vector<std::string> expected = {
        "USE",         "NEW",        "DESCRIBE", "BY",        "FREQUENCY", "WEIGHT", "ID",
        "SAVE",        "PRINT",      "FORMAT",   "GRAPH",     "SET",       "HELP",   "QUIT",
        "SSCP",        "COVARIANCE", "PEARSON",  "EUCLIDEAN", "CITY",      "QSK",    "BC",
        "TETRACHORIC", "S2",         "S3",       "S4",        "S5",        "S6",     "POLYCHORIC",
        "SPEARMAN",    "GAMMA",      "MU2",      "TAU"};
    std::vector<std::string> words;
    for (const auto& [word, description] : listed) {
        words.push_back(word);
        EXPECT_FALSE(description.empty()) << word << " is listed without a description";
    }
    // The vectors are compared in order, so a new command has to be entered here at the place
    // where HELP lists it. The loop below goes over expected, not over words, so a command missing
    // from the list still has its own help checked.
    EXPECT_EQ(words, expected);
    for (const std::string& word : expected) {
        SCOPED_TRACE(word);
        const auto help = runOrv({"--no-echo", "-e", "HELP " + word});
        EXPECT_EQ(help.status, 0) << help.err;
        // rfind with position 0 can match only at the start of the output, so this is a
        // starts-with test.
        EXPECT_EQ(help.out.rfind(word + ": ", 0), 0u) << help.out;
        if (word != "HELP" && word != "QUIT") {
            EXPECT_TRUE(contains(help.out, "Syntax: ")) << help.out;
        }
        expectExampleRuns(word, exampleCommands(help.out));
    }
}

TEST(Help, EveryOptionIsExplainedAndFoundByItsOptionWords) {
    struct Case {
        const char* typed;
        const char* topic;  // the first word of the explanation
    };
    // The rows cover lower case, a leading slash, shortened words and a word longer than the
    // option's name. T and TO belong together: T must give /T although /TOLERANCE also starts with
    // it, and one more letter must lead to /TOLERANCE.
    const Case cases[] = {
        {"PAIRWISE", "/PAIRWISE"},
        {"pa", "/PAIRWISE"},
        {"/PAIR", "/PAIRWISE"},
        {"LISTWISE", "/LISTWISE"},
        {"PROB", "/PROB"},
        {"probabilities", "/PROB"},
        {"BONFERRONI", "/BONFERRONI"},
        {"BPROB", "/BPROB"},
        {"DUNN_SIDAK", "/DUNN_SIDAK"},
        {"HOLM", "/HOLM"},
        {"FDR", "/FDR"},
        {"CI", "/CI"},
        {"HADI", "/HADI"},
        {"EM", "/EM"},
        {"NORMAL", "/NORMAL"},
        {"T", "/T"},
        {"TO", "/TOLERANCE"},
        {"ITER", "/ITER"},
        {"CONVERGENCE", "/CONVERGENCE"},
        {"ML", "/ML"},
        {"PARTIAL", "/PARTIAL"},
        {"SAMPLE", "/SAMPLE"},
        {"DELIMITER", "/DELIMITER"},
        {"DECIMAL", "/DECIMAL"},
        {"MISSING", "/MISSING"},
        {"DATA", "/DATA"},
        {"FULL", "/FULL"},
        {"LONG", "/LONG"},
        {"FULL", "/FULL"},
        {"LONG", "/LONG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto help = runOrv({"--no-echo", "-e", std::string("HELP ") + c.typed});
        EXPECT_EQ(help.status, 0) << help.err;
        // The ": " after the topic keeps /T from being satisfied by an explanation that starts
        // with "/TOLERANCE: ".
        EXPECT_EQ(help.out.rfind(std::string(c.topic) + ": ", 0), 0u) << help.out;
        // Adding 1 to the pointer skips the slash of the topic. The example therefore runs for
        // rows that type the full name, such as PAIRWISE, and not again for "pa" or "/PAIR".
        if (std::string(c.typed) == c.topic + 1)
            expectExampleRuns(c.typed, exampleCommands(help.out));
    }
}

TEST(Help, AnUnknownWordIsAnErrorWithTheClosestTopics) {
    struct Case {
        const char* fault;
        const char* command;
        std::string diagnostics;
    };
    // Each fault says what went wrong if its row fails. An unknown word is repeated as it was
    // typed, so kendall stays in lower case, while the suggested topic is in capitals.
    const Case cases[] = {
        {"a misspelt command found no help", "HELP PEARSN",
         "Error: There is no help for PEARSN. HELP lists the commands.\nDid you mean PEARSON?\n"},
        {"a measure named by its author found nothing", "HELP kendall",
         "Error: There is no help for kendall. HELP lists the commands.\nDid you mean TAU?\n"},
        {"a word with no near topic got a hint", "HELP XYZZY",
         "Error: There is no help for XYZZY. HELP lists the commands.\n"},
        {"a second word was ignored", "HELP PEARSON PROB",
         "Error: Unexpected PROB at the end of the command.\n"},
        {"a measure's author as a command got no hint", "KENDALL A B",
         "Error: Unknown command KENDALL. HELP lists the commands.\nDid you mean TAU?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"--no-echo", "-e", c.command});
        EXPECT_EQ(run.status, 1);
        // Each case is a single -e command of one line, so the closing position is the same for
        // all of them and is added here rather than in the table.
        EXPECT_EQ(run.err, c.diagnostics + "(in -e command 1, line 1)\n");
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
