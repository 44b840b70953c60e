// The output channel through its C entry points: messages and their inserts, errors and the
// pending error, JSON lines parsed back (keys, null for the MissingCode, exact round trip,
// escaping), tables (placement, alignment, heading rule, closing rules), the print level,
// HOLL_EX, the terminal query and the progress display.
#include "kernel/output/output.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "kernel/output/json_writer.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/output/progress_display.h"
#include "kernel/output/table_printer.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"
#include "tests/support/json_reader.h"

namespace {

using orv::kernel::kMissingCode;
using orv::test::Json;
using orv::test::JsonArray;
using orv::test::JsonReader;

// Each line has to be a complete JSON document of its own, so a record spread over two lines would
// reach the reader as two broken pieces. The line break at the end of the output adds no empty
// element, because getline stops there; the size checks in the tests rely on that.
std::vector<Json> parseLines(const std::string& output) {
    std::vector<Json> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) out.push_back(JsonReader(line).document());
    return out;
}

// A blank line comes back as an empty string: "left open\n\n" gives {"left open", ""}. This is why
// the expected lists of the table tests end with "", the blank line that closes a table. Whether
// the last line had its line break can't be seen here; tests that care compare take() directly.
std::vector<std::string> textLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Captures the output with the default settings, text or JSON.
class OutputTest : public ::testing::Test {
protected:
    // Tests start in text form; a JSON test calls capture(true) in its body, which sets everything
    // up again from the defaults.
    void SetUp() override { capture(false); }
    // The order matters: a table or batch left open by a failed test is closed while out_ is still
    // attached, so its remains land in this test's stream. Only then is the stream detached,
    // before out_ is destroyed. Settings and the pending error outlive the fixture and would
    // otherwise carry over into the next test.
    void TearDown() override {
        END_TABLE();
        end_output_batch();
        orv::kernel::setOutputStream(nullptr);
        orv::kernel::settings() = orv::kernel::Settings{};
        orv::kernel::clearPendingError();
    }
    // All settings go back to their defaults before the JSON flag is set, so a test that changes
    // another setting, such as the print level, must do so after this call. The error count is not
    // reset, which is why tests compare it with an earlier reading.
    void capture(bool json) {
        orv::kernel::settings() = orv::kernel::Settings{};
        orv::kernel::settings().jsonOutput = json;
        out_.str("");
        orv::kernel::setOutputStream(&out_);
        orv::kernel::clearPendingError();
    }
    // Reading also empties the stream, so each call returns just what was written since the one
    // before it, and a test can check several steps in turn.
    std::string take() {
        std::string s = out_.str();
        out_.str("");
        return s;
    }
    // The output channel is given the address of this stream, so the stream has to live until
    // TearDown detaches it.
    std::ostringstream out_;
};

// A catalogue text with an insert of every kind (catalogue 6, message 25: Bartlett's test).
TEST_F(OutputTest, MessageInsertsAreExpanded) {
    // The values are chosen so that the format shows: 12.34567 rounds to 12.3457 at four decimals,
    // while 0.000012 would become 0.0000 at four decimals and must appear as 1.2e-05 instead.
    const int catalog = 6, number = 25, m = 3;
    const double chi = 12.34567, p = 0.000012;
    // The inserts follow the catalogue and message number by address: one integer, one label and
    // two doubles. A null pointer stands for an insert the call does not supply.
    PRTMSG_EX(&catalog, &number, &m, nullptr, &chi, &p);
    const std::string text = take();
    EXPECT_NE(text.find("12.3457"), std::string::npos) << text;  // 4 decimals
    EXPECT_NE(text.find("1.2e-05"), std::string::npos) << text;  // a tiny P keeps its digits
    EXPECT_NE(text.find("= 3"), std::string::npos) << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << "an insert was left unexpanded: " << text;

    const int unknownOption = 14;
    PRTERR_EX(&catalog, &unknownOption, nullptr, "PROB", nullptr, nullptr);
    EXPECT_NE(take().find("PROB"), std::string::npos);

    // A label from a blank-padded slot is inserted without its padding.
    const int outlier = 41, caseNumber = 6;
    const double d2 = 37.5, z = 5.25;
    PRTMSG_EX(&catalog, &outlier, &caseNumber, "6           ", &d2, &z);
    EXPECT_NE(take().find("(6)"), std::string::npos) << "padding blanks kept in the insert";
}

TEST_F(OutputTest, ErrorsAreMarkedCountedAndLeftPending) {
    // The fault text names the wrong behaviour a row guards against, not the expected one, and is
    // printed when the check fails. The pending value is usually the error's own number; number 0
    // must leave 1, since INQERR_EX returns 0 when nothing is pending.
    struct Case {
        const char* fault;
        int catalog, number, pending;
    } cases[] = {
        {"pending error not the error's number", 1, 13, 13},
        {"error number 0 leaves nothing pending", 6, 0, 1},
    };
    for (const Case& c : cases) {
        orv::kernel::clearPendingError();
        // The count is compared with its value just before the call, so errors raised by earlier
        // rows or tests do not disturb the check.
        const long before = orv::kernel::errorCount();
        PRTERR_EX(&c.catalog, &c.number, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(INQERR_EX(), c.pending) << c.fault;
        EXPECT_EQ(orv::kernel::errorCount(), before + 1) << c.fault;
        // Searching backwards from position 0 can match at the very start alone, so this is a test
        // for a prefix: the result is 0 when the text begins with the marker.
        EXPECT_EQ(take().rfind("Error: ", 0), 0u) << c.fault;
    }
    const int catalog = 1, noDataFile = 13;
    PRTERR_EX(&catalog, &noDataFile, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(take(), "Error: No data file is open; open one with USE <file>.\n");
    // A message is no error.
    const long before = orv::kernel::errorCount();
    // The error printed above left 13 pending; without this reset INQERR_EX would report 13 below
    // and the message would seem to have raised it.
    orv::kernel::clearPendingError();
    const int title = 3;
    const int module = 6;
    PRTMSG_EX(&module, &title, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(INQERR_EX(), 0);
    EXPECT_EQ(orv::kernel::errorCount(), before);
}

TEST_F(OutputTest, UnknownNumberPrintsAFallbackWithItsInserts) {
    const int catalog = 6, number = 99, value = 7;
    // The fallback lists the inserts that were supplied, so a value is not lost when its text is
    // missing. The lookup by getcstr_ex has no inserts, hence no parentheses, and it returns the
    // bare text without a line break.
    PRTMSG_EX(&catalog, &number, &value, nullptr, nullptr, nullptr);
    EXPECT_EQ(take(), "message 6/99 has no text (integer 7)\n");
    EXPECT_STREQ(getcstr_ex(6, 98), "message 6/98 has no text");
}

TEST_F(OutputTest, HeadingTextsAndTheirLength) {
    const char* heading = getcstr_ex(6, 59);
    ASSERT_NE(heading, nullptr);
    // The length must be positive as well as equal to strlen, otherwise an empty heading would
    // pass. A null pointer counts as length 0.
    EXPECT_GT(orv_strlen_ex(heading), 0);
    EXPECT_EQ(orv_strlen_ex(heading), static_cast<int>(std::strlen(heading)));
    EXPECT_EQ(orv_strlen_ex(nullptr), 0);
}

TEST_F(OutputTest, JsonMessageAndErrorLines) {
    capture(true);
    const int catalog = 6, bartlett = 25, m = 3;
    // In binary this sum is slightly more than 0.3 and needs 17 significant digits to be read back
    // exactly, so a writer that rounds to fewer digits fails the equality check below.
    const double chi = 0.1 + 0.2;
    // The second double is null here, so the JSON list of doubles must hold one value rather than
    // two with a filler.
    PRTMSG_EX(&catalog, &bartlett, &m, nullptr, &chi, nullptr);
    const int noCases = 1;
    PRTERR_EX(&catalog, &noCases, nullptr, nullptr, nullptr, nullptr);
    const auto lines = parseLines(take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"].text(), "message");
    EXPECT_EQ(lines[0]["catalog"].number(), 6);
    EXPECT_EQ(lines[0]["number"].number(), 25);
    EXPECT_NE(lines[0]["text"].text().find("df = 3"), std::string::npos);
    ASSERT_EQ(lines[0]["integers"].array().size(), 1u);
    EXPECT_EQ(lines[0]["integers"][0].number(), 3);
    ASSERT_EQ(lines[0]["doubles"].array().size(), 1u);
    EXPECT_EQ(lines[0]["doubles"][0].number(), chi) << "a double lost precision";
    EXPECT_EQ(lines[1]["type"].text(), "error");
    EXPECT_EQ(lines[1]["number"].number(), 1);
    EXPECT_TRUE(lines[1]["integers"].array().empty());
}

TEST_F(OutputTest, JsonMatrixLine) {
    capture(true);
    // The names lie one after another in a single buffer, in blank-padded slots of equal size with
    // no terminator between them. The JSON must give them back trimmed, as "B" and "C" below.
    std::string names = "A           B           C           ";
    const std::vector<int> list = {1, 2, 3};
    // The lower triangle of a 3 by 3 matrix with its diagonal has 3 * 4 / 2 = 6 values.
    // packedIndex takes the row and column counted from 1, whereas the JSON rows checked below
    // count from 0.
    std::vector<double> values(6);
    values[packedIndex(1, 1)] = 1.0;
    values[packedIndex(2, 1)] = 1.0 / 3.0;
    values[packedIndex(2, 2)] = 1.0;
    values[packedIndex(3, 1)] = kMissingCode;
    values[packedIndex(3, 2)] = -0.1;
    values[packedIndex(3, 3)] = 1.0;
    const int catalog = 6, title = 3;
    // This message is printed first because the matrix takes its title from the message just
    // before it.
    PRTMSG_EX(&catalog, &title, nullptr, nullptr, nullptr, nullptr);
    // PRTMTX takes its arguments by address, so these constants need names, and several of them
    // are passed in more than one place. The two decimals apply to the text form: 1/3 must reach
    // the JSON in full, not as 0.33.
    const int n = 3, one = 1, two = 2, width = 12, field = 10, decimals = 2, line = 80,
              layout = kMatrixLowerTriangle;
    const float unit = 1.0f;
    PRTMTX(&n, &one, list.data(), names.data(), &one, &n, &one, list.data(), names.data(), &one,
           names.data(), nullptr, &unit, values.data(), &two, &unit, &one, &n, &width, &field,
           &decimals, &line, &layout);
    const auto lines = parseLines(take());
    ASSERT_EQ(lines.size(), 2u);
    const Json& matrix = lines[1];
    EXPECT_EQ(matrix["type"].text(), "matrix");
    EXPECT_EQ(matrix["title"].text(), lines[0]["text"].text());
    ASSERT_EQ(matrix["rows"].array().size(), 3u);
    EXPECT_EQ(matrix["rows"][2].text(), "C");
    EXPECT_EQ(matrix["columns"][1].text(), "B");
    const JsonArray& rows = matrix["values"].array();
    ASSERT_EQ(rows.size(), 3u);
    // Row i holds i + 1 values, so the rows have 1, 2 and 3. They are not filled up to a square
    // with nulls, and a null inside a row therefore stands for a missing value.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(rows[i].array().size(), i + 1) << "row " << i << " of the triangle";
    EXPECT_EQ(rows[1][0].number(), 1.0 / 3.0) << "printed decimals leaked into JSON";
    EXPECT_TRUE(rows[2][0].isNull()) << "the MissingCode must be null";
    EXPECT_EQ(rows[2][1].number(), -0.1);

    // A matrix with no message just before it has an empty title.
    const int groupTable = 0;
    // The empty table comes between the earlier output and the next matrix and writes nothing
    // itself, as the single line below shows. It makes sure that no message directly precedes the
    // matrix.
    BEGIN_TABLE(&groupTable);
    END_TABLE();
    PRTMTX(&n, &one, list.data(), names.data(), &one, &n, &one, list.data(), names.data(), &one,
           names.data(), nullptr, &unit, values.data(), &two, &unit, &one, &n, &width, &field,
           &decimals, &line, &layout);
    const auto again = parseLines(take());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["title"].text(), "");
}

TEST_F(OutputTest, JsonGroupAndTextLines) {
    capture(true);
    // The second member tells whether the number or the string at the end is the value, and the
    // fourth marks the value as missing. A missing value wins over both: M does not print as 0,
    // nor AREA as an empty string.
    orv::kernel::GroupValue g{"G", true, 2.0, false, ""};
    orv::kernel::GroupValue missing{"M", true, 0.0, true, ""};
    orv::kernel::GroupValue region{"REGION", false, 0.0, false, "North"};
    orv::kernel::GroupValue noRegion{"AREA", false, 0.0, true, ""};  // a missing string value
    orv::kernel::printGroup({g, missing, region, noRegion});
    orv::kernel::printText("USE data.csv");
    const auto lines = parseLines(take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"].text(), "group");
    // The text form writes a missing value as a point for numbers and strings alike, while the
    // values object below uses null for both.
    EXPECT_EQ(lines[0]["text"].text(), "BY G = 2, M = ., REGION = North, AREA = .");
    EXPECT_EQ(lines[0]["values"]["G"].number(), 2.0);
    EXPECT_TRUE(lines[0]["values"]["M"].isNull());
    EXPECT_EQ(lines[0]["values"]["REGION"].text(), "North");
    EXPECT_TRUE(lines[0]["values"]["AREA"].isNull()) << "a missing string shown as \"\"";
    EXPECT_EQ(lines[1]["type"].text(), "text");
    EXPECT_EQ(lines[1]["text"].text(), "USE data.csv");
}

TEST(JsonWriter, StringsAreEscaped) {
    // The expected strings include the surrounding quotes. Bytes that are not valid UTF-8 are
    // replaced one by one with U+FFFD (EF BF BD): the two bytes C0 AF give two replacements and
    // the three bytes ED A0 80 give three. The literal with \xff is split because the b after it
    // would otherwise be read as another hex digit.
    struct Case {
        const char* fault;
        std::string input;
        std::string expected;
    } cases[] = {
        {"quote ends the string early", "say \"hi\"", R"("say \"hi\"")"},
        {"backslash starts an escape", "a\\b", R"("a\\b")"},
        {"raw line break inside a line", "a\nb\tc", R"("a\nb\tc")"},
        {"raw control byte", std::string("x\x01y"), R"("x\u0001y")"},
        {"valid UTF-8 mangled", "Zürich", "\"Zürich\""},
        {"invalid byte passed through",
         std::string("a\xff"
                     "b"),
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"truncated sequence passed through", std::string("a\xC3"), "\"a\xEF\xBF\xBD\""},
        {"overlong form accepted", std::string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate accepted", std::string("\xED\xA0\x80"),
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(orv::kernel::jsonString(c.input), c.expected) << c.fault;
}

TEST(JsonWriter, NumbersRoundTripAndMissingIsNull) {
    // The samples cover fractions without an exact binary form, a very small and a very large
    // magnitude, a whole number and zero. They are compared with ==, not within a tolerance, so
    // the text has to carry enough digits to restore the same double.
    const double samples[] = {0.1, 1.0 / 3.0, -2.5e-300, 6.02214076e23, 123456.0, 0.0};
    for (double v : samples) {
        const std::string text = orv::kernel::jsonNumber(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    // JSON has no notation for NaN, so it becomes null just as the MissingCode does. A whole
    // number is written without a decimal point: 25.0 gives 25.
    EXPECT_EQ(orv::kernel::jsonNumber(kMissingCode), "null");
    EXPECT_EQ(orv::kernel::jsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(orv::kernel::jsonNumber(25.0), "25");
}

// ----- tables -----

void textCell(const char* text, int kind, int row, int column, int placement, int width = -1) {
    // A negative width means that the text is measured, in bytes and up to its terminator. A width
    // of 0 or more is passed on as it is, so a test can give a field shorter or longer than the
    // text.
    const int w = width >= 0 ? width : static_cast<int>(std::strlen(text));
    const int decimals = 0;
    TABLE_ELEMENT(text, &kind, &w, &decimals, &row, &column, &placement);
}

// TABLE_ELEMENT gets the bare address of the value and reads it according to the kind, so the kind
// must match the type behind the pointer. Width and decimals shape the text form; the JSON form
// gives the full number.
void doubleCell(double value, int width, int decimals, int row, int column, int placement) {
    const int kind = kTableDouble;
    TABLE_ELEMENT(&value, &kind, &width, &decimals, &row, &column, &placement);
}

// Integers are right-aligned in their width: 12 in a width of 5 prints as three blanks and "12".
// The decimals are passed just because the call needs an address there.
void integerCell(int value, int width, int row, int column, int placement) {
    const int kind = kTableInteger, decimals = 0;
    TABLE_ELEMENT(&value, &kind, &width, &decimals, &row, &column, &placement);
}

// The outlier table of the HADI report: headings at 5 and 15, a last heading at 0, then rows of
// a 12-character label at 0 and a distance of width 12 with 5 decimals at 13.
TEST_F(OutputTest, TablePlacesCellsAndRulesTheHeadings) {
    const int kind = 0;
    BEGIN_TABLE(&kind);
    textCell("Case", kTableText, 0, 0, 5);
    textCell("Distance", kTableText, 0, 1, 15);
    // The last heading is placed at 0 and so follows the heading before it after one blank:
    // "Distance" takes positions 15 to 22 and this text 24 to 31. The line is 32 characters wide,
    // which is the length of the rule. The rule comes from the heading kind; tables below with
    // plain text in row 0 have none.
    textCell("(scaled)", kTableLastHeading, 0, 2, 0);
    textCell("17          ", kTableText, 1, 0, 0, 12);
    // The field covers positions 13 to 24, and "3.50000" takes the last 7 of its 12 characters.
    // After "17" there are therefore 16 blanks: 10 of label padding, 1 between the fields and 5 in
    // front of the number. The missing value in the next row is right-aligned in the same field.
    doubleCell(3.5, 12, 5, 1, 1, 13);
    textCell("LONGLABEL123", kTableText, 2, 0, 0, 12);
    doubleCell(kMissingCode, 12, 5, 2, 1, 13);
    END_TABLE();
    const std::vector<std::string> expected = {
        "     Case      Distance (scaled)",
        std::string(32, '-'),
        "17                3.50000",
        "LONGLABEL123" + std::string(12, ' ') + ".",
        "",
    };
    EXPECT_EQ(textLines(take()), expected);
}

// A column of names with accents (several UTF-8 bytes a letter) stays aligned: widths and
// positions count characters, as the terminal shows them.
TEST_F(OutputTest, TableColumnsCountCharactersNotBytes) {
    const int kind = 0;
    BEGIN_TABLE(&kind);
    textCell("R\xC3\xA9gion ", kTableText, 0, 0, 0, 8);  // 9 bytes, 7 characters
    textCell("x", kTableText, 0, 1, 0);
    textCell("Region", kTableText, 1, 0, 0);
    // This is the one cell of column 1 with a position of its own; "x" and "z", placed at 0, take
    // 10 from it. Counted in bytes, the two names with accents would seem one longer than they
    // look, and the letters behind them would shift one place to the left.
    textCell("y", kTableText, 1, 1, 10);
    textCell("Fl\xC3\xBCsse", kTableText, 2, 0, 0);  // 7 bytes, 6 characters
    textCell("z", kTableText, 2, 1, 0);
    END_TABLE();
    const std::vector<std::string> expected = {"R\xC3\xA9gion    x", "Region    y",
                                               "Fl\xC3\xBCsse    z", ""};
    EXPECT_EQ(textLines(take()), expected);
}

// A cell filled again replaces the earlier one, in the table where it was filled only: the next
// table starts with no cells.
TEST_F(OutputTest, ACellFilledAgainReplacesTheEarlierOneOfItsTable) {
    const int kind = 0;
    BEGIN_TABLE(&kind);
    textCell("old", kTableText, 0, 0, 0);
    textCell("B", kTableText, 0, 1, 5);
    // A cell is identified by its row and column, so this one takes the place of "old", although
    // another cell was filled in between.
    textCell("new", kTableText, 0, 0, 0);
    END_TABLE();
    BEGIN_TABLE(&kind);
    // Column 0 of this row is left empty on purpose: a cell kept from the first table would show
    // up as "new" where five blanks are expected.
    textCell("C", kTableText, 0, 1, 5);
    textCell("C", kTableText, 1, 0, 0);
    END_TABLE();
    const std::vector<std::string> expected = {"new  B", "", "     C", "C", ""};
    EXPECT_EQ(textLines(take()), expected);
}

TEST_F(OutputTest, TableCellsPlacedAtZeroFollowTheirColumn) {
    // The missing-pattern table: every heading at position 0; the data rows place column 1 at 8.
    const int kind = 0;
    BEGIN_TABLE(&kind);
    textCell("Cases", kTableHeading, 0, 0, 0);
    textCell("Pattern", kTableHeading, 0, 1, 0);
    // Column 2 has no position in any row, so this heading follows "Pattern" after one blank.
    // "Pattern" takes position 8 from the data rows and ends at 14, and this text runs from 16 to
    // 26, which makes the line and its rule 27 wide.
    textCell("(X present)", kTableLastHeading, 0, 2, 0);
    integerCell(12, 5, 1, 0, 0);
    textCell("XX.", kTableText, 1, 1, 8);
    integerCell(3, 5, 2, 0, 0);
    textCell("X..", kTableText, 2, 1, 8);
    END_TABLE();
    const std::vector<std::string> expected = {
        "Cases   Pattern (X present)",
        std::string(27, '-'),  // as wide as the widest line
        "   12   XX.",
        "    3   X..",
        "",
    };
    EXPECT_EQ(textLines(take()), expected);
}

TEST_F(OutputTest, TableCellThatWouldOverlapMovesRight) {
    const int kind = 1;
    BEGIN_TABLE(&kind);
    textCell("123", kTableText, 0, 0, 10);
    textCell("A_VERY_LONG_NAME", kTableText, 0, 1, 12);
    END_TABLE();
    // "123" takes positions 10 to 12, so the name cannot start at 12: it starts after a blank.
    EXPECT_EQ(textLines(take()),
              (std::vector<std::string>{std::string(10, ' ') + "123 A_VERY_LONG_NAME", ""}));
}

TEST_F(OutputTest, TextCellReadsUpToWidthOrNul) {
    const int kind = 0;
    BEGIN_TABLE(&kind);
    // The width cuts the text: three of the eight characters are read, and the next cell still
    // starts at 5.
    textCell("ABCDEFGH", kTableText, 0, 0, 0, 3);
    const char terminated[] = {'X', 'Y', '\0', 'Z', 'Z'};
    // The width of 5 reaches beyond the NUL, so the cell has to stop at the NUL by itself and
    // leave out the two letters behind it. With the default width the text would be measured as 2
    // and this case would not be tested.
    textCell(terminated, kTableText, 0, 1, 5, 5);
    END_TABLE();
    EXPECT_EQ(textLines(take()), (std::vector<std::string>{"ABC  XY", ""}));
}

TEST_F(OutputTest, BeginTableClosesAnOpenTableAndItemsWaitForIt) {
    const int kind = 0, catalog = 6, title = 2;
    BEGIN_TABLE(&kind);
    textCell("first", kTableText, 0, 0, 0);
    // The message neither closes the table nor breaks into it: the next cell still joins the first
    // table. The message is held until the second BEGIN_TABLE closes that table, and so appears
    // after its closing blank line.
    PRTMSG_EX(&catalog, &title, nullptr, nullptr, nullptr, nullptr);  // while the table is open
    textCell("more", kTableText, 1, 0, 0);
    BEGIN_TABLE(&kind);
    textCell("second", kTableText, 0, 0, 0);
    END_TABLE();
    const std::vector<std::string> expected = {"first", "more", "", "Covariances", "second", ""};
    EXPECT_EQ(textLines(take()), expected);
}

TEST_F(OutputTest, EmptyAndClosedTablesAreAccepted) {
    END_TABLE();  // no table at all
    const int kind = 0;
    BEGIN_TABLE(&kind);
    END_TABLE();  // an empty table
    END_TABLE();  // closed twice
    // None of the three calls may write anything, not even the blank line that otherwise ends a
    // table.
    EXPECT_EQ(take(), "");
    BEGIN_TABLE(&kind);
    textCell("left open", kTableText, 0, 0, 0);
    end_output_batch();  // the end of a command prints a table left open
    EXPECT_EQ(take(), "left open\n\n");
}

TEST_F(OutputTest, JsonTableRows) {
    capture(true);
    const int kind = 0;
    BEGIN_TABLE(&kind);
    textCell("Cases", kTableHeading, 0, 0, 0);
    textCell("Pattern", kTableLastHeading, 0, 1, 0);
    integerCell(12, 5, 1, 0, 0);
    textCell("XX. ", kTableText, 1, 1, 8);
    doubleCell(kMissingCode, 12, -1, 2, 1, 26);  // column 0 of row 2 left empty
    // This cell lies in a third column, which the rows above do not use. The row must still have
    // three entries, with null both for column 0, which was not filled, and for the MissingCode in
    // column 1; the position in the row is what tells the columns apart.
    doubleCell(0.1, 12, 2, 2, 2, 45);
    END_TABLE();
    const auto lines = parseLines(take());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["type"].text(), "table");
    const JsonArray& rows = lines[0]["rows"].array();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0].text(), "Cases");
    EXPECT_EQ(rows[0][1].text(), "Pattern");
    EXPECT_EQ(rows[1][0].number(), 12);
    EXPECT_EQ(rows[1][1].text(), "XX.") << "padding blanks kept";
    ASSERT_EQ(rows[2].array().size(), 3u) << "a skipped column must stay in place";
    EXPECT_TRUE(rows[2][0].isNull());
    EXPECT_TRUE(rows[2][1].isNull());
    EXPECT_EQ(rows[2][2].number(), 0.1) << "printed decimals leaked into JSON";
}

// A heading row with a note after the last heading (three heading cells over two columns of
// data): JSON has one heading per column, the note joined to the last one; the text layout keeps
// the note where it was placed.
TEST_F(OutputTest, JsonTableHasOneHeadingPerColumn) {
    // The same table is built in both forms. capture starts each round with fresh settings and an
    // empty stream, so nothing from the JSON round reaches the text round.
    for (const bool json : {true, false}) {
        capture(json);
        const int kind = 0;
        BEGIN_TABLE(&kind);
        textCell("Cases", kTableHeading, 0, 0, 0);
        textCell("Pattern", kTableHeading, 0, 1, 8);
        textCell("(X = present)", kTableLastHeading, 0, 2, 16);
        integerCell(12, 5, 1, 0, 0);
        textCell("XX.", kTableText, 1, 1, 8);
        END_TABLE();
        const std::string out = take();
        if (json) {
            const auto lines = parseLines(out);
            ASSERT_EQ(lines.size(), 1u);
            const JsonArray& rows = lines[0]["rows"].array();
            ASSERT_EQ(rows.size(), 2u);
            // Without the joining, the heading row would have three entries against two in the
            // data row, and the headings could not be matched to the columns by position.
            ASSERT_EQ(rows[0].array().size(), rows[1].array().size()) << out;
            EXPECT_EQ(rows[0][1].text(), "Pattern (X = present)");
        } else {
            EXPECT_EQ(textLines(out)[0], "Cases   Pattern (X = present)");
        }
    }
}

// The outlier listing of HADI writes "Case" and "Label" as text and marks only "Distance" as
// the last heading: the whole row is the heading row to the Python and R forms.
TEST(TableShape, EveryCellOfAHeadingRowIsAHeading) {
    using orv::kernel::CellKind;
    using orv::kernel::TableCell;
    using orv::kernel::TableItem;
    // The two flags are kept apart: heading marks the cell itself as a heading, while ends marks
    // it as the last one of the heading row. Row and column count from 0.
    const auto text = [](int row, int column, const char* value, bool heading, bool ends) {
        TableCell cell;
        cell.row = row;
        cell.column = column;
        cell.kind = CellKind::Text;
        cell.text = value;
        cell.heading = heading;
        cell.endsHeading = ends;
        return cell;
    };
    TableItem table;
    // Row 0 has three heading texts over two columns of data, and just the last of them carries
    // the heading flags.
    table.cells = {text(0, 0, "Case", false, false), text(0, 1, "Label", false, false),
                   text(0, 2, "Distance", true, true), text(1, 0, "7", false, false),
                   text(1, 1, "27.1", false, false)};
    // The five cells become four, because "Distance" has no data column below it and is joined to
    // "Label" with a blank. "Case" and "Label" came in without the heading flag and must have it
    // in the result, while the data cells must not.
    const TableItem shaped = orv::kernel::headingsPerColumn(table);
    ASSERT_EQ(shaped.cells.size(), 4u);
    for (const TableCell& cell : shaped.cells) EXPECT_EQ(cell.heading, cell.row == 0) << cell.text;
    EXPECT_EQ(shaped.cells[1].text, "Label Distance");
}

TEST_F(OutputTest, PrintLevelNoneKeepsOnlyErrorsAndHostLines) {
    // SetUp has already put the defaults in place, so the level is changed here, after it. The
    // message below must then disappear, leaving two lines of the three that were sent.
    orv::kernel::settings().printLevel = 0;
    const int catalog = 6, title = 3, noCases = 1;
    PRTMSG_EX(&catalog, &title, nullptr, nullptr, nullptr, nullptr);
    PRTERR_EX(&catalog, &noCases, nullptr, nullptr, nullptr, nullptr);
    orv::kernel::printText("host line");
    const auto lines = textLines(take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u);
    EXPECT_EQ(lines[1], "host line");
}

TEST_F(OutputTest, MultiLineErrorIsIndented) {
    // An inserted text with a line break makes a two-line error.
    const int catalog = 6, number = 7;
    PRTERR_EX(&catalog, &number, nullptr, "BAD\nWORD", nullptr, nullptr);
    const auto lines = textLines(take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u);
    // The seven blanks are the length of "Error: ", so the second line starts under the first
    // letter of the error's text.
    EXPECT_EQ(lines[1].rfind("       WORD", 0), 0u) << lines[1];
}

TEST(Hollerith, LeftJustifiedBlankPaddedNotTerminated) {
    // Decimals of -1 ask for the shortest form that gives the value exactly, so 25.0 becomes "25"
    // and 1234567.0 keeps all its digits. A number too long for its field fills it with asterisks,
    // as 12345 does in a width of 3, rather than being cut to a wrong number.
    struct Case {
        const char* fault;
        double value;
        int width, decimals;
        std::string expected;
    } cases[] = {
        {"case number with a decimal point", 25.0, 12, -1, "25          "},
        {"shortest form not exact", 2.5, 6, -1, "2.5   "},
        {"decimals ignored", 3.14159, 8, 2, "3.14    "},
        {"large case number in exponent form", 1234567.0, 12, -1, "1234567     "},
        {"overrun of a narrow field", 12345.0, 3, -1, "***"},
        {"missing value not marked", kMissingCode, 4, -1, ".   "},
    };
    for (const Case& c : cases) {
        // Two extra characters behind the field act as a guard. A terminating NUL or any other
        // character written too far would change them, which the second check below detects.
        std::string buffer(c.width + 2, '#');
        HOLL_EX(&c.value, &c.width, &c.decimals, buffer.data());
        EXPECT_EQ(buffer.substr(0, c.width), c.expected) << c.fault;
        EXPECT_EQ(buffer.substr(c.width), "##") << c.fault << ": wrote past the field";
    }
}

TEST(Terminal, SettingOverridesTheQuery) {
    orv::kernel::settings().terminal = 1;
    EXPECT_EQ(INQTER_EX(), 1);
    orv::kernel::settings().terminal = 0;
    EXPECT_EQ(INQTER_EX(), 0);
    // With -1 the real terminal is asked, and the answer depends on where the tests run, so either
    // 0 or 1 is accepted.
    orv::kernel::settings().terminal = -1;
    const int asked = INQTER_EX();
    EXPECT_TRUE(asked == 0 || asked == 1);
    // This test does not use the fixture, so it has to put the settings back itself.
    orv::kernel::settings() = orv::kernel::Settings{};
}

TEST(Progress, ShownOnlyOnATerminalAfterADelayAndErasedAtTheEnd) {
    double now = 0.0;
    std::ostringstream err;
    // The clock is a function that reads now by reference, so the test moves time by assigning to
    // it and needs no real waiting. The flag says whether the stream counts as a terminal.
    orv::kernel::ProgressDisplay display(err, true, [&] { return now; });
    // The first update starts the delay at 0.0. At 0.2 the display must still be silent and at 0.7
    // it must be drawn, so the delay has to end between the two.
    display.update(1, 100);
    now = 0.2;
    display.update(10, 100);
    EXPECT_EQ(err.str(), "") << "a bar for work too short to notice";
    now = 0.7;
    display.update(50, 100);
    EXPECT_NE(err.str().find("50%"), std::string::npos) << err.str();
    EXPECT_TRUE(display.visible());
    // Reaching the total ends the bar: it is erased and the cursor goes back to the start of the
    // line, which is why the last character written is a carriage return.
    display.update(100, 100);
    EXPECT_FALSE(display.visible());
    const std::string shown = err.str();
    EXPECT_EQ(shown.back(), '\r') << "the bar was not erased";
    // A new piece of work starts its own delay.
    err.str("");
    // The new delay runs from 0.8, so just 0.2 has passed at 1.0. If it were still measured from
    // the first update at 0.0, the bar would appear here.
    now = 0.8;
    display.update(1, 10);
    now = 1.0;
    display.update(5, 10);
    EXPECT_EQ(err.str(), "");

    std::ostringstream notTerminal;
    orv::kernel::ProgressDisplay quiet(notTerminal, false, [&] { return now; });
    quiet.update(1, 100);
    // The time is far beyond any delay used above, so the silence can come from nothing but the
    // terminal flag.
    now = 5.0;
    quiet.update(50, 100);
    EXPECT_EQ(notTerminal.str(), "") << "a bar on a file or pipe";
}

// The percentages a display showed, in order, read from what it wrote.
std::vector<int> shownPercentages(const std::string& written) {
    std::vector<int> shown;
    // The percentage follows the bar's closing bracket and a blank. atoi skips further blanks in
    // front of the number and stops at the percent sign, so "]  50%" gives 50.
    for (std::size_t at = written.find("] "); at != std::string::npos;
         at = written.find("] ", at + 1))
        shown.push_back(std::atoi(written.c_str() + at + 2));
    return shown;
}

// A command that reads its by-group and then computes on it shows one bar: the reading fills
// the first tenth, the computation the rest, and the bar never goes back (it used to start
// again at the computation, after a full bar for the reading).
TEST(Progress, OneBarPerByGroupThatNeverGoesBack) {
    double now = 0.0;
    std::ostringstream err;
    orv::kernel::ProgressDisplay display(err, true, [&] { return now; });
    // The 101 updates move the clock by about one second in all, more than the delay, so the bar
    // is already on the screen before the reading ends. The last update reaches the full 1000,
    // which completes this phase but must not end the bar.
    for (long c = 0; c <= 1000; c += 10) {
        now += 0.01;
        display.update(c, 1000, kProgressReading);
    }
    EXPECT_EQ(display.reached(), 10) << "the reading did not fill its tenth";
    EXPECT_TRUE(display.visible()) << "the end of the reading ended the bar";
    // The computation goes on from 10 percent. The last pair completes it and erases the bar; the
    // one before it stands at about 10 + 90 * 44 / 45 = 98, so the final percentage drawn need not
    // be 100 and the check below asks for at least 97.
    for (long pair = 1; pair <= 45; ++pair) {
        now += 0.1;
        display.update(pair, 45, kProgressComputation);
    }
    EXPECT_FALSE(display.visible()) << "the bar was not erased at the end";
    const std::vector<int> shown = shownPercentages(err.str());
    // This has to stop the test when nothing was drawn, because front() and back() on an empty
    // vector are undefined. The order check allows the same percentage to be drawn twice.
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << err.str();
    EXPECT_LE(shown.front(), 10);
    EXPECT_GE(shown.back(), 97);
    // A new by-group starts a bar of its own, after the delay again.
    display.beginTask();
    err.str("");
    display.update(1, 10, kProgressComputation);
    now += 0.2;
    display.update(5, 10, kProgressComputation);
    EXPECT_EQ(err.str(), "") << "the new by-group's bar skipped the delay";
    // No reading came first in this task, so the computation has the whole bar: 5 of 10 gives 50,
    // not 10 + 45 = 55. The progress is tracked even while the delay keeps the bar hidden.
    EXPECT_EQ(display.reached(), 50);
}

TEST(Progress, EraseRemovesAVisibleBar) {
    double now = 0.0;
    std::ostringstream err;
    orv::kernel::ProgressDisplay display(err, true, [&] { return now; });
    display.update(0, 10);
    now = 1.0;
    display.update(3, 10);
    ASSERT_TRUE(display.visible());
    // The stream just grows, so erasing shows as more characters written, not fewer. The size is
    // taken before and after to tell a real erase from a call that does nothing.
    const std::size_t before = err.str().size();
    display.erase();
    EXPECT_FALSE(display.visible());
    EXPECT_GT(err.str().size(), before);
    const std::size_t erased = err.str().size();
    display.erase();  // nothing left to erase: nothing written
    EXPECT_EQ(err.str().size(), erased);
}

// Long lines wrap at blanks within the width (characters of UTF-8, not bytes), the further
// lines indented; what fits, a width of 0 and a word longer than the room stay as they are.
TEST(WrappedLines, BreakAtTheLastBlankThatFits) {
    // The indent counts towards the width. In the third row "one two three" fills the 13 places
    // exactly and is kept whole. In the fourth the first piece has 8 characters but 15 bytes, so
    // counting bytes would break it too early. In the last row the whole run of four blanks at the
    // break is dropped, so neither line keeps any of it.
    struct Case {
        const char* fault;
        std::string line;
        int width, indent;
        std::vector<std::string> lines;
    } cases[] = {
        {"a line that fits was changed",
         "Data file a.csv is open.",
         24,
         2,
         {"Data file a.csv is open."}},
        {"no width: the line was changed",
         std::string(300, 'x') + " y",
         0,
         2,
         {std::string(300, 'x') + " y"}},
        {"not broken at the last blank that fits",
         "one two three four five",
         13,
         2,
         {"one two three", "  four five"}},
        {"bytes counted instead of characters",
         "\u00e9\u00e9\u00e9 \u2192 \u00e9\u00e9 x",
         8,
         1,
         {"\u00e9\u00e9\u00e9 \u2192 \u00e9\u00e9", " x"}},
        {"a word longer than the room cut or lost",
         "see /a/very/long/path/name.csv now",
         10,
         2,
         {"see", "  /a/very/long/path/name.csv", "  now"}},
        {"leading blanks taken for a break",
         "    indented text that wraps",
         18,
         6,
         {"    indented text", "      that wraps"}},
        {"blanks kept at the end of a line", "aaa    bbb ccc", 8, 0, {"aaa", "bbb ccc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orv::kernel::wrappedLines(c.line, c.width, c.indent), c.lines) << c.fault;
    }
}

}  // namespace
