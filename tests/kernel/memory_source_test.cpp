// Columns from memory as the data file: values as the module reads them (NaN missing, strided
// columns), refusals that keep the open file, a data state detached and attached unchanged,
// and the collecting renderer.
#include "kernel/data/memory_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/output/output.h"
#include "kernel/output/output_items.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// The entry points take their arguments by address, so the tests hand over a pointer to a copy of
// this number.
constexpr int kFile = 1;
// NaN never compares equal, not even to itself, so the expected rows below hold kMissingCode where
// the input holds kNaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Settings, output stream, open data file and pending error outlive a single test, so the fixture
// resets them around each one and the tests can run in any order. Output goes into out_, where the
// tests look for the text of an error.
class MemorySourceTest : public testing::Test {
protected:
    void SetUp() override {
        settings() = Settings{};
        setOutputStream(&out_);
        closeDataFile();
        // Cleared last, so that an error a test finds pending arose in that test and not in an
        // earlier one or in the steps above.
        clearPendingError();
    }
    void TearDown() override {
        closeDataFile();
        // The kernel holds a plain pointer to out_, which dies with the fixture right after this.
        // The pointer must be withdrawn first.
        setOutputStream(nullptr);
    }

    // The column borrows the storage of values, so the vector must outlive the column's use; a
    // temporary passed here would leave a dangling pointer. The stride counts doubles, not bytes,
    // and the length is not recorded: the case count given to useMemoryColumns decides how far the
    // column is read.
    static MemoryColumn numeric(std::string header, const std::vector<double>& values,
                                std::size_t stride = 1) {
        MemoryColumn column;
        column.header = std::move(header);
        column.numbers = values.data();
        column.stride = stride;
        return column;
    }
    // Columns A, B and C of a row-major block of three values a row.
    static std::vector<MemoryColumn> rowsOfThree(const std::vector<double>& block) {
        std::vector<MemoryColumn> columns(3);
        for (std::size_t k = 0; k < 3; ++k) {
            columns[k].header = std::string(1, static_cast<char>('a' + k));
            columns[k].numbers = block.data() + k;
            columns[k].stride = 3;
        }
        return columns;
    }
    // Unlike a numeric column, this one owns its values. Their number is therefore known and can
    // disagree with the case count, which ATextColumnOfTheWrongLengthIsRefused relies on.
    static MemoryColumn text(std::string header, std::vector<std::string> values) {
        MemoryColumn column;
        column.header = std::move(header);
        column.isString = true;
        column.texts = std::move(values);
        return column;
    }

    // Every case of the current group as the module reads it: numeric values and text slots.
    static std::vector<std::vector<double>> readRows(std::vector<std::string>* texts = nullptr) {
        std::vector<std::vector<double>> rows;
        const int n = variableCount();
        std::vector<double> row(static_cast<std::size_t>(n));
        // Each variable has a slot of kNameWidth characters, numeric ones included, so the text of
        // variable v (from 1) starts at (v - 1) * kNameWidth.
        std::vector<char> caseText(static_cast<std::size_t>(n * kNameWidth));
        const int file = kFile;
        // Enters a BY group before the first read. One call of readRows covers one group; without
        // BY variables that is the whole file.
        GETBY_EX(&file);
        // End of file is asked after the read, so a read that only meets the end adds no row.
        while (RORVC_EX(caseText.data(), row.data(), &file) == 1 && INQEOF_EX(&file) == 0) {
            rows.push_back(row);
            // The buffer has no terminator and is reused for the next case, so its full width is
            // copied, blanks included.
            if (texts) texts->push_back(std::string(caseText.data(), caseText.size()));
        }
        return rows;
    }

    std::ostringstream out_;
};

TEST_F(MemorySourceTest, ValuesReachTheModuleWithNaNMissingAndStridedColumns) {
    // Column B is every second value of an interleaved block, as a row-major array's column.
    const std::vector<double> a = {1.5, kNaN, -0.0, 4.0};
    // The 99s are filler between the values. With stride 2 the cases come from elements 0, 2, 4
    // and 6, and a 99 in the result would mean the stride was ignored.
    const std::vector<double> interleaved = {10, 99, 20, 99, kNaN, 99, 40, 99};
    std::vector<MemoryColumn> columns = {numeric("a", a), numeric("Beta_2", interleaved, 2),
                                         text("g", {"x", "", "y", "x"})};
    ASSERT_TRUE(useMemoryColumns(columns, 4, "<test>"));
    EXPECT_EQ(variableCount(), 3);
    EXPECT_EQ(variableName(2), "BETA_2");
    EXPECT_TRUE(isStringVariable(3));
    // The numeric slot of the string variable holds the missing code in each case, whether or not
    // there is a text. The comparison treats -0.0 and 0.0 as equal, so the sign of the zero is not
    // checked.
    const std::vector<std::vector<double>> expected = {{1.5, 10, kMissingCode},
                                                       {kMissingCode, 20, kMissingCode},
                                                       {-0.0, kMissingCode, kMissingCode},
                                                       {4.0, 40, kMissingCode}};
    std::vector<std::string> texts;
    EXPECT_EQ(readRows(&texts), expected);
    EXPECT_EQ(texts[0].substr(2 * kNameWidth, 1), "x");
    // An empty text arrives as a slot full of blanks, not as a shorter string.
    EXPECT_EQ(texts[1].substr(2 * kNameWidth), std::string(kNameWidth, ' '));
    EXPECT_EQ(dataFilePath(), "") << "no path: SAVE and plots never take it for a file";
    EXPECT_EQ(dataTableLabel(), "<test>");
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> headers;
    std::vector<double> values;  // one value per column, one case
    int error;
    // Only a pointer: the text must outlive the table. Literals do, and a built string needs a
    // variable of its own.
    const char* where;  // a piece of the error's text
};

TEST_F(MemorySourceTest, RefusedColumnsLeaveTheOpenDataOpen) {
    // Kept in a named variable because the table stores its c_str(). The column named is the first
    // one past the limit.
    const std::string beyondLimit =
        std::string("<new>:1:").append(std::to_string(kMaxFileColumns + 1));
    const std::vector<RefusalCase> cases = {
        {"an infinite value",
         {"a", "b"},
         {1.0, std::numeric_limits<double>::infinity()},
         kErrInfiniteValue,
         "<new>, case 1, column B"},
        {"the missing-value code", {"a"}, {kMissingCode}, kErrReservedValue, "column A"},
        {"more columns than a file may have", std::vector<std::string>(kMaxFileColumns + 1, "c"),
         std::vector<double>(kMaxFileColumns + 1, 1.0), kErrTooManyVariables, beyondLimit.c_str()},
        {"no columns", {}, {}, kErrDataFileEmpty, "<new>"},
    };
    const std::vector<double> kept = {7, 8};
    for (const RefusalCase& c : cases) {
        // Opened afresh in each round, so that a refusal in one round cannot hide behind the state
        // left by another.
        std::vector<MemoryColumn> open = {numeric("kept", kept)};
        ASSERT_TRUE(useMemoryColumns(open, 2, "<open>"));
        std::vector<std::vector<double>> values(c.values.size());
        std::vector<MemoryColumn> columns;
        for (std::size_t k = 0; k < c.headers.size(); ++k) {
            // The value lives in values until after the call, since the column only points at it.
            values[k] = {c.values[k]};
            columns.push_back(numeric(c.headers[k], values[k]));
        }
        // Text and error of earlier rounds are dropped; otherwise an old message could satisfy the
        // search below.
        out_.str("");
        clearPendingError();
        EXPECT_FALSE(useMemoryColumns(columns, 1, "<new>")) << c.name;
        EXPECT_EQ(pendingError(), c.error) << c.name;
        EXPECT_NE(out_.str().find(c.where), std::string::npos) << c.name << ": " << out_.str();
        EXPECT_EQ(variableName(1), "KEPT") << c.name;
        // Beyond the name, the old values must still be readable from the first case on, so a
        // refusal may not have moved or overwritten them.
        EXPECT_EQ(readRows(), (std::vector<std::vector<double>>{{7}, {8}})) << c.name;
    }
}

struct LongRefusalCase {
    const char* name;
    // Refused values placed in columns A, B, C (column, case from 0, value).
    std::vector<std::tuple<int, std::size_t, double>> placed;
    int error;
    const char* where;
};

// Long columns are copied in parts over the cases on the kernel's threads: the error is still
// that of the first column in order with a refused value, at its first such case, however the
// parts fall; and every value arrives, NaN as missing, a row-major block's columns too.
TEST_F(MemorySourceTest, LongColumnsCopiedInPartsKeepTheirValuesAndFirstError) {
    constexpr std::size_t kCases = 200000;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<LongRefusalCase> cases = {
        {"a column's first refused case, not a later part's",
         {{1, 150000, kInf}, {1, 70000, kMissingCode}},
         kErrReservedValue,
         "<long>, case 70001, column B"},
        {"the first column with a refused value, not the earliest case",
         {{1, 150000, -kInf}, {2, 9, kInf}},
         kErrInfiniteValue,
         "<long>, case 150001, column B"},
        {"the last case of the last part",
         {{2, kCases - 1, kInf}},
         kErrInfiniteValue,
         "<long>, case 200000, column C"},
    };
    // The same results are expected with one thread and with four, so neither the error reported
    // nor the values may depend on how the work is divided.
    for (const int threads : {1, 4}) {
        setPoolThreads(threads);
        for (const LongRefusalCase& c : cases) {
            // Rows of three interleaved values: each column has stride 3.
            std::vector<double> block(3 * kCases, 0.5);
            // Places count cases from 0, messages from 1: {1, 70000, ...} writes block[210001] and
            // is reported as case 70001, column B. In the second row column C is refused already
            // at case 10, yet column B comes first in order and is the one named.
            for (const auto& [column, at, value] : c.placed) block[3 * at + column] = value;
            std::vector<MemoryColumn> columns = rowsOfThree(block);
            out_.str("");
            clearPendingError();
            EXPECT_FALSE(useMemoryColumns(columns, kCases, "<long>")) << c.name;
            EXPECT_EQ(pendingError(), c.error) << c.name << ", threads " << threads;
            EXPECT_NE(out_.str().find(c.where), std::string::npos)
                << c.name << ", threads " << threads << ": " << out_.str();
        }
        // The values of a block without refusals: NaN missing, the rest as they are.
        std::vector<double> block(3 * kCases);
        // As 7 and 3 have no common factor, the missing values wander through the columns: k = 0
        // is column a, case 0; k = 7 is column b, case 2; k = 14 is column c, case 4.
        for (std::size_t k = 0; k < block.size(); ++k)
            block[k] = k % 7 == 0 ? kNaN : static_cast<double>(k);
        std::vector<MemoryColumn> columns = rowsOfThree(block);
        // The error of the last refused case has not been cleared here, and the columns must open
        // all the same.
        ASSERT_TRUE(useMemoryColumns(columns, kCases, "<long>")) << out_.str();
        const std::vector<std::vector<double>> rows = readRows();
        ASSERT_EQ(rows.size(), kCases);
        // Differences are counted and checked once, so a failure gives one message instead of up
        // to 600000.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kCases; ++i)
            for (std::size_t v = 0; v < 3; ++v) {
                const std::size_t k = 3 * i + v;
                const double expected = k % 7 == 0 ? kMissingCode : static_cast<double>(k);
                wrong += rows[i][v] == expected ? 0 : 1;
            }
        EXPECT_EQ(wrong, 0u) << "threads " << threads;
    }
    // Ends the thread counts fixed by the loop, so that later tests do not run with its last one.
    setPoolThreads(0);
}

TEST_F(MemorySourceTest, HeadersBecomeNamesByTheRuleOfAFilesHeaders) {
    // The names a file with this header line gets (kernel/data/variable_names.h).
    const std::vector<std::string> headers = {
        "Sepal.Length", "household_income_a", "household_income_b", "1st", "a", "A", ""};
    // The longest names here have 12 characters. The second household name meets one already taken
    // and gives up its last character for a 2; "A" after "a" collides once upper-cased and becomes
    // A2; a leading digit gets an X in front; and the empty seventh header is named by its
    // position.
    const std::vector<std::string> expected = {
        "SEPAL_LENGTH", "HOUSEHOLD_IN", "HOUSEHOLD_I2", "X1ST", "A", "A2", "V7"};
    const std::vector<double> value = {1.0};
    std::vector<MemoryColumn> columns;
    // The columns can share one value because they only point at it.
    for (const std::string& header : headers) columns.push_back(numeric(header, value));
    ASSERT_TRUE(useMemoryColumns(columns, 1, "<new>"));
    for (std::size_t v = 0; v < expected.size(); ++v) {
        EXPECT_EQ(variableName(static_cast<int>(v) + 1), expected[v]);
        // The header stays as it was given, so both spellings remain available after the renaming.
        EXPECT_EQ(variableHeader(static_cast<int>(v) + 1), headers[v]);
    }
}

TEST_F(MemorySourceTest, AnEmptyFirstHeaderIsTheRowNameColumnAsInAFile) {
    // The index is numeric, but as row names it becomes a string variable: 2.5 is read back as the
    // text "2.5".
    const std::vector<double> index = {10, 2.5}, x = {1, 2};
    std::vector<MemoryColumn> columns = {numeric("", index), numeric("x", x)};
    ASSERT_TRUE(useMemoryColumns(columns, 2, "<new>"));
    EXPECT_EQ(variableName(1), "ROWNAME");
    EXPECT_TRUE(isStringVariable(1));
    const int file = kFile;
    // The row names also serve as the ID variable, here variable 1.
    EXPECT_EQ(INQIID_EX(&file), 1);
    std::vector<std::string> texts;
    readRows(&texts);
    EXPECT_EQ(texts[1].substr(0, 3), "2.5");
}

TEST_F(MemorySourceTest, ATextColumnOfTheWrongLengthIsRefused) {
    std::vector<MemoryColumn> columns = {text("t", {"a", "b"})};
    EXPECT_FALSE(useMemoryColumns(columns, 3, "<new>"));
    EXPECT_EQ(pendingError(), kErrColumnLength);
    // Nothing was open before the call, so nothing may be half open after it.
    EXPECT_FALSE(dataFileOpen());
}

TEST_F(MemorySourceTest, ADetachedStateComesBackWithItsGroupsAndSpecialVariables) {
    // The groups are not contiguous: g = 1 holds the cases with x = 2 and x = 4, and g = 2 the
    // other three.
    const std::vector<double> x = {1, 2, 3, 4, 5}, g = {2, 1, 2, 1, 2}, w = {1, 1, 0, 1, 1};
    std::vector<MemoryColumn> columns = {numeric("x", x), numeric("g", g), numeric("w", w)};
    ASSERT_TRUE(useMemoryColumns(columns, 5, "<first>"));
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_TRUE(setWeightVariable("W"));
    // Detaching moves the whole state out, BY groups and weight variable with it, and leaves no
    // data file open.
    DetachedDataFile first = detachDataFile();
    EXPECT_FALSE(dataFileOpen());

    const std::vector<double> other = {9};
    std::vector<MemoryColumn> second = {numeric("other", other)};
    ASSERT_TRUE(useMemoryColumns(second, 1, "<second>"));
    DetachedDataFile secondState = detachDataFile();

    attachDataFile(std::move(first));
    EXPECT_EQ(dataTableLabel(), "<first>");
    EXPECT_EQ(byGroupCount(), 2);
    const int file = kFile;
    EXPECT_EQ(INQIWT_EX(&file), 3);
    // One call reads one group, here g = 1, whose cases are gathered from places 2 and 4 of the
    // data.
    EXPECT_EQ(readRows(), (std::vector<std::vector<double>>{{2, 1, 1}, {4, 1, 1}}));

    // The first state is still attached and is simply replaced. Its BY variables go with it, as
    // the next checks show.
    attachDataFile(std::move(secondState));
    EXPECT_EQ(variableName(1), "OTHER");
    EXPECT_TRUE(byVariables().empty());
    attachDataFile(nullptr);
    EXPECT_FALSE(dataFileOpen());
}

TEST_F(MemorySourceTest, TheCollectorTakesTheItemsAndRendersOnlyWhenAsked) {
    OutputCollector collector;
    // The kernel keeps a pointer to this local collector, so it must be taken out before the test
    // ends.
    setOutputCollector(&collector);
    printText("one");
    printError(kCommonCatalog, kCommonErrNoDataFile);
    // Up to here the items were collected without being rendered; from here on they are both
    // collected and rendered.
    collector.alsoRender = true;
    printText("two");
    setOutputCollector(nullptr);
    printText("three");
    // Checked after the collector is taken out, because a failing ASSERT leaves the test at once.
    // "three" came after that and is not among the items.
    ASSERT_EQ(collector.items.size(), 3u);
    EXPECT_EQ(std::get<TextItem>(collector.items[0]).text, "one");
    EXPECT_TRUE(std::get<MessageItem>(collector.items[1]).error());
    // "one" and the error are absent because they were collected while alsoRender was still off.
    EXPECT_EQ(out_.str(), "two\nthree\n");
}

}  // namespace
}  // namespace orv::kernel
