// USE as a user gives it: the options that override what the reader detects, their errors,
// the notes USE prints, the hint after a mistyped variable name, and wide files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"
#include "tests/support/json_matrices.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

TEST(UseCommand, OptionsOverrideWhatTheReaderDetects) {
    TempFolder folder("use");
    struct Case {
        const char* fault;
        std::string content;
        std::string options;
        std::string command;
        std::string shown;  // in the output
    };
    const Case cases[] = {
        {"a given delimiter ignored", "a:b\n1:2\n2:4\n3:7\n", " / DELIMITER ':'", "PEARSON A B",
         "Number of cases: 3"},
        {"DELIMITER TAB not the tab", "a\tb\n1\t2\n2\t4\n3\t7\n", " / delimiter tab", "PEARSON A B",
         "Number of cases: 3"},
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
        std::vector<std::string> args = {"-e", "USE " + path + c.options};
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

// What USE and DESCRIBE show of files in other encodings. The expected texts are the bytes
// decoded by Python (bytes.decode('cp1252'), .decode('iso-8859-2')), written here in UTF-8.
TEST(UseCommand, FilesInOtherEncodingsAreReadAsUtf8) {
    TempFolder folder("use");
    const std::string readAs1252 = "read as Windows-1252 (Latin-1): it is not UTF-8";
    struct Case {
        const char* fault;
        std::string content;
        std::string options;
        int status;
        std::vector<std::string> shown;   // in the output of USE and DESCRIBE (or the errors)
        std::vector<std::string> absent;  // nowhere in it
    };
    const Case cases[] = {
        {"Latin-1 headers mangled",
         "R\xe9gion,temp\xe9rature\nNord,1.5\nSud,2\n",
         "",
         0,
         {readAs1252, "R\u00e9gion \u2192 REGION", "temp\u00e9rature \u2192 TEMPERATURE",
          "R\u00e9gion "},
         {"R_GION", "\ufffd"}},
        // 0x80 is the euro sign in Windows-1252 (a control character in Latin-1); the note on
        // a numeric column read as text quotes the cell in UTF-8.
        {"the euro sign of Windows-1252 lost",
         "prix \x80,x\n3,1\n4,5 \x80\n",
         "",
         0,
         {readAs1252, "prix \u20ac \u2192 PRIX__", "X is read as text: line 3 holds '5 \u20ac'."},
         {"\ufffd"}},
        // Only the headers and the text columns are checked for UTF-8 on the first reading.
        {"a Latin-1 byte in a text cell alone missed",
         "name,x\nAnn,1\nJos\xe9,2\n",
         "",
         0,
         {readAs1252},
         {}},
        {"a Latin-1 byte in the row names missed",
         ",x\nAnn,1\n\"Jos\xe9\",2\n",
         "",
         0,
         {readAs1252, "ROWNAME"},
         {}},
        // In ISO-8859-2 A3 F3 64 BC is "Łódź"; read as Windows-1252 it would be "£ód¼".
        {"a given encoding ignored",
         "\xa3\xf3\x64\xbc,x\n1,2\n",
         " / ENCODING ISO-8859-2",
         0,
         {"\u0141\u00f3d\u017a \u2192 LODZ"},
         {readAs1252, "\u00a3"}},
        {"an encoding name in quotes refused",
         "\xa3\xf3\x64\xbc,x\n1,2\n",
         " / encoding 'iso-8859-2'",
         0,
         {"\u0141\u00f3d\u017a \u2192 LODZ"},
         {}},
        {"valid UTF-8 converted again",
         "R\xc3\xa9gion,x\nNord,1\n",
         "",
         0,
         {"R\u00e9gion \u2192 REGION"},
         {readAs1252, "\u00c3"}},
        {"an unknown encoding name not named",
         "a,b\n1,2\n",
         " / ENCODING NO-SUCH-CODE",
         1,
         {"there is no encoding named NO-SUCH-CODE", "No data file is open"},
         {}},
        {"a byte that is no character of the encoding passed",
         "caf\xe9,x\n1,2\n",
         " / ENCODING ASCII",
         1,
         {"is not ASCII text: byte 4 starts no character of it"},
         {}},
        {"ENCODING without a name accepted",
         "a,b\n1,2\n",
         " / ENCODING",
         1,
         {"ENCODING takes the name of an encoding", "not nothing."},
         {}},
        // UTF-16 with its byte-order mark ("Région,x\r\nNord,1\r\n" through iconv -t UTF-16).
        {"UTF-16 with its encoding given refused",
         std::string("\xff\xfeR\0\xe9\0g\0i\0o\0n\0,\0x\0\r\0\n\0N\0o\0r\0d\0,\0001\0\r\0\n\0", 38),
         " / ENCODING UTF-16",
         0,
         {"R\u00e9gion \u2192 REGION", "numeric        1        0      1.0000"},
         {"UTF-16 text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string path = folder.file("data.csv", c.content);
        const auto run = runOrv({"-e", "USE " + path + c.options, "-e", "DESCRIBE"});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const std::string all = run.out + run.err;
        for (const std::string& text : c.shown)
            EXPECT_TRUE(contains(all, text)) << text << "\n" << all;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(contains(all, text)) << text << "\n" << all;
    }
}

TEST(UseCommand, AMistypedVariableGetsTheClosestNames) {
    const std::string iris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";
    const auto run = runOrv({"-e", "USE " + iris, "-e", "PEARSON SEPALLEN SEPALWIDE"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.err,
                         "There is no variable SEPALWIDE in the data file.\n"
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

// Value of variable v (1-based) in case k of the wide files: quarters, so that the printed
// means are exact; the columns differ in their period, so no two are proportional.
double wideValue(int v, int k) { return static_cast<double>((k * (v % 17 + 2) + v) % 23) / 4.0; }

// Text and a number, joined (GCC 12 warns falsely on "text" + std::to_string).
std::string joined(const char* text, int number) {
    return std::string(text).append(std::to_string(number));
}

std::string wideFile(int columns, int cases) {
    std::string text;
    for (int v = 1; v <= columns; ++v) text.append(v > 1 ? ",V" : "V").append(std::to_string(v));
    text += '\n';
    char cell[32];
    for (int k = 0; k < cases; ++k) {
        for (int v = 1; v <= columns; ++v) {
            std::snprintf(cell, sizeof cell, v > 1 ? ",%g" : "%g", wideValue(v, k));
            text += cell;
        }
        text += '\n';
    }
    return text;
}

std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Files wider than the 256 columns USE once took: USE opens them whole, DESCRIBE shows every
// column (the last one's mean as the formula gives it), a list chooses from them, and a plain
// command on more numeric variables than a command takes says how to choose.
TEST(UseCommand, OpensWideFilesWhole) {
    TempFolder folder("use_wide");
    struct Case {
        const char* fault;
        int columns;
        std::string command;  // after USE and DESCRIBE
        std::string shown;    // in the output of that command
    };
    const Case cases[] = {
        {"300 columns refused", 300, "PEARSON", "Pearson correlation coefficients"},
        {"20,000 columns refused", 20000, "PEARSON V19998 TO V20000",
         "Pearson correlation coefficients"},
        {"a default list cut to its first part", 20000, "PEARSON",
         "The file has 20000 numeric variables, more than the 4096 one command takes, so there "
         "is no default list: name the variables to analyse (A B C), give a range of them (A TO "
         "B), or open a file of fewer columns."},
    };
    constexpr int kCases = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string path = folder.file(joined("wide", c.columns) + ".csv",
                                             wideFile(c.columns, kCases));
        const auto run = runOrv({"-e", "USE " + path, "-e", "DESCRIBE", "-e", c.command});
        EXPECT_TRUE(contains(run.out, joined("is open: ", c.columns) + " variables."))
            << run.out.substr(0, 300);
        double sum = 0.0;
        for (int k = 0; k < kCases; ++k) sum += wideValue(c.columns, k);
        char mean[32];
        std::snprintf(mean, sizeof mean, "%.4f", sum / kCases);
        const std::string last = joined("V", c.columns);
        bool described = false;
        for (const std::string& line : outputLines(run.out))
            if (line.rfind(last + " ", 0) == 0 && contains(line, "numeric"))
                described = contains(line, mean);
        EXPECT_TRUE(described) << last << " with mean " << mean;
        EXPECT_TRUE(contains(run.out + run.err, c.shown)) << run.err;
    }
}

// A 300-variable PEARSON: every coefficient as the product-moment formula gives it,
// r = sum (x - mean x)(y - mean y) / sqrt(sum (x - mean x)^2 sum (y - mean y)^2).
TEST(UseCommand, APearsonOf300VariablesIsTheFormulasMatrix) {
    TempFolder folder("use_wide");
    constexpr int kColumns = 300, kCases = 40;
    const std::string path = folder.file("wide.csv", wideFile(kColumns, kCases));
    const auto run = runOrv({"--json", "-e", "USE " + path, "-e", "PEARSON"});
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 500);
    const auto matrices = orv::test::matricesOf(outputLines(run.out));
    ASSERT_EQ(matrices.count("correlation"), 1u);
    const orv::test::Json& r = matrices.at("correlation");
    std::vector<std::vector<long double>> centred(kColumns + 1, std::vector<long double>(kCases));
    for (int v = 1; v <= kColumns; ++v) {
        long double mean = 0;
        for (int k = 0; k < kCases; ++k) mean += wideValue(v, k);
        mean /= kCases;
        for (int k = 0; k < kCases; ++k) centred[v][k] = wideValue(v, k) - mean;
    }
    auto dot = [&](int a, int b) {
        long double s = 0;
        for (int k = 0; k < kCases; ++k) s += centred[a][k] * centred[b][k];
        return s;
    };
    int checked = 0;
    for (int i = 1; i <= kColumns; ++i)
        for (int j = 1; j < i; j += (i % 7 == 0 ? 1 : 13)) {  // every pair of some rows
            orv::test::Json value;
            ASSERT_TRUE(orv::test::printedElement(r, joined("V", i), joined("V", j), value));
            const double expected = static_cast<double>(dot(i, j) /
                                                        std::sqrt(dot(i, i) * dot(j, j)));
            EXPECT_NEAR(value.number(), expected, 1e-13) << "V" << i << ", V" << j;
            ++checked;
        }
    EXPECT_GT(checked, 6000);
}

}  // namespace
