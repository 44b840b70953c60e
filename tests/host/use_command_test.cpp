// USE as a user gives it: the options that override what the reader detects, their errors,
// the notes USE prints, and the hint after a mistyped variable name.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

// Each case writes its text to a file, runs USE on it with the options and, where one is given, an
// analysis whose case count shows how the file was read. The fault text goes into the trace, so a
// failure says which behaviour broke.
TEST(UseCommand, OptionsOverrideWhatTheReaderDetects) {
    TempFolder folder("use");
    struct Case {
        const char* fault;
        std::string content;
        std::string options;
        std::string command;
        std::string shown;  // in the output
    };
    // Headers are in lower case while the commands name A, B, X and Y, so these cases also rely on
    // names matching whatever their case. The last two cases share one text and differ in the
    // order of options and codes, so both must count the same 2 cases.
    const Case cases[] = {
        {"a given delimiter ignored", "a:b\n1:2\n2:4\n3:7\n", " / DELIMITER ':'", "PEARSON A B",
         "Number of cases: 3"},
        {"DELIMITER TAB not the tab", "a\tb\n1\t2\n2\t4\n3\t7\n", " / delimiter tab",
         "PEARSON A B", "Number of cases: 3"},
        // The point number 2.5 keeps detection on the point, so X's 3,5 is text there;
        // DECIMAL COMMA makes X all numbers and Y's 2.5 the text.
        {"the detected point not noted", "x;y\n1;1\n2;2.5\n3,5;4\n4;5\n", "", "",
         "X is read as text: line 4 holds '3,5'."},
        {"DECIMAL COMMA ignored", "x;y\n1;1\n2;2.5\n3,5;4\n4;5\n", " / DECIMAL COMMA", "",
         "Y is read as text: line 3 holds '2.5'."},
        // Cases 2 (-99) and 3 (n.a.) are missing: two complete cases remain.
        {"MISSING codes ignored", "x,y\n1,2\n-99,3\n3,n.a.\n4,8\n", " / MISSING -99 'n.a.'",
         "PEARSON X Y", "Number of cases: 2"},
        {"options in another order refused", "x,y\n1,2\n-99,3\n3,n.a.\n4,8\n",
         " / MISSING 'n.a.' -99 / DELIMITER COMMA / DECIMAL POINT", "PEARSON X Y",
         "Number of cases: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string path = folder.file("data.txt", c.content);
        // The options are appended directly to the path, so each non-empty option string has to
        // begin with a blank.
        std::vector<std::string> args = {"-e", "USE " + path + c.options};
        // Without a command the run ends after USE, and the expected text must come from the notes
        // USE itself prints.
        if (!c.command.empty()) args.insert(args.end(), {"-e", c.command});
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, c.shown)) << run.out;
    }
}

// A refused USE must leave nothing open. Each run therefore follows it with PEARSON, which has to
// complain that no data file is open.
TEST(UseCommand, RefusesBadOptionsAndKeepsNoFileOpen) {
    TempFolder folder("use");
    const std::string path = folder.file("data.csv", "a,b\n1,2\n");
    struct Case {
        const char* fault;
        std::string options;
        std::string shown;
    };
    // Some cases expect only the end of the message, the part that quotes the refused word. A
    // missing value is quoted as "nothing", but MISSING followed directly by another option quotes
    // the slash it met instead of a code.
    const Case cases[] = {
        {"a blank delimiter accepted (and shown as a bare blank)", " / DELIMITER ' '",
         "DELIMITER takes COMMA, TAB, SEMICOLON, PIPE or one quoted character, not ' '."},
        {"an unknown delimiter word accepted", " / DELIMITER SPACE", "not SPACE."},
        {"a delimiter of two characters accepted", " / DELIMITER '::'", "not '::'."},
        {"an empty quoted delimiter shown as nothing at all", " / DELIMITER ''", "not ''."},
        {"DELIMITER without a value accepted", " / DELIMITER", "not nothing."},
        {"an unknown decimal mark accepted", " / DECIMAL DOT",
         "DECIMAL takes COMMA or POINT, not DOT."},
        {"MISSING without codes accepted", " / MISSING / DECIMAL COMMA",
         "MISSING takes one or more codes (MISSING -99 'n.a.'), not /."},
        {"an unknown option accepted", " / HEADER NO",
         "After the file name USE takes only / DELIMITER, / DECIMAL and / MISSING, not HEADER NO."},
        {"words after the path without a slash accepted", " extra",
         "After the file name USE takes only / DELIMITER, / DECIMAL and / MISSING, not extra."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The second command has to run even though the first failed, since the check for an open
        // file below depends on its message.
        const auto run = runOrv({"-e", "USE " + path + c.options, "-e", "PEARSON"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(contains(run.err, c.shown)) << run.err;
        EXPECT_TRUE(contains(run.err, "No data file is open")) << "a refused USE opened the file";
    }
}

// SEPALWIDE is SEPALWID with one letter too many, while SEPALLEN is right, so only the second name
// may be reported. Matching both sentences as one string also fixes the hint to the line right
// after the error.
TEST(UseCommand, AMistypedVariableGetsTheClosestNames) {
    const std::string iris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";
    const auto run = runOrv({"-e", "USE " + iris, "-e", "PEARSON SEPALLEN SEPALWIDE"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.err, "There is no variable SEPALWIDE in the data file.\n"
                                  "Did you mean SEPALWID?"))
        << run.err;
}

}  // namespace

namespace {

// A matrix saved from a file whose headers were renamed holds the names orv uses, so it opens
// again with the same names and no rename.
TEST(UseCommand, ASavedMatrixOfRenamedVariablesReadsBack) {
    TempFolder folder("use");
    const std::string data = std::string(ORV_TEST_DATA_DIR) + "/writers/pandas_index.csv";
    const std::string saved = folder.path("m.csv");
    // SAVE comes before PEARSON because it names the file that the following analysis writes. The
    // last USE then opens that file within the same run.
    const auto run = runOrv({"-e", "USE " + data, "-e", "SAVE " + saved, "-e",
                             "PEARSON SCORE_2023__ SCORE_2024__", "-e", "USE " + saved});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(orv::test::slurp(saved), "ROWTYPE_,VARNAME_,SCORE_2023__,SCORE_2024__"))
        << orv::test::slurp(saved);
    // Both USE commands write to the same output, and the first may report renames. The last "is
    // open" belongs to the reopened matrix, so only the text from there on is searched.
    const std::size_t reopened = run.out.rfind("is open");
    // This has to stop the test on failure, because substr would throw if given npos as its start.
    ASSERT_NE(reopened, std::string::npos) << run.out;
    EXPECT_FALSE(contains(run.out.substr(reopened), "renamed")) << run.out;
}

}  // namespace
