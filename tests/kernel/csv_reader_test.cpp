// The CSV reader: which cells are numbers, how records and quotes are read, and the exact
// refusal (message number, place, integer) of every malformed file.
#include "kernel/data/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/data/data_messages.h"
#include "kernel/core/constants.h"
#include "kernel/core/interrupt.h"

namespace orv::kernel {
namespace {

// Feeds short CSV texts to the cell classifier, the delimiter and decimal-mark detectors and the
// parser, and compares the outcome with answers written out by hand. Most tests walk a table of
// cases whose fault text is printed when a check fails. Accepted files go through parseCsv and on
// to expectColumns; refused ones are checked for message number, place and integer, which together
// make up the message a user sees. The column-limit tests build their headers from a few small
// generators. The last tests read from disk through readCsvFile. M stands in the expected numbers
// wherever a cell is missing.
constexpr double M = kMissingCode;

// One cell and its expected class. Rows of class Text or Missing carry 0 as a filler, which the
// test does not compare.
struct CellCase {
    const char* fault;  // what a wrong answer would mean
    const char* text;
    CellClass kind;
    double value;  // for numbers; the expected double from the C++ literal
};

TEST(CsvCells, ClassifiesEveryCellByTheDocumentedRules) {
    // Near misses stand beside the accepted spellings to pin the edges: nan and NaN are missing
    // but NAN is text, NA is missing but na is text. The two ends of the range differ as well:
    // 1e-400 is still a number, a zero that keeps its sign, while 1e999 becomes text.
    const CellCase cases[] = {
        {"minus zero taken for text", "-0", CellClass::Number, -0.0},
        {"plain integer", "42", CellClass::Number, 42.0},
        {"leading point refused", ".5", CellClass::Number, 0.5},
        {"trailing point refused", "5.", CellClass::Number, 5.0},
        {"plus sign refused", "+1.5", CellClass::Number, 1.5},
        {"exponent form refused", "-2.5E-3", CellClass::Number, -2.5e-3},
        {"blanks around a number kept", "  7\t", CellClass::Number, 7.0},
        {"decimal not rounded correctly", "0.1", CellClass::Number, 0.1},
        {"subnormal refused", "4.9e-324", CellClass::Number, 4.9e-324},
        {"underflow made text instead of zero", "1e-400", CellClass::Number, 0.0},
        {"negative underflow lost its sign", "-1e-400", CellClass::Number, -0.0},
        {"overflow taken for a number", "1e999", CellClass::Text, 0},
        {"NumPy's nan not missing", "nan", CellClass::Missing, 0},
        {"pandas' NaN not missing", "NaN", CellClass::Missing, 0},
        {"C's -nan not missing", "-nan", CellClass::Missing, 0},
        {"N/A not missing", "N/A", CellClass::Missing, 0},
        {"n/a not missing", " n/a ", CellClass::Missing, 0},
        {"NULL not missing", "NULL", CellClass::Missing, 0},
        {"null not missing", "null", CellClass::Missing, 0},
        {"a spreadsheet's #N/A not missing", "#N/A", CellClass::Missing, 0},
        {"NAN in capitals taken for missing", "NAN", CellClass::Text, 0},
        {"a missing word with more text taken for missing", "n/a-", CellClass::Text, 0},
        {"decimal comma taken for a number by the point rule", "1,5", CellClass::Text, 0},
        {"inf taken for a number", "inf", CellClass::Text, 0},
        {"-inf taken for a number", "-inf", CellClass::Text, 0},
        {"infinity taken for a number", "Infinity", CellClass::Text, 0},
        {"hexadecimal taken for a number", "0x10", CellClass::Text, 0},
        {"double sign taken for a number", "+-1", CellClass::Text, 0},
        {"dangling exponent taken for a number", "1e", CellClass::Text, 0},
        {"trailing letters ignored", "1.5e3x", CellClass::Text, 0},
        {"digit groups taken for a number", "1 000", CellClass::Text, 0},
        {"empty cell not missing", "", CellClass::Missing, 0},
        {"blank cell not missing", "   ", CellClass::Missing, 0},
        {"dot not missing", ".", CellClass::Missing, 0},
        {"NA not missing", "NA", CellClass::Missing, 0},
        {"lower-case na taken for missing", "na", CellClass::Text, 0},
    };
    for (const CellCase& c : cases) {
        // A start value that no case expects, so a cell classed as a number without its value
        // being written fails the comparison below.
        double value = 12345.0;
        const CellClass kind = classifyCell(c.text, value);
        EXPECT_EQ(kind, c.kind) << c.fault;
        // With a wrong class the value means nothing, and the check above has already reported the
        // case.
        if (c.kind == CellClass::Number && kind == CellClass::Number) {
            EXPECT_EQ(value, c.value) << c.fault;
            // The comparison above holds -0.0 and 0.0 equal, so the sign needs its own check; the
            // cells -0 and -1e-400 depend on it.
            EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.fault;
        }
    }
}

// Expected content of one column: its name and either numbers or texts ("" is missing).
struct ColumnExpectation {
    // The name as the parser stores it, after trimming and folding: \" Height \" in the file is
    // expected as HEIGHT.
    std::string name;
    bool isString;
    // Read when isString is false; otherwise left empty, as texts is for a number column.
    std::vector<double> numbers;
    std::vector<std::string> texts;
};

struct ParseCase {
    const char* fault;
    std::string csv;
    // In file order and complete: a column too many or too few fails the case.
    std::vector<ColumnExpectation> columns;
};

// Checks the names, types and values of the columns of a parsed table.
void expectColumns(const CsvTable& table, const std::vector<ColumnExpectation>& columns,
                   const char* fault) {
    // An ASSERT in this helper leaves the helper alone, so the calling test still goes on to its
    // next case. The check has to come first because the loop indexes both lists by the same k.
    ASSERT_EQ(table.columns.size(), columns.size()) << fault;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const CsvColumn& got = table.columns[k];
        const ColumnExpectation& want = columns[k];
        EXPECT_EQ(got.name, want.name) << fault;
        // Must hold before going on, since numbers and texts are read from different members of
        // the column.
        ASSERT_EQ(got.isString, want.isString) << fault << " (" << want.name << ")";
        if (want.isString) {
            // Stops before the loop when the counts differ, so that stringValue is not asked for a
            // case the table lacks.
            ASSERT_EQ(table.cases, want.texts.size()) << fault;
            for (std::size_t i = 0; i < want.texts.size(); ++i)
                EXPECT_EQ(got.stringValue(i), want.texts[i]) << fault << " case " << i;
        } else {
            // EXPECT is enough here: comparing whole vectors copes with different lengths. It uses
            // ==, so a lost minus sign on a zero would pass; KeepsTheSignOfMinusZero covers that.
            EXPECT_EQ(table.cases, want.numbers.size()) << fault;
            EXPECT_EQ(got.numbers, want.numbers) << fault;
        }
    }
}

// Used in failure messages only, for files that should have been read; the place has the form
// t.csv:3:2, that is file, line and field.
std::string describe(const CsvError& e) {
    return "error " + std::to_string(e.number) + " at " + e.where;
}

TEST(CsvParse, ReadsRecordsQuotesAndTypes) {
    // The rows on text columns fix what a string cell holds. In the column 1.50, -0, abc, empty,
    // the third cell makes the column text, and the earlier cells must come back in their own
    // spelling, 1.50 and not 1.5. Blanks outside quotes are dropped and those inside are kept, so
    // \"kept \" keeps its last blank while plain text loses those around it. NA, a dot and an
    // empty quoted field all give the empty string.
    const ParseCase cases[] = {
        {"CR LF line ends misread",
         "a,b\r\n1,2\r\n3,4\r\n",
         {{"A", false, {1, 3}, {}}, {"B", false, {2, 4}, {}}}},
        {"lone CR line ends misread",
         "a,b\r1,2\r3,4",
         {{"A", false, {1, 3}, {}}, {"B", false, {2, 4}, {}}}},
        {"last record without line break lost", "x\n1\n2", {{"X", false, {1, 2}, {}}}},
        {"empty lines taken for cases",
         "x,y\n\n1,2\n\n\n3,4\n\n",
         {{"X", false, {1, 3}, {}}, {"Y", false, {2, 4}, {}}}},
        {"byte-order mark kept in the first name", "\xEF\xBB\xBFid\n5\n", {{"ID", false, {5}, {}}}},
        {"names not folded or trimmed",
         " Height , w_2\n1,2\n",
         {{"HEIGHT", false, {1}, {}}, {"W_2", false, {2}, {}}}},
        {"missing cells not the missing code",
         "a,b\n,.\nNA,2\n",
         {{"A", false, {M, M}, {}}, {"B", false, {M, 2}, {}}}},
        {"a column of missing cells not numeric", "a\n.\n.\n", {{"A", false, {M, M}, {}}}},
        {"quoted number made text", "a\n\"1.5\"\n2\n", {{"A", false, {1.5, 2}, {}}}},
        {"trailing empty field lost",
         "a,b,c\n1,2,\n",
         {{"A", false, {1}, {}}, {"B", false, {2}, {}}, {"C", false, {M}, {}}}},
        {"column that turns to text loses its earlier cells",
         "n,s\n1,1.50\n2,-0\n3,abc\n4,\n",
         {{"N", false, {1, 2, 3, 4}, {}}, {"S", true, {}, {"1.50", "-0", "abc", ""}}}},
        {"quoting rules broken",
         "s,t\n\"a,b\",\"say \"\"hi\"\"\"\n  \"kept \" , plain text  \n",
         {{"S", true, {}, {"a,b", "kept "}}, {"T", true, {}, {"say \"hi\"", "plain text"}}}},
        {"line break inside quotes splits the record",
         "s,n\n\"two\nlines\",7\n",
         {{"S", true, {}, {"two\nlines"}}, {"N", false, {7}, {}}}},
        {"quote inside an unquoted field refused", "s\n5\"\n", {{"S", true, {}, {"5\""}}}},
        {"missing text not empty", "s\nx\nNA\n.\n\"\"\n", {{"S", true, {}, {"x", "", "", ""}}}},
        {"reserved code refused in a string column",
         "s\n-1e300\nabc\n",
         {{"S", true, {}, {"-1e300", "abc"}}}},
        {"header only refused", "a,b\n", {{"A", false, {}, {}}, {"B", false, {}, {}}}},
    };
    for (const ParseCase& c : cases) {
        CsvTable table;
        CsvError error;
        // ASSERT ends the whole test at the first file refused, since there would be no table to
        // compare.
        ASSERT_TRUE(parseCsv(c.csv, "t.csv", table, error)) << c.fault << ": " << describe(error);
        expectColumns(table, c.columns, c.fault);
    }
}

TEST(CsvParse, PlainDecimalsReadExactlyAsTheGeneralParserReadsThem) {
    // The reader takes a shortcut for short plain decimals; every value must still be the
    // correctly rounded double that std::from_chars gives for the same text.
    std::mt19937_64 engine(99);
    // Texts at the edges of what a shortcut could get wrong: 15, 16 and more digits,
    // 9007199254740993 (2^53 + 1, which no double holds), many leading zeros, the smallest
    // subnormal, and a value just below the smallest normal double.
    std::vector<std::string> texts = {"0.1",
                                      "0.3",
                                      "123456789012345",
                                      "1234567890123456",
                                      "9007199254740993",
                                      "0.000000000000001",
                                      "-999999999999999.9",
                                      "1.7976931348623157",
                                      "5e-324",
                                      "00000000000000000001",
                                      "2.2250738585072011e-308"};
    for (int k = 0; k < 200000; ++k) {
        // Up to 9 digits before the point and up to 22 after it, so the texts range from one digit
        // to 31, on both sides of what a double can hold exactly.
        const int whole = static_cast<int>(engine() % 10);
        const int fraction = static_cast<int>(engine() % 23);
        std::string text = engine() % 2 ? "-" : "";
        for (int d = 0; d < whole; ++d) text += static_cast<char>('0' + engine() % 10);
        // Keeps a text from having no digit at all. With whole 3 and fraction 0 it is a plain
        // integer such as 482; with both 0 it still gets a point and one digit, such as .7. A bare
        // minus sign or an empty line would not be a number, and an empty line would also shift
        // the cases against texts.
        if (fraction > 0 || whole == 0) {
            text += '.';
            for (int d = 0; d < std::max(fraction, 1); ++d)
                text += static_cast<char>('0' + engine() % 10);
        }
        texts.push_back(text);
    }
    std::string csv = "x\n";
    for (const std::string& t : texts) csv += t + "\n";
    CsvTable table;
    CsvError error;
    ASSERT_TRUE(parseCsv(csv, "t.csv", table, error)) << describe(error);
    // A single cell read as text would turn the whole column into strings, and the numbers
    // compared below would not be there.
    ASSERT_FALSE(table.columns[0].isString);
    ASSERT_EQ(table.cases, texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        double expected = 0.0;
        std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
        const double got = table.columns[0].numbers[i];
        // Compared as bytes, so a difference in the last bit or in the sign of a zero counts.
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << texts[i];
    }
}

TEST(CsvParse, KeepsTheSignOfMinusZero) {
    CsvTable table;
    CsvError error;
    // The plain 0 in the second record shows that the sign comes from the cell and is not given to
    // every zero.
    ASSERT_TRUE(parseCsv("a\n-0\n0\n", "t.csv", table, error));
    EXPECT_TRUE(std::signbit(table.columns[0].numbers[0]));
    EXPECT_FALSE(std::signbit(table.columns[0].numbers[1]));
}

// A header with its line feed and no records: a count of 3 gives V1,V2,V3. The parser accepts a
// file without cases, so this is enough to test the column limit.
std::string manyColumns(int count) {
    std::string header;
    for (int k = 1; k <= count; ++k) header += (k > 1 ? ",V" : "V") + std::to_string(k);
    return header + "\n";
}

// Takes off the line feed, so that more names can follow on the same header line, or the trailing
// comma that repeatedColumns leaves. The text must not be empty.
std::string withoutLastCharacter(std::string header) {
    header.pop_back();
    return header;
}

// V1_2, V2_2, ...: the names SAVE gives the second columns of by-variables that are analysed.
std::string repeatedColumns(int count) {
    // Ends in a comma, ready to stand in front of another list: a count of 2 gives V1_2,V2_2, and
    // a caller that puts it last has to take the comma off.
    std::string header;
    for (int k = 1; k <= count; ++k) header.append("V").append(std::to_string(k)).append("_2,");
    return header;
}

// V, V_2, ..., V_count: one measure repeated, as analysts name them.
std::string repeatedMeasures(int count) {
    // The plain V counts as the first, so the header has exactly count columns: 3 gives V,V_2,V_3.
    std::string header = "V";
    for (int k = 2; k <= count; ++k) header.append(",V_").append(std::to_string(k));
    return header.append("\n");
}

// One malformed file and its whole refusal. All three parts are compared, so a refusal for the
// wrong reason or at the wrong place fails too.
struct RefusalCase {
    const char* fault;
    std::string csv;
    int number;
    // File, line and field, both counted from 1, or the bare file name when the file holds no
    // record to point at.
    std::string where;
    // The number the message quotes: the column limit, the count of header fields that a long row
    // exceeds, or the code of the offending byte. It is empty for refusals that quote none.
    std::optional<int> integer;
};

// The most columns a file has (L), and where the first column beyond them begins.
constexpr int L = kMaxFileColumns;
// The same place is expected even when columns that do not count towards the limit come first:
// ROWTYPE_,VARNAME_ before L + 1 others makes L + 3 fields, and the refusal still names field L +
// 1.
const std::string kBeyondLimit = std::string("t.csv:1:").append(std::to_string(L + 1));

TEST(CsvParse, RefusesMalformedFilesNamingThePlace) {
    const RefusalCase cases[] = {
        {"empty file accepted", "", kErrDataFileEmpty, "t.csv", std::nullopt},
        {"file of empty lines accepted", "\n\r\n\n", kErrDataFileEmpty, "t.csv", std::nullopt},
        {"one column more than a file has accepted", manyColumns(L + 1), kErrTooManyVariables,
         kBeyondLimit, L},
        {"matrix label columns let any header through", "ROWTYPE_,VARNAME_," + manyColumns(L + 1),
         kErrTooManyVariables, kBeyondLimit, L},
        {"one label column taken for both", "ROWTYPE_," + manyColumns(L + 1), kErrTooManyVariables,
         kBeyondLimit, L},
        {"a suffixed name taken for a repeat of a column that is not there",
         "X_2," + manyColumns(L), kErrTooManyVariables, kBeyondLimit, L},
        {"_1 taken for a repeat (SAVE starts at _2)", "V1_1," + manyColumns(L),
         kErrTooManyVariables, kBeyondLimit, L},
        {"a repeat let one other column too many through",
         withoutLastCharacter(manyColumns(L + 1)) + ",V1_2\n", kErrTooManyVariables, kBeyondLimit,
         L},
        {"repeated measures V, V_2 ... taken for the repeats SAVE writes", repeatedMeasures(L + 44),
         kErrTooManyVariables, kBeyondLimit, L},
        {"more columns than a saved file can have",
         "ROWTYPE_,VARNAME_," + repeatedColumns(kMaxByColumns + 1) + manyColumns(L),
         kErrTooManyVariables, kBeyondLimit, L},
        {"row with an extra field accepted", "a,b\n1,2\n3,4,5\n", kErrTooManyFields, "t.csv:3:3",
         2},
        {"a long row after a short one accepted", "a,b,c\n1,2,3\n4\n5,6,7,8\n", kErrTooManyFields,
         "t.csv:4:4", 3},
        {"line count ignores quoted line breaks", "s,n\n\"x\ny\",1\n2,3,4\n", kErrTooManyFields,
         "t.csv:4:3", 2},
        {"unterminated quote accepted", "a,b\n1,\"open\n2,3\n", kErrUnterminatedQuote, "t.csv:2:2",
         std::nullopt},
        {"NUL byte accepted", std::string("a\n1\n2\0", 6) + "\n", kErrControlByte, "t.csv:3:1", 0},
        {"binary first line not called a binary file",
         std::string("\x7f"
                     "ELF\x02\0",
                     6),
         kErrBinaryFile, "t.csv:1:1", 127},
        {"NUL in the header not called a binary file", std::string("a,b\0\n1,2\n", 9),
         kErrBinaryFile, "t.csv:1:2", 0},
        {"control byte accepted", "a,b\n1,x\x01y\n", kErrControlByte, "t.csv:2:2", 1},
        {"control byte inside quotes accepted", "a\n\"\x7f\"\n", kErrControlByte, "t.csv:2:1", 127},
        {"text after a closing quote accepted", "a,b\n\"x\"y,1\n", kErrTextAfterQuote, "t.csv:2:1",
         std::nullopt},
        {"reserved missing code accepted as data", "a,b\n1,2\n3,-1e300\n", kErrReservedValue,
         "t.csv:3:2", std::nullopt},
        {"reserved code in another spelling accepted", "a\n-1.0E+300\n", kErrReservedValue,
         "t.csv:2:1", std::nullopt},
    };
    for (const RefusalCase& c : cases) {
        CsvTable table;
        CsvError error;
        // EXPECT rather than ASSERT, so one file wrongly accepted does not hide the results of the
        // others.
        EXPECT_FALSE(parseCsv(c.csv, "t.csv", table, error)) << c.fault;
        EXPECT_EQ(error.number, c.number) << c.fault;
        EXPECT_EQ(error.where, c.where) << c.fault;
        // Compares presence as well as value: the 0 expected for a NUL byte is not the same as no
        // integer.
        EXPECT_EQ(error.integer, c.integer) << c.fault;
    }
}

TEST(CsvParse, AcceptsTheMaximumNumberOfVariables) {
    CsvTable table;
    CsvError error;
    // Exactly L columns must pass; the refusals above start at L + 1, so the two tests together
    // fix the limit from both sides.
    ASSERT_TRUE(parseCsv(manyColumns(L), "t.csv", table, error)) << describe(error);
    EXPECT_EQ(table.columns.size(), static_cast<std::size_t>(L));
    // The last name shows that the columns at the end were kept in place, not just counted.
    EXPECT_EQ(table.columns.back().name, std::string("V").append(std::to_string(L)));
}

// The label columns of a saved matrix come on top of the most columns a file has (after the by
// columns, in any case of letters).
TEST(CsvParse, AcceptsTheLabelColumnsOfASavedMatrixBeyondTheMaximum) {
    // Both headers come to L + 2 columns, so one size check serves them: 2 labels and L others, or
    // the by column G, 2 labels in small letters and L - 1 others.
    const std::string headers[] = {"ROWTYPE_,VARNAME_," + manyColumns(L),
                                   "G,rowtype_,varname_," + manyColumns(L - 1)};
    for (const std::string& header : headers) {
        CsvTable table;
        CsvError error;
        ASSERT_TRUE(parseCsv(header, "t.csv", table, error)) << describe(error);
        EXPECT_EQ(table.columns.size(), static_cast<std::size_t>(L) + 2);
        // The second header starts with G and has one V column fewer, so its last name is V
        // followed by L - 1.
        EXPECT_EQ(table.columns.back().name,
                  std::string("V").append(std::to_string(header[0] == 'G' ? L - 1 : L)));
    }
}

// The columns SAVE writes (by columns, also analysed ones written again under a suffix, a long
// name cut short for it, and label columns) come on top of the most a file has.
TEST(CsvParse, AcceptsTheColumnsASavedFileAddsBeyondTheMaximum) {
    // V7 is put in front as the by column, and the analysed V7 further on is then renamed V7_2.
    // Searching with a comma on both sides passes over the one in front, which has none before it.
    // The result has L + 1 columns.
    std::string analysedByVariable = "V7," + manyColumns(L);
    analysedByVariable.replace(analysedByVariable.find(",V7,"), 4, ",V7_2,");
    // The totals follow from the headers. The long name ABCDEFGHIJKL has 12 characters, and its
    // repeat ABCDEFGHIJ_2 is cut to 10 so that it has 12 again with the suffix; with L - 1 others
    // that makes L + 1. The full matrix has L columns, 2 labels and kMaxByColumns repeats, which
    // must come to kMaxDataColumns. In the last layout ROWTYPE__2 is the repeat of ROWTYPE_,
    // giving L + 3.
    const struct {
        const char* layout;
        std::string header;
        std::size_t columns;
    } cases[] = {
        {"case records, by-variable analysed", analysedByVariable, L + 1u},
        {"case records, long by name cut short for its suffix",
         "ABCDEFGHIJKL,ABCDEFGHIJ_2," + manyColumns(L - 1), L + 1u},
        {"matrix, as many by-variables as a list takes, all analysed",
         withoutLastCharacter(manyColumns(L)) + ",ROWTYPE_,VARNAME_," +
             withoutLastCharacter(repeatedColumns(kMaxByColumns)) + "\n",
         static_cast<std::size_t>(kMaxDataColumns)},
        {"matrix saved from a matrix, BY ROWTYPE_",
         "ROWTYPE_,ROWTYPE__2,VARNAME_," + manyColumns(L), L + 3u},
    };
    for (const auto& c : cases) {
        // Adds the layout to every failure message of this round, including those from checks that
        // do not name it.
        SCOPED_TRACE(c.layout);
        CsvTable table;
        CsvError error;
        ASSERT_TRUE(parseCsv(c.header, "t.csv", table, error)) << describe(error);
        EXPECT_EQ(table.columns.size(), c.columns);
    }
}

TEST(CsvParse, FindsTheFaultAfterManyGoodRecords) {
    // A fault far from the start: the fast numeric path must still track lines and columns.
    std::string csv = "a,b,c\n";
    for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ",0.5,-3e2\n";
    csv += "1,2,3,4\n";
    CsvTable table;
    CsvError error;
    EXPECT_FALSE(parseCsv(csv, "big.csv", table, error));
    EXPECT_EQ(error.number, kErrTooManyFields);
    EXPECT_EQ(error.where, "big.csv:5002:4");
}

TEST(CsvDelimiter, IsDetectedFromTheHeaderAndTheFirstRecords) {
    struct Case {
        const char* fault;
        std::string text;
        char expected;
    };
    // A comma is the answer whenever nothing else is convincing, as for a single column. Where
    // several characters occur, the better split wins: a;b|c;d gives three fields at semicolons
    // and two at the pipe. A blank needs more evidence than the others: quoted names and rows of
    // matching length, where a row may have one field more than the header for R's row names. So a
    // b over 1 2 stays a comma file.
    const Case cases[] = {
        {"a comma file taken for another", "a,b\n1,2\n", ','},
        {"tabs not found", "a\tb\tc\n1\t2\t3\n", '\t'},
        {"semicolons not found", "a;b\n1;2\n", ';'},
        {"pipes not found", "a|b\n1|2\n", '|'},
        {"decimal commas in a semicolon file taken for the delimiter",
         "\"len\";\"dose\"\n1,5;\"low\"\n-2,25;\"high\"\n", ';'},
        {"a quoted semicolon counted", "a;b\n\"x;y\";2\n", ';'},
        {"a comma file with semicolons in its text made a semicolon file",
         "name,note\nann,\"a;b\"\nbob,c;d;e\n", ','},
        {"a one-column file made a tab file", "score\n1\n2\n", ','},
        {"a quoted line break counted as a record end", "a;b\n\"x\ny\";2\n3;4\n", ';'},
        {"the delimiter that splits most not chosen on a tie-free file", "a;b|c;d\n1;2|3;4\n", ';'},
        {"a ragged tab file not recognised by its header", "a\tb\tc\n1\t2\n", '\t'},
        {"R's default write.table not read as blank-separated", "\"x\" \"y\"\n1.5 \"a b\"\n", ' '},
        {"R's write.table row names not read as blank-separated",
         "\"x\" \"y\"\n\"1\" 1.5 \"a\"\n\"2\" 2 \"b\"\n", ' '},
        {"NumPy's unquoted blank file split at blanks", "a b\n1 2\n", ','},
        {"a one-column quoted file split at blanks", "\"x\"\n1\n2\n", ','},
        {"blank-separated rows of different lengths split at blanks", "\"x\" \"y\"\n1 2\n3 4 5 6\n",
         ','},
        {"a quoted comma file split at blanks", "\"x\",\"y\"\n1,2\n", ','},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detectDelimiter(c.text), c.expected) << c.fault;
    }
}

TEST(CsvDecimalMark, IsTheCommaOnlyWithoutPointNumbers) {
    struct Case {
        const char* fault;
        std::string text;
        // Given rather than detected, so that a mistake in finding the delimiter cannot show up
        // here.
        char delimiter;
        char expected;
    };
    // The comma needs three things at once: it is not the delimiter, some cell is a number with a
    // comma, and no cell is a number with a point. Thus 1,5;2.5 gives the point. Whole numbers are
    // no evidence, and 1,234,567 with its two commas is not a decimal number.
    const Case cases[] = {
        {"R's write.csv2 not read with the decimal comma", "\"x\";\"y\"\n1,5;2\n-0,25;3\n", ';',
         ','},
        {"a comma file given the decimal comma", "x,y\n1,5\n", ',', '.'},
        {"point numbers beside comma numbers read with the comma", "x;y\n1,5;2.5\n", ';', '.'},
        {"whole numbers made decimal-comma numbers", "x;y\n1;2\n", ';', '.'},
        {"a comma in text taken for a decimal comma", "x;y\na,b;2\n", ';', '.'},
        {"an exponent after the comma missed", "x\ty\n1,5E3\t2\n", '\t', ','},
        {"digit groups taken for decimals", "x;y\n1,234,567;2\n", ';', '.'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detectDecimalMark(c.text, c.delimiter), c.expected) << c.fault;
    }
}

struct OptionCase {
    const char* fault;
    std::string csv;
    // Written as delimiter, decimal mark and missing codes; a 0 leaves that character to be
    // detected from the file.
    CsvOptions options;
    std::vector<ColumnExpectation> columns;
};

TEST(CsvParse, ReadsOtherDelimitersTheDecimalCommaAndTheFilesMissingCodes) {
    // A decimal mark that is given holds even against the cells: with the comma set, 2.5 is text
    // and makes its whole column text, so the 1 above it comes back as a string. A missing code
    // matches by value in a number column, so -99 also covers -99.0, and it applies in string
    // columns too, where it gives the empty string.
    const OptionCase cases[] = {
        {"tab file read as one column",
         "a\tb\n1\t2.5\n",
         {},
         {{"A", false, {1}, {}}, {"B", false, {2.5}, {}}}},
        {"an empty tab field skipped as a blank",
         "a\tb\tc\n1\t\t\"x\"\n",
         {},
         {{"A", false, {1}, {}}, {"B", false, {M}, {}}, {"C", true, {}, {"x"}}}},
        {"decimal comma misread",
         "x;s\n1,5;a\n-2,25;\"b;c\"\nNA;d\n",
         {},
         {{"X", false, {1.5, -2.25, M}, {}}, {"S", true, {}, {"a", "b;c", "d"}}}},
        {"a point number read with the decimal comma",
         "x;y\n1,5;1\n2,5;2.5\n",
         {0, ',', {}},
         {{"X", false, {1.5, 2.5}, {}}, {"Y", true, {}, {"1", "2.5"}}}},
        {"a given delimiter ignored",
         "a:b\n1:2\n",
         {':', 0, {}},
         {{"A", false, {1}, {}}, {"B", false, {2}, {}}}},
        {"the decimal comma of a comma file misread in quotes",
         "x,y\n\"1,5\",2\n",
         {0, ',', {}},
         {{"X", false, {1.5}, {}}, {"Y", false, {2}, {}}}},
        {"missing codes ignored",
         "x,s\n-99,n.a.\n1,b\n-99.0,c\n",
         {0, 0, {"-99", "n.a."}},
         {{"X", false, {M, 1, M}, {}}, {"S", true, {}, {"", "b", "c"}}}},
        {"a code in a string column ignored",
         "s\nx\n-99\n",
         {0, 0, {"-99"}},
         {{"S", true, {}, {"x", ""}}}},
    };
    for (const OptionCase& c : cases) {
        CsvTable table;
        CsvError error;
        ASSERT_TRUE(parseCsv(c.csv, "t.csv", c.options, table, error))
            << c.fault << ": " << describe(error);
        expectColumns(table, c.columns, c.fault);
    }
}

TEST(CsvParse, KeepsHeadersAndReadsRowNamesAsText) {
    CsvTable table;
    CsvError error;
    // The first header field is empty, as R writes it above row names. That alone makes the column
    // ROWNAME and a string column, although its cells 1 and 2 are numbers.
    ASSERT_TRUE(parseCsv(",Sepal.Length\n1,5.1\n2,4.9\n", "t.csv", table, error));
    ASSERT_EQ(table.columns.size(), 2u);
    const CsvColumn& rows = table.columns[0];
    EXPECT_EQ(rows.name, "ROWNAME");
    EXPECT_TRUE(rows.rowNames);
    ASSERT_TRUE(rows.isString) << "row names that are numbers must stay labels";
    EXPECT_EQ(rows.stringValue(1), "2");
    EXPECT_EQ(table.columns[1].name, "SEPAL_LENGTH");
    // The name is folded and its point replaced for use in commands, while the header keeps the
    // spelling of the file.
    EXPECT_EQ(table.columns[1].header, "Sepal.Length");
    EXPECT_EQ(table.columns[1].numbers, (std::vector<double>{5.1, 4.9}));
}

TEST(CsvParse, SaysWhyAColumnIsText) {
    CsvTable table;
    CsvError error;
    ASSERT_TRUE(parseCsv("q3,name\n1,a\n2,b\n\n n/a- ,c\n4,d\nNA,e\n", "t.csv", table, error));
    const TextColumnReason& q3 = table.columns[0].reason;
    EXPECT_EQ(q3.line, 5u) << "the line of the first text cell, empty lines counted";
    // Given without the blanks that surround it in the file.
    EXPECT_EQ(q3.cell, "n/a-");
    // The cells 1, 2 and 4. NA is missing and counts neither as a number nor as text, so the two
    // counts add up to 4 of the 5 cases.
    EXPECT_EQ(q3.numberCells, 3u);
    EXPECT_EQ(q3.textCells, 1u);
    const TextColumnReason& name = table.columns[1].reason;
    EXPECT_EQ(name.line, 2u);
    EXPECT_EQ(name.numberCells, 0u);
    EXPECT_EQ(name.textCells, 5u);
}

// The header line is bounded: a file of one huge line (no line breaks) is refused at the header
// rather than copied whole into names, and the limit is said in the message.
TEST(CsvParse, AHeaderLineBeyondItsLimitIsRefusedAsSuch) {
    const std::size_t limit = kMaxHeaderLineBytes;
    // Exactly the limit: 2 bytes for the first name and its comma, and limit - 2 for the second.
    // One more n is then the smallest header to be refused. The line break does not count, as the
    // case ending in CR LF shows.
    const std::string longest = "A," + std::string(limit - 2, 'n');
    struct Case {
        const char* fault;
        std::string csv;
        bool opens;
    };
    const Case cases[] = {
        {"a header of the limit refused", longest + "\r\n1,2\n", true},
        {"a header of the limit without a line break refused", longest, true},
        {"a header past the limit read", longest + "n\n1,2\n", false},
        {"a file of one line of 100 KB fields read into names",
         [] {
             // Grows by 100001 bytes at a time until it is past the limit, with no line feed
             // anywhere, so the whole text is one header line.
             std::string line;
             while (line.size() < kMaxHeaderLineBytes + 100) line += std::string(100000, '7') + ";";
             return line;
         }(),
         false},
        {"a quoted header past the limit called unterminated",
         "A,\"" + std::string(limit, 'q') + "\"\n1,2\n", false},
    };
    for (const Case& c : cases) {
        CsvTable table;
        CsvError error;
        const bool ok = parseCsv(c.csv, "mem.csv", table, error);
        EXPECT_EQ(ok, c.opens) << c.fault << ": error " << error.number;
        if (c.opens) {
            EXPECT_EQ(table.columns.size(), 2u) << c.fault;
            continue;
        }
        // The length takes precedence over what the line contains: the quoted header is properly
        // closed and must still be refused for its length.
        EXPECT_EQ(error.number, kErrHeaderLineTooLong) << c.fault;
        // The start of the line, whichever field happens to cross the limit.
        EXPECT_EQ(error.where, "mem.csv:1:1") << c.fault;
        EXPECT_EQ(error.integer, static_cast<int>(limit)) << c.fault;
    }
}

// Detection samples the first records whole; on a record of megabytes its scans poll Ctrl-C,
// which ends the reading with the interrupt (the file stays unread).
TEST(CsvParse, CtrlCEndsTheDetectionOfAHugeRecord) {
    // 8 MiB in a single field, so that the scan of one record is long enough to reach a poll.
    const std::string huge(8u << 20, 'x');
    const std::string cases[] = {
        "A,B\n1," + huge + "\n",                           // one unquoted field
        "A;B\n1;\"" + huge + "\"\n",                       // one quoted field
        "A\tB\n" + std::string(8u << 20, ' ') + "1\t2\n",  // blanks before a field
    };
    for (const std::string& csv : cases) {
        // Set anew for every text and before the parser is called, so that the interrupt falls
        // within this reading.
        scheduleInterrupt(1);
        CsvTable table;
        CsvError error;
        // The message shows the first 8 characters, enough to tell the cases apart without
        // printing megabytes.
        EXPECT_FALSE(parseCsv(csv, "mem.csv", table, error)) << csv.substr(0, 8);
        EXPECT_EQ(error.number, kErrUseInterrupted) << csv.substr(0, 8);
        // Cleared before the second reading, which has to run to its end.
        scheduleInterrupt(0);
        // Without the interrupt the same text reads.
        EXPECT_TRUE(parseCsv(csv, "mem.csv", table, error)) << error.number;
    }
}

// A short row (as read.csv with fill and pandas read it): the fields it lacks at its end are
// missing, numbers and texts alike, its line and their count are kept for the note, and a
// long row is still refused. The parallel reading gives the same on stretches of a few bytes.
TEST(CsvParse, AShortRowIsFilledWithMissingValues) {
    const std::string csv = "a,b,s\n1,2,x\n3\n\"4\",5\n6,7,y\n8\n";
    // 0 is the usual stretch size, which takes this text in one piece; 4 bytes cut its 28 into
    // several, so the count of short rows and the line of the first must be put together from the
    // parts.
    for (std::size_t stretch : {std::size_t{0}, std::size_t{4}}) {
        setReadStretchBytes(stretch);
        CsvTable table;
        CsvError error;
        ASSERT_TRUE(parseCsv(csv, "t.csv", table, error)) << error.number << " " << error.where;
        setReadStretchBytes(0);
        ASSERT_EQ(table.cases, 5u);
        EXPECT_EQ(table.columns[0].numbers, (std::vector<double>{1, 3, 4, 6, 8}));
        EXPECT_EQ(table.columns[1].numbers, (std::vector<double>{2, M, 5, 7, M}));
        ASSERT_TRUE(table.columns[2].isString);
        const std::vector<std::string> texts = {"x", "", "", "y", ""};
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(table.columns[2].stringValue(i), texts[i]) << i;
        // Counts rows, not missing fields: 3 here, although 5 fields were filled in.
        EXPECT_EQ(table.shortRows, 3u);
        EXPECT_EQ(table.firstShortRowLine, 3u);
    }
}

TEST(CsvFile, ReadsAFileFromDisk) {
    const std::string path = testing::TempDir() + "/csv_reader_test_file.csv";
    {
        // Binary mode keeps the line feeds as they are written on every platform.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("x,label\n1.25,a\n2.5,b\n", f);
        // Closing writes out what is still buffered; readCsvFile opens the file by its path and
        // would otherwise not find the text there.
        std::fclose(f);
    }
    CsvTable table;
    CsvError error;
    ASSERT_TRUE(readCsvFile(path, table, error)) << describe(error);
    EXPECT_EQ(table.cases, 2u);
    EXPECT_EQ(table.columns[0].numbers, (std::vector<double>{1.25, 2.5}));
    EXPECT_EQ(table.columns[1].stringValue(1), "b");
    std::remove(path.c_str());
}

TEST(CsvFile, RefusesAMissingFileAndAFolder) {
    CsvTable table;
    CsvError error;
    EXPECT_FALSE(readCsvFile("/nonexistent/none.csv", table, error));
    EXPECT_EQ(error.number, kErrDataFileUnreadable);
    // The place is the path with the system's own reason in brackets, here in the wording of a
    // POSIX system.
    EXPECT_EQ(error.where, "/nonexistent/none.csv (No such file or directory)");
    // Uses the same error object again. The number is the same for both refusals, so it is the
    // place that shows the error was filled in afresh.
    EXPECT_FALSE(readCsvFile(testing::TempDir(), table, error));
    EXPECT_EQ(error.number, kErrDataFileUnreadable);
    EXPECT_EQ(error.where, testing::TempDir() + " (Is a directory)");
}

}  // namespace
}  // namespace orv::kernel
