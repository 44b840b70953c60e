// The message catalogues: every number the module and the kernel print has a text, the files
// read cleanly, the line format, the inserts, the fallback for unknown numbers, the search path
// and the lazy loading.
#include "kernel/messages/catalog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"

namespace {

using orv::kernel::CatalogContent;
using orv::kernel::catalogText;
using orv::kernel::expandInserts;
using orv::kernel::kMissingCode;
using orv::kernel::MessageInserts;
using orv::kernel::MessageSpace;
using orv::kernel::parseCatalog;

// One row of the table below: a catalogue, the space its numbers are looked up in, and the numbers
// that must each have a text. Catalogue 6 has two rows because its errors and messages are
// numbered separately.
struct Named {
    int catalog;
    MessageSpace space;
    std::vector<int> numbers;
};

// Every number the module, the host and the kernel name for these catalogues.
const std::vector<Named>& namedNumbers() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The table is kept by hand: a number the code starts to print is checked only once it
    // is added here.
    static const std::vector<Named> named = {
        // module: no cases, Bartlett, binary data, unknown options, EM failures, empty '*' list
        {6, MessageSpace::Error, {1, 2, 3, 4, 7, 11, 12, 13, 14, 15}},
        // module: result titles (the command number), counts, means, tests, HADI, EM, headings
        {6, MessageSpace::Message, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                    16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                    30, 31, 32, 33, 34, 35, 41, 42, 44, 45, 46, 47, 48,
                                    49, 50, 51, 53, 54, 55, 56, 57, 59, 60, 61, 62, 63}},
        // variable notes: weight, frequency
        {0, MessageSpace::Message, {55, 66}},
        // common: host argument, no variables, no data file, interrupt, memory, labels
        {1, MessageSpace::Error, {8, 9, 13, 21, 43, 162}},
    };
    return named;
}

// Loaded catalogues are state shared by the whole test program. The reset before each test forces
// a fresh load, and the one after it keeps the loaded texts from reaching the next test.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override { orv::kernel::resetCatalogs(); }
    void TearDown() override { orv::kernel::resetCatalogs(); }
};

TEST_F(CatalogTest, EveryNamedNumberHasAText) {
    for (const Named& n : namedNumbers())
        for (int number : n.numbers) {
            const auto text = catalogText(n.catalog, n.space, number);
            // A text that is present but empty counts as missing. EXPECT rather than ASSERT lets
            // one run list all the numbers without a text.
            EXPECT_TRUE(text && !text->empty())
                << (n.space == MessageSpace::Error ? "error " : "message ") << n.catalog << "/"
                << number << " has no text";
        }
}

TEST_F(CatalogTest, CatalogueFilesReadWithoutProblems) {
    for (int catalog : {0, 1, 6}) {
        const std::string path = orv::kernel::catalogFile(catalog);
        ASSERT_FALSE(path.empty()) << "catalogue " << catalog << " not found";
        std::ifstream in(path);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function named content instead of a string.
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        const auto parsed = parseCatalog(content);
        for (const std::string& problem : parsed.problems) ADD_FAILURE() << path << " " << problem;
    }
}

TEST_F(CatalogTest, InsertsUsedByTheTextsAreTheOnesTheCallersPass) {
    // The insert is searched for literally, so a text that holds just {d1:2} would fail a row
    // asking for {d1}. Message 25 has three rows because its text must show {i}, {d1} and {d2}.
    struct Case {
        const char* fault;
        int catalog;
        MessageSpace space;
        int number;
        const char* insert;
    } cases[] = {
        {"unknown option not named (PEARSON)", 6, MessageSpace::Error, 13, "{s}"},
        {"unknown option not named (SSCP, COVARIANCE)", 6, MessageSpace::Error, 14, "{s}"},
        {"unknown option not named (other commands)", 6, MessageSpace::Error, 7, "{s}"},
        {"case count not shown", 6, MessageSpace::Message, 21, "{i}"},
        {"Bartlett's degrees of freedom not shown", 6, MessageSpace::Message, 25, "{i}"},
        {"Bartlett's chi-square not shown", 6, MessageSpace::Message, 25, "{d1}"},
        {"Bartlett's probability not shown", 6, MessageSpace::Message, 25, "{d2}"},
        {"outlier count not shown", 6, MessageSpace::Message, 30, "{i}"},
        {"MCAR probability not shown", 6, MessageSpace::Message, 44, "{d2}"},
        {"weight variable not named", 0, MessageSpace::Message, 55, "{s}"},
        {"frequency variable not named", 0, MessageSpace::Message, 66, "{s}"},
        {"host argument not shown", 1, MessageSpace::Error, 8, "{i}"},
    };
    for (const Case& c : cases) {
        const auto text = catalogText(c.catalog, c.space, c.number);
        ASSERT_TRUE(text) << c.fault;
        EXPECT_NE(text->find(c.insert), std::string::npos) << c.fault << ": " << *text;
    }
}

TEST_F(CatalogTest, ErrorAndMessageSpacesAreSeparate) {
    const auto error = catalogText(6, MessageSpace::Error, 13);
    const auto title = catalogText(6, MessageSpace::Message, 13);
    ASSERT_TRUE(error && title);
    EXPECT_NE(*error, *title);
    // Catalogue 1 has an error 13 but no message 13, and the lookup must not fall back to the
    // other space.
    EXPECT_EQ(catalogText(1, MessageSpace::Message, 13), std::nullopt)
        << "an error number answered in the message space";
}

TEST(CatalogFormat, LinesAreRead) {
    const auto c = parseCatalog(
        "# comment\n"
        "\n"
        "E 5 an error\n"
        "M 5 a message\r\n"
        "M 6 two\\nlines\n"
        "  M 7   indented  \n"
        "X 8 wrong space\n"
        "E nine no number\n"
        "M 10\n"
        "E 5 again\n"
        "M11 no blank\n");
    EXPECT_EQ(c.errors.at(5), "an error") << "first text replaced by a duplicate";
    EXPECT_EQ(c.messages.at(5), "a message") << "carriage return kept";
    // The input holds a backslash and an n as two characters; the parser turns them into one line
    // break.
    EXPECT_EQ(c.messages.at(6), "two\nlines");
    EXPECT_EQ(c.messages.at(7), "indented");
    EXPECT_EQ(c.messages.count(10), 0u);
    EXPECT_EQ(c.messages.count(11), 0u);
    ASSERT_EQ(c.problems.size(), 5u) << "bad lines not reported";
    // Searching backwards from position 0 can match only at the front, so this tests a prefix.
    // Lines are counted from 1, comments and blanks included, which puts the X line at 7.
    EXPECT_EQ(c.problems[0].rfind("line 7:", 0), 0u) << c.problems[0];
}

TEST(CatalogFormat, WarningsAndHelpTextsAreRead) {
    // The first H line of a word gives its description and later ones add help lines. One blank
    // after the word is the separator and the rest is kept: five blanks before PEARSON A B leave
    // an indentation of four.
    const CatalogContent c = orv::kernel::parseCatalog(
        "W 2 a warning\n"
        "E 3 an error\n"
        "H PEARSON correlations\n"
        "H /PA each pair\n"
        "H PEARSON Syntax: PEARSON vars\n"
        "H PEARSON     PEARSON A B\n"
        "H PEARSON\n");
    // Warnings share the error space, so W 2 is found among the errors; the warnings set marks
    // which of those numbers are warnings.
    EXPECT_EQ(c.errors.at(2), "a warning") << "a warning is not in the error space";
    EXPECT_EQ(c.warnings, std::set<int>{2}) << "an error taken for a warning, or the reverse";
    EXPECT_TRUE(c.problems.empty()) << c.problems[0];
    // The four PEARSON lines make one entry even with /PA in between, and entries stand in the
    // order in which their words first appear.
    ASSERT_EQ(c.help.size(), 2u);
    EXPECT_EQ(c.help[0].word, "PEARSON");
    EXPECT_EQ(c.help[0].description, "correlations");
    EXPECT_EQ(c.help[0].lines,
              (std::vector<std::string>{"Syntax: PEARSON vars", "    PEARSON A B", ""}))
        << "indentation or an empty line lost";
    EXPECT_TRUE(c.help[1].isOption());
    EXPECT_FALSE(c.help[0].isOption());
}

TEST(CatalogFormat, InsertsAreExpanded) {
    MessageInserts all;
    all.integer = 42;
    all.text = "WEIGHT";
    // With four decimals the first value gives 12.3457, but the second would give 0.0000, so it is
    // expected as 1.23e-05 instead.
    all.doubles = {12.345678, 0.0000123};
    MessageInserts none;
    MessageInserts missing;
    // The missing code is a given insert without a value and prints as "undefined", whereas an
    // insert that was not set prints as "?". With one double set, d2 counts as absent.
    missing.doubles = {kMissingCode};
    MessageInserts one, minusOne, zero;
    // These three check {i:s}, which adds an s for 42 and 0 but nothing for 1 and -1.
    one.integer = 1;
    minusOne.integer = -1;
    zero.integer = 0;
    struct Case {
        const char* fault;
        const char* text;
        const MessageInserts* inserts;
        std::string expected;
    } cases[] = {
        {"integer", "n = {i}", &all, "n = 42"},
        {"text", "by {s}.", &all, "by WEIGHT."},
        {"first double, 4 decimals", "{d1}", &all, "12.3457"},
        {"tiny double rounded to zero", "{d2}", &all, "1.23e-05"},
        {"explicit decimals", "{d1:2}", &all, "12.35"},
        {"shortest exact form", "{d1:g}", &all, "12.345678"},
        {"absent insert printed as nothing", "[{i}|{s}|{d1}]", &none, "[?|?|?]"},
        {"missing value printed as a number", "P = {d1}", &missing, "P = undefined"},
        {"braces that are no insert removed", "{x} {d3} {d1:zz} {", &all, "{x} {d3} {d1:zz} {"},
        {"repeated insert expanded once", "{i}/{i}", &all, "42/42"},
        {"a clause for a given insert dropped", "n = {i}{d1? ({d1:0} left out)}", &all,
         "n = 42 (12 left out)"},
        {"a clause for an absent insert shown", "n = {i}{d1? ({d1:0} left out)}", &none, "n = ?"},
        {"a clause for an absent second double shown", "[{d2?x}]", &missing, "[]"},
        {"a question mark after no insert name taken for a clause", "{why?} {ii?x}", &all,
         "{why?} {ii?x}"},
        {"plural ending missing for many", "{i} variable{i:s}", &all, "42 variables"},
        {"plural ending kept for one", "{i} variable{i:s}", &one, "1 variable"},
        {"plural ending kept for minus one", "{i} case{i:s}", &minusOne, "-1 case"},
        {"plural ending dropped for zero", "{i} field{i:s}", &zero, "0 fields"},
    };
    // A clause such as {d1? ({d1:0} left out)} is kept only when d1 is given, and the insert
    // inside it is expanded too: 12.345678 without decimals gives 12.
    for (const Case& c : cases) EXPECT_EQ(expandInserts(c.text, *c.inserts), c.expected) << c.fault;
}

TEST(CatalogFallback, UnknownNumbersSayWhatIsMissing) {
    orv::kernel::resetCatalogs();
    MessageInserts inserts;
    inserts.text = "X";
    EXPECT_EQ(orv::kernel::messageText(6, MessageSpace::Message, 99), "message 6/99 has no text");
    EXPECT_EQ(orv::kernel::messageText(6, MessageSpace::Error, 98, inserts),
              "error 6/98 has no text (text \"X\")");
    EXPECT_EQ(orv::kernel::messageText(77, MessageSpace::Message, 1), "message 77/1 has no text")
        << "a catalogue without a file";
}

TEST(CatalogSearch, EnvironmentFolderComesFirstAndFilesLoadOnce) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("orv_catalog_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "catalog6.txt";
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // text is written out before the catalogue is read.
    std::ofstream(file) << "M 3 from the test folder\n";

    const char* previous = std::getenv("ORV_CATALOG_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The pointer itself is
    // later tested only for null, to tell an unset variable from an empty one.
    const std::string saved = previous ? previous : "";
    ::setenv("ORV_CATALOG_DIR", folder.c_str(), 1);
    // A catalogue 6 loaded earlier would otherwise go on answering with its own texts.
    orv::kernel::resetCatalogs();
    const auto path = orv::kernel::catalogSearchPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), folder.string());
    EXPECT_EQ(catalogText(6, MessageSpace::Message, 3), "from the test folder");
    // Loaded once: a later change of the file is not seen until the catalogues are reset.
    std::ofstream(file) << "M 3 changed\n";
    EXPECT_EQ(catalogText(6, MessageSpace::Message, 3), "from the test folder");
    // A catalogue the folder lacks comes from the next folder of the path.
    EXPECT_TRUE(catalogText(1, MessageSpace::Error, 13));

    if (previous)
        ::setenv("ORV_CATALOG_DIR", saved.c_str(), 1);
    else
        ::unsetenv("ORV_CATALOG_DIR");
    // Drops the texts of the test folder, so later lookups load from the restored search path.
    orv::kernel::resetCatalogs();
    std::filesystem::remove_all(folder);
}

}  // namespace
