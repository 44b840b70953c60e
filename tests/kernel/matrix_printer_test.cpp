// The matrix printer: shown rows, columns and elements of each layout, the text layout
// (label column of the name width, columns of the field width plus one blank, panels that fit
// the line width), the MissingCode, decimals -1, and numbers fitted into their field.
#include "kernel/output/matrix_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/output/number_format.h"
#include "kernel/output/output.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::buildMatrix;
using orv::kernel::kMissingCode;
using orv::kernel::MatrixItem;
using orv::kernel::MatrixRequest;
using orv::kernel::matrixTextLines;

// Width of a name slot, passed to PRTMTX as the name width. It is also the width of the label
// column, so expected lines start with 12 characters of label or blanks.
constexpr int kWidth = 12;

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// A name buffer of 12-character blank-padded slots.
std::string nameBuffer(const std::vector<std::string>& names) {
    // Slot k starts at byte (k - 1) * 12. A name may have at most 12 characters, because the
    // unsigned subtraction would wrap for a longer one.
    std::string buffer;
    for (const std::string& name : names) buffer += name + blanks(kWidth - name.size());
    return buffer;
}

// Packed matrix of order n with element (i, j) = 10 i + j, so every element names its place.
std::vector<double> placedPacked(int n) {
    // Just the elements with j <= i are stored, so order 3 holds six values: 11, 21, 22, 31, 32
    // and 33. Placing them through packedIndex keeps the tests independent of the storage order.
    std::vector<double> values(packedSize(n));
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) values[packedIndex(i, j)] = 10.0 * i + j;
    return values;
}

// The newline that ends the text adds no line of its own, but the blank line that closes each
// panel does appear, as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs PRTMTX through the C entry point with text output and returns what it printed.
std::string printMatrix(int rows, const std::vector<int>& rowList, const std::string& rowNames,
                        int columns, const std::vector<int>& columnList,
                        const std::string& columnNames, const std::vector<double>& values, int step,
                        int order, int fieldWidth, int decimals, int lineWidth, int layout) {
    std::ostringstream out;
    // Starts from default settings so that earlier tests have no influence. A description given
    // with DESCMTX_EX just before is not undone by this, and the tests of descriptions depend on
    // that.
    orv::kernel::settings() = orv::kernel::Settings{};
    orv::kernel::setOutputStream(&out);
    const int one = 1, two = 2, width = kWidth;
    const float unit = 1.0f;
    // Every scalar goes by address, so even the constants need variables. The column names are
    // passed for both column name arguments.
    PRTMTX(&rows, &one, rowList.data(), rowNames.data(), &one, &columns, &one, columnList.data(),
           columnNames.data(), &one, columnNames.data(), nullptr, &unit, values.data(), &two, &unit,
           &step, &order, &width, &fieldWidth, &decimals, &lineWidth, &layout);
    // The stream is local to this function, so the kernel must let go of it before the return.
    orv::kernel::setOutputStream(nullptr);
    return out.str();
}

TEST(MatrixPrinter, LowerTriangleLayoutWithMissingValue) {
    const std::string names = nameBuffer({"A", "B", "C"});
    std::vector<double> values(6);
    values[packedIndex(1, 1)] = 1.0;
    values[packedIndex(2, 1)] = 0.5;
    values[packedIndex(2, 2)] = 1.0;
    values[packedIndex(3, 1)] = -0.25;
    // A missing element inside the triangle prints as a dot at the right edge of its field, unlike
    // the elements above the diagonal, which are not printed at all.
    values[packedIndex(3, 2)] = kMissingCode;
    values[packedIndex(3, 3)] = 1.0;
    // Field width 8, 2 decimals: label column 12 wide, every column 8 + 1 wide.
    const std::string printed = printMatrix(3, {1, 2, 3}, names, 3, {1, 2, 3}, names, values, 1, 3,
                                            8, 2, 80, kMatrixLowerTriangle);
    // Each column is right-aligned in one blank plus 8 characters, so a one-letter heading follows
    // 8 blanks and 1.00 follows 5. The empty line at the end closes the panel.
    const std::string expected = blanks(12) + blanks(8) + "A" + blanks(8) + "B" + blanks(8) +
                                 "C\n" + "A" + blanks(11) + "     1.00\n" + "B" + blanks(11) +
                                 "     0.50     1.00\n" + "C" + blanks(11) +
                                 "    -0.25        .     1.00\n\n";
    EXPECT_EQ(printed, expected);
}

TEST(MatrixPrinter, PanelsFitTheLineWidth) {
    // Five columns of 6 + 1 characters after a 12-character label column.
    struct Case {
        const char* fault;
        int lineWidth;
        // Columns per panel are (line width - 12) / 7, rounded down, but at least one. Width 26
        // leaves room for 2, so five columns need 3 panels; 33 leaves exactly 21 characters for 3
        // columns and gives 2 panels. Width 5 leaves no room, and each column gets a panel of its
        // own.
        int panels;
    } cases[] = {
        {"everything on one line although it does not fit", 26, 3},
        {"a panel one column short of the room it has", 33, 2},
        {"splitting a matrix that fits", 80, 1},
        {"no column at all when the labels fill the line", 5, 5},
    };
    const std::string names = nameBuffer({"V1", "V2", "V3", "V4", "V5"});
    const std::vector<double> values = placedPacked(5);
    for (const Case& c : cases) {
        const auto lines = splitLines(printMatrix(5, {1, 2, 3, 4, 5}, names, 5, {1, 2, 3, 4, 5},
                                                  names, values, 1, 5, 6, 1, c.lineWidth,
                                                  kMatrixLowerTriangle));
        int headings = 0;
        for (const std::string& line : lines) {
            // A heading starts with the blank label column, whereas a row starts with its name and
            // the closing line is empty, so 12 leading blanks count the panels.
            if (line.rfind(blanks(12), 0) == 0) ++headings;
            // 19 is the label column plus one column of 7. Below that even a single column cannot
            // fit, so the length is not checked.
            if (c.lineWidth >= 19) {
                EXPECT_LE(line.size(), static_cast<std::size_t>(c.lineWidth)) << c.fault;
            }
        }
        EXPECT_EQ(headings, c.panels) << c.fault;
    }
}

TEST(MatrixPrinter, TrianglePanelShowsOnlyRowsReachingItsColumns) {
    const std::string names = nameBuffer({"V1", "V2", "V3", "V4", "V5"});
    // Line width 26 holds two columns of 7 after the labels, so the panels are V1 V2, V3 V4 and
    // V5. A row that ends before the first column of a panel is left out of it, and the last panel
    // keeps just row V5.
    const auto lines = splitLines(printMatrix(5, {1, 2, 3, 4, 5}, names, 5, {1, 2, 3, 4, 5}, names,
                                              placedPacked(5), 1, 5, 6, 1, 26,
                                              kMatrixLowerTriangle));
    // Panel 2 holds columns V3, V4: rows V3 to V5; row V4 shows (4,3) and (4,4).
    const std::vector<std::string> expected = {
        blanks(12) + "     V1     V2",
        "V1          " + std::string("   11.0"),
        "V2          " + std::string("   21.0   22.0"),
        "V3          " + std::string("   31.0   32.0"),
        "V4          " + std::string("   41.0   42.0"),
        "V5          " + std::string("   51.0   52.0"),
        "",
        blanks(12) + "     V3     V4",
        "V3          " + std::string("   33.0"),
        "V4          " + std::string("   43.0   44.0"),
        "V5          " + std::string("   53.0   54.0"),
        "",
        blanks(12) + "     V5",
        "V5          " + std::string("   55.0"),
        "",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MatrixPrinter, RectangularSectionPicksPositiveEntries) {
    struct Case {
        const char* fault;
        // Positive entries select a variable for that side; negative ones hold its number but must
        // be skipped.
        std::vector<int> rowList, columnList;
        std::vector<std::string> rows, columns;
        // One inner vector for each shown row. The matrix is symmetric and stored as a lower
        // triangle, so an element above the diagonal is read from its mirror place: row A, column
        // C is (1, 3), fetched as (3, 1) = 31.
        std::vector<std::vector<double>> values;
    } cases[] = {
        {"negative row or column entries shown (A B * C D)",
         {1, 2, -3, -4},
         {-1, -2, 3, 4},
         {"A", "B"},
         {"C", "D"},
         {{31, 41}, {32, 42}}},
        {"an element above the diagonal read past the triangle (A B C * B D)",
         {1, 2, 3, -4},
         {-1, 2, -3, 4},
         {"A", "B", "C"},
         {"B", "D"},
         {{21, 41}, {22, 42}, {32, 43}}},
    };
    const std::string names = nameBuffer({"A", "B", "C", "D"});
    const std::vector<double> values = placedPacked(4);
    for (const Case& c : cases) {
        // The request just points at lists, names and values that live outside it, so these must
        // exist until buildMatrix returns. Field width and decimals keep their defaults, since the
        // item is checked before it becomes text.
        MatrixRequest r;
        r.rows = r.columns = r.order = 4;
        r.rowList = c.rowList.data();
        r.columnList = c.columnList.data();
        r.rowNames = r.columnNames = names.data();
        r.values = values.data();
        r.layout = kMatrixRectangular;
        const MatrixItem m = buildMatrix(r);
        EXPECT_EQ(m.rowLabels, c.rows) << c.fault;
        EXPECT_EQ(m.columnLabels, c.columns) << c.fault;
        EXPECT_EQ(m.values, c.values) << c.fault;
    }
}

TEST(MatrixPrinter, ElementBeyondTheOrderIsMissingNotReadPastTheBuffer) {
    const std::string names = nameBuffer({"A", "B", "C", "D"});
    // Six packed values, while the lists below ask for four rows and columns.
    const std::vector<double> values = placedPacked(3);  // order 3: no row or column 4
    const std::vector<int> lists = {1, 2, 3, 4};
    MatrixRequest r;
    r.rows = r.columns = 4;
    r.order = 3;
    r.rowList = r.columnList = lists.data();
    r.rowNames = r.columnNames = names.data();
    r.values = values.data();
    r.layout = kMatrixRectangular;
    const MatrixItem m = buildMatrix(r);
    ASSERT_EQ(m.values.size(), 4u);
    // The first three come from (1, 1), (2, 1) and (3, 1). The fourth would be (4, 1), which lies
    // outside order 3, so the missing code takes its place; for row 4 that holds for every column.
    EXPECT_EQ(m.values[0], (std::vector<double>{11, 21, 31, kMissingCode}));
    EXPECT_EQ(m.values[3], std::vector<double>(4, kMissingCode));
}

TEST(MatrixPrinter, OneRowMeansTableWithStepAndBlankLabel) {
    // Means on the diagonal of a 3 x 3 array: step n + 1 = 4 picks elements 0, 4 and 8.
    const std::vector<double> values = {1.5, -9, -9, -9, 2.25, -9, -9, -9, kMissingCode};
    const std::string names = nameBuffer({"X", "Y", "Z"});
    // The row still has a name slot, but a blank one, so its values line up under the headings
    // after 12 blanks.
    const std::string blankRow = blanks(kWidth);
    const std::string printed = printMatrix(1, {1}, blankRow, 3, {1, 2, 3}, names, values, 4, 1, 8,
                                            2, 80, kMatrixOneRow);
    const std::string expected = blanks(12) + blanks(8) + "X" + blanks(8) + "Y" + blanks(8) +
                                 "Z\n" + blanks(12) + "     1.50     2.25        .\n\n";
    EXPECT_EQ(printed, expected);
}

TEST(MatrixPrinter, DecimalsMinusOnePrintsWholeCounts) {
    const std::string names = nameBuffer({"A", "B"});
    const std::vector<double> counts = {25, 24, 30};
    // With decimals -1 a count is printed without a decimal point, right-aligned in the same 8 + 1
    // characters as other numbers.
    const auto lines = splitLines(printMatrix(2, {1, 2}, names, 2, {1, 2}, names, counts, 1, 2, 8,
                                              -1, 80, kMatrixLowerTriangle));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "A" + blanks(11) + blanks(7) + "25");
    EXPECT_EQ(lines[2], "B" + blanks(11) + blanks(7) + "24" + blanks(7) + "30");
}

TEST(MatrixPrinter, WideValueKeepsTheColumnsAligned) {
    const std::string names = nameBuffer({"A", "B"});
    // 123456789 has nine digits and does not fit into 8 characters even without decimals. The
    // exponent form 1.23e+08 takes exactly 8, so the columns after it stay in place.
    const std::vector<double> values = {123456789.0, 1.0, 2.0};
    const auto lines = splitLines(printMatrix(2, {1, 2}, names, 2, {1, 2}, names, values, 1, 2, 8,
                                              2, 80, kMatrixLowerTriangle));
    // Stops here if lines are lacking, because the checks below index up to lines[2].
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 12u + 9u);
    EXPECT_EQ(lines[2].size(), 12u + 9u + 9u);
    EXPECT_NE(lines[1].find("1.23e+08"), std::string::npos) << lines[1];
}

TEST(MatrixPrinter, LabelsComeFromTheSlotOfTheListEntry) {
    struct Case {
        const char* fault;
        // The number counts slots from 1 and its sign is ignored: 2 and -2 both give the second
        // slot. Entry 0 and entries beyond kMaxDataColumns have no slot and give an empty name.
        int entry;
        std::string expected;
    } cases[] = {
        {"slot counted from 0", 2, "SECOND"},
        {"sign of a negative entry kept as a slot offset", -2, "SECOND"},
        {"bytes after a terminating NUL shown", 3, "AB"},
        {"slot 0 read before the buffer", 0, ""},
        {"a variable past the 256th column of a saved file left unnamed", 300, "V300"},
        {"the last column of the widest file left unnamed", orv::kernel::kMaxDataColumns, "LAST"},
        {"a slot beyond the widest file read past the buffer", orv::kernel::kMaxDataColumns + 1,
         ""},
    };
    // As wide as the case buffers: every column a file may have.
    std::vector<std::string> names(orv::kernel::kMaxDataColumns);
    names[0] = "FIRST";
    names[1] = "SECOND";
    names[2] = "AB";
    names[299] = "V300";
    names.back() = "LAST";
    std::string buffer = nameBuffer(names);
    // The third slot starts at byte 24, so this puts a NUL right after "AB" and the next line a Q
    // behind it. The name must end at the NUL, not merely lose its trailing blanks.
    buffer[2 * kWidth + 2] = '\0';
    buffer[2 * kWidth + 3] = 'Q';
    for (const Case& c : cases)
        EXPECT_EQ(orv::kernel::nameSlot(buffer.data(), c.entry, kWidth), c.expected) << c.fault;
}

// One number formatted into a field of `width` with `decimals`, and the text it must give.
struct FormatCase {
    // The defect that a mismatch would point to, used as the failure message.
    const char* fault;
    double value;
    int width, decimals;
    // Without padding: the formatters return the bare number, so 3.14 in a width of 8 is expected
    // as four characters.
    std::string expected;
};

TEST(MatrixPrinter, NumbersFitTheirField) {
    // Decimals are given up before the exponent form is tried: 12345.678 in width 6 is too long as
    // 12345.68 and as 12345.7, and fits as 12346. If no form fits, as with 123456789 in width 3,
    // the field is filled with stars.
    const FormatCase cases[] = {
        {"decimals ignored", 3.14159, 8, 2, "3.14"},
        {"negative zero printed with a sign", -0.0, 8, 2, "0.00"},
        {"too wide for its decimals", 12345.678, 6, 2, "12346"},
        {"too wide for any fixed form", 123456789.0, 8, 2, "1.23e+08"},
        {"nothing fits: field overrun", 123456789.0, 3, 2, "***"},
        {"missing value not shown as a dot", kMissingCode, 8, 2, "."},
        {"whole count printed with a point", 25.0, 8, -1, "25"},
        {"shortest form loses digits", 0.1, 8, -1, "0.1"},
        {"whole number in exponent form", 100000.0, 12, -1, "100000"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(orv::kernel::formatInWidth(c.value, c.width, c.decimals), c.expected) << c.fault;
}

// A value in data units of a tiny scale (below 2^-256) shows its magnitude in the same room;
// every value whose fixed form shows a nonzero digit, and the rounding residue of ordinary data,
// read as before.
TEST(MatrixPrinter, TinyValuesInDataUnitsShowTheirMagnitude) {
    // The exponent form uses as many digits as the field allows, up to the decimals asked for:
    // 2.000e-171 fills 10 characters, and the minus sign costs the negative value one digit. The
    // bound itself is excluded, so 2^-257 shows as 4.3181e-78 while 2^-256 stays 0.0000. With
    // width 0 the room is that of the zeros: 0.0000 and 3e-200 both take 6 characters.
    const FormatCase cases[] = {
        {"a tiny mean printed as zero", 2e-171, 10, 4, "2.000e-171"},
        {"a tiny negative mean printed as a signed zero", -2e-171, 10, 4, "-2.00e-171"},
        {"the residue of a mean of standardised data shown in exponent form",
         -5.551115123125783e-17, 10, 4, "-0.0000"},
        {"a value of ordinary scale below the decimals shown in exponent form", 0.00004, 10, 4,
         "0.0000"},
        {"just below the tiny bound printed as zero", 0x1p-257, 10, 4, "4.3181e-78"},
        {"just at the tiny bound shown in exponent form", 0x1p-256, 10, 4, "0.0000"},
        {"a narrow field overrun", 1e-90, 5, 4, "1e-90"},
        {"no field: more room than the zeros took", 3e-200, 0, 4, "3e-200"},
        {"the smallest subnormal lost", 4.9406564584124654e-324, 10, 4, "4.941e-324"},
        {"no decimals: a fraction shown in exponent form", 0.3, 6, 0, "0"},
        {"no decimals: a tiny value printed as zero", 3e-100, 6, 0, "3e-100"},
        {"zero shown in exponent form", 0.0, 10, 4, "0.0000"},
        {"missing value not a dot", kMissingCode, 10, 4, "."},
        {"rounded up to the last decimal changed", 0.00005, 10, 4, "0.0001"},
        {"an ordinary value changed", 3.14159, 8, 2, "3.14"},
        {"a wide value changed", 123456789.0, 8, 2, "1.23e+08"},
        {"shortest form changed", 1e-300, 12, -1, "1e-300"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(orv::kernel::formatMagnitude(c.value, c.width, c.decimals), c.expected)
            << c.fault;
    // Every value that shows a nonzero digit today, over the whole range: unchanged.
    for (int e = -320; e <= 308; ++e)
        for (double m : {1.0, 4.9999, 5.0, -7.25}) {
            // Runs from subnormal values at e = -320 up to the top of the range, where at e = 308
            // all multipliers but 1.0 overflow to infinity.
            const double value = m * std::pow(10.0, e);
            for (int decimals : {0, 2, 4, 7})
                for (int width : {0, 6, 10}) {
                    const std::string today = orv::kernel::formatInWidth(value, width, decimals);
                    // Text without a digit from 1 to 9 is skipped, since zeros are exactly what
                    // formatMagnitude may replace.
                    if (today.find_first_of("123456789") == std::string::npos) continue;
                    EXPECT_EQ(orv::kernel::formatMagnitude(value, width, decimals), today)
                        << value << " in " << width << " with " << decimals;
                }
        }
}

// Means, sums of squares and covariances show the magnitude of tiny values; a correlation of
// 1e-90 is zero at the decimals shown and stays so, as do distances (QSK and BC among them are
// one minus a coefficient).
TEST(MatrixPrinter, OnlyStatisticsInDataUnitsShowTinyMagnitudes) {
    const std::vector<int> list = {1, 2};
    const std::string names = nameBuffer({"A", "B"});
    // Elements (1, 1), (2, 1) and (2, 2): two tiny values that would both print as 0.0000, and an
    // ordinary one that must print as 2.5000 whatever the statistic.
    const std::vector<double> values = {3e-171, 1e-90, 2.5};
    const struct {
        int statistic;
        bool magnitude;
    } cases[] = {
        {kStatisticMeans, true},     {kStatisticSscp, true},         {kStatisticCovariance, true},
        {kStatisticDistance, false}, {kStatisticCorrelation, false}, {kStatisticSimilarity, false},
        {kStatisticNone, false},
    };
    for (const auto& c : cases) {
        const int count = 30;
        // Repeated in each round, because a description is used up by the next matrix printed.
        DESCMTX_EX(&c.statistic, &count);
        const std::string printed = printMatrix(2, list, names, 2, list, names, values, 1, 2, 10, 4,
                                                80, kMatrixLowerTriangle);
        SCOPED_TRACE("statistic " + std::to_string(c.statistic) + "\n" + printed);
        EXPECT_EQ(printed.find("3.000e-171") != std::string::npos, c.magnitude);
        EXPECT_EQ(printed.find("1.0000e-90") != std::string::npos, c.magnitude);
        // The zeros must appear exactly when the magnitudes do not. The search cannot be misled by
        // 1.0000e-90, which has a 1 before its decimal point.
        EXPECT_EQ(printed.find("0.0000") != std::string::npos, !c.magnitude);
        EXPECT_NE(printed.find("2.5000"), std::string::npos);
    }
}

// A probability too small for its decimals is shown as a bound, never as a rounded zero.
TEST(MatrixPrinter, SmallProbabilitiesPrintAsABound) {
    // The bound is one unit in the last decimal, and the value itself is compared, not its rounded
    // text: 0.0000999 would round to 0.0001 but still prints as <.0001. With no decimals there is
    // no bound, and 0.2 becomes 0. In width 5 the six characters of <.0001 do not fit, so the
    // number is printed with fewer decimals as 0.000.
    const FormatCase cases[] = {
        {"a tiny probability rounded to zero", 1e-20, 10, 4, "<.0001"},
        {"zero claimed as certain", 0.0, 10, 4, "<.0001"},
        {"just below the bound rounded up", 0.0000999, 10, 4, "<.0001"},
        {"the bound itself is shown as a number", 0.0001, 10, 4, "0.0001"},
        {"an ordinary probability changed", 0.0512, 10, 4, "0.0512"},
        {"the bound ignores the decimals", 0.004, 10, 2, "<.01"},
        {"two decimals: 0.01 shown as a number", 0.01, 10, 2, "0.01"},
        {"no decimals: nothing smaller to show", 0.2, 10, 0, "0"},
        {"missing value not a dot", kMissingCode, 10, 4, "."},
        {"bound wider than a narrow field", 1e-9, 5, 4, "0.000"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(orv::kernel::formatProbability(c.value, c.width, c.decimals), c.expected)
            << c.fault;
}

// Only a matrix described as probabilities gets the bound; the description is used once.
TEST(MatrixPrinter, DescriptionAppliesToTheNextMatrixOnly) {
    const std::vector<int> list = {1, 2};
    const std::string names = nameBuffer({"A", "B"});
    // All three values lie below 0.0001, so a description that works leaves no 0.0000 anywhere in
    // the first printout.
    const std::vector<double> values = {0.0, 0.00001, 0.0};
    const int probability = kStatisticProbability, count = 30;
    DESCMTX_EX(&probability, &count);
    const std::string first = printMatrix(2, list, names, 2, list, names, values, 1, 2, 10, 4, 80,
                                          kMatrixLowerTriangle);
    EXPECT_NE(first.find("<.0001"), std::string::npos) << first;
    EXPECT_EQ(first.find("0.0000"), std::string::npos) << first;
    // The same call with the same values but no new description, so any difference from the first
    // printout comes from the description alone.
    const std::string second = printMatrix(2, list, names, 2, list, names, values, 1, 2, 10, 4, 80,
                                           kMatrixLowerTriangle);
    EXPECT_EQ(second.find("<.0001"), std::string::npos) << "the description was used twice";
}

}  // namespace
