// The command-line entry points as the module uses them: variable lists with IREAD_EX, the
// step back over the list's delimiter with INQLOC_EX/SETLOC_EX, option words and numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/command/command_lexer.h"
#include "kernel/command/command_line.h"
#include "kernel/data/data_file.h"
#include "kernel/core/error_state.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace {

using namespace orv::kernel;

// The size of one name slot in the text buffer. Words are read at the same width by default, so
// expected words are padded to it before they are compared.
constexpr int kWidth = 12;
constexpr int kCapacity = 256;

// Variables 1..7: A B C D T TOTAL NAME (NAME holds text).
const char* const kCsv =
    "A,B,C,D,T,TOTAL,NAME\n"
    "1,2,3,4,5,6,x\n"
    "2,3,4,5,6,7,y\n";

// What one call of the list reader left behind. The count starts at -1, so a reader that does not
// set it cannot pass for one that found an empty list.
struct ListResult {
    std::vector<int> variables;
    std::string names;  // the text buffer, slot after slot
    int count = -1;
};

// The capacity and buffer size told to the reader may be smaller than the real buffers, which keep
// their full size. A write past the stated limit therefore lands in memory the test owns and shows
// up as a changed '#'.
ListResult readList(int capacity = kCapacity, int bufferBytes = kWidth * kCapacity) {
    ListResult result;
    std::vector<char> names(kWidth * kCapacity, '#');
    std::vector<int> numbers(kCapacity, -1);
    const int width = kWidth;
    const int zero = 0;
    IREAD_EX(names.data(), numbers.data(), &capacity, &width, &bufferBytes, &result.count, &zero,
             &zero);
    // Keeps just the numbers the reader reported; a count left at -1 is taken as 0 and gives an
    // empty list.
    result.variables.assign(numbers.begin(), numbers.begin() + std::max(result.count, 0));
    result.names.assign(names.begin(), names.end());
    return result;
}

// Reads the next token as a word and moves past it. The four extra '#' characters behind the width
// reveal a write that goes too far, so callers compare only the first width characters with the
// expected word.
std::string readWord(int width = kWidth) {
    std::string buffer(static_cast<std::size_t>(width) + 4, '#');
    WORD_ORV_EX(buffer.data(), &width);
    return buffer;
}

// Gives each test an open data file with the variables above and collects the printed text in
// output_. The data file, the pending error and the output stream are shared by the whole program,
// so both ends of a test put them in a known state.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv_command_line_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const auto csv = folder_ / "vars.csv";
        std::ofstream(csv) << kCsv;
        // Set before the file is opened, so that the text of a failed opening can be shown by the
        // assertion. What the opening printed or left pending is cleared afterwards and cannot be
        // mistaken for a result of the test.
        setOutputStream(&output_);
        ASSERT_TRUE(useDataFile(csv.string())) << output_.str();
        clearPendingError();
        output_.str("");
    }
    void TearDown() override {
        closeDataFile();
        clearPendingError();
        // The stream must be detached here, because output_ is destroyed with the fixture and the
        // kernel would be left with a dangling pointer.
        setOutputStream(nullptr);
        std::filesystem::remove_all(folder_);
    }

    std::filesystem::path folder_;
    std::ostringstream output_;
};

// ---------------------------------------------------------------------------------------------
// Variable lists that read cleanly. Each case names the fault it would catch.
struct GoodList {
    // Names what would have gone wrong if the case fails, not the behaviour that is expected.
    const char* fault;
    const char* line;
    std::vector<int> expected;
    int locationAfter;  // tokens consumed, the ending delimiter included
};

// Variables are numbered from 1 in file order. Commas count as tokens, so "A, B,C" ends at
// location 5, while "A B * C D" ends at 3: the star is consumed and C D is left for the next read.
const GoodList kGoodLists[] = {
    {"names compared with case", "a b", {1, 2}, 2},
    {"TO range not expanded", "A TO C", {1, 2, 3}, 3},
    {"lower-case to not taken as a range", "b to d", {2, 3, 4}, 3},
    {"the variable T taken for the keyword TO", "A T", {1, 5}, 2},
    {"a name beginning with TO split", "TOTAL", {6}, 1},
    {"dash range A-C read as one name", "A-C", {1, 2, 3}, 3},
    {"blanks around the range dash refused", "A - C", {1, 2, 3}, 3},
    {"variable numbers not accepted", "1 3", {1, 3}, 2},
    {"range of variable numbers", "2 TO 4", {2, 3, 4}, 3},
    {"commas not skipped", "A, B,C", {1, 2, 3}, 5},
    {"slash not ending the list", "A B / PAIRWISE", {1, 2}, 3},
    {"star not ending the list", "A B * C D", {1, 2}, 3},
    {"empty list before the options", "/ PROB", {}, 1},
    {"string variable refused by the list reader", "NAME", {7}, 1},
    {"quoted name not looked up", "\"b\" 'TOTAL'", {2, 6}, 2},
    {"empty line not an empty list", "", {}, 0},
    {"a range then a name", "A TO B D", {1, 2, 4}, 4},
};

TEST_F(CommandLineTest, ReadsVariableLists) {
    for (const GoodList& c : kGoodLists) {
        SCOPED_TRACE(c.fault);
        setCommandLine(c.line);
        const ListResult result = readList();
        EXPECT_EQ(INQERR_EX(), 0) << output_.str();
        EXPECT_EQ(result.count, static_cast<int>(c.expected.size()));
        EXPECT_EQ(result.variables, c.expected);
        EXPECT_EQ(INQLOC_EX(), c.locationAfter);
        // A pending error would outlast this case and make the following ones fail as well.
        clearPendingError();
    }
}

TEST_F(CommandLineTest, WritesTheNamesBlankPaddedIntoTheSlots) {
    setCommandLine("total a");
    const ListResult result = readList();
    ASSERT_EQ(result.count, 2);
    // The slots follow the order of the list, not of the file. TOTAL has 5 letters and gets 7
    // blanks, A gets 11; the lower-case input comes back in upper case.
    EXPECT_EQ(result.names.substr(0, 2 * kWidth), "TOTAL       A           ");
    EXPECT_EQ(result.names[2 * kWidth], '#') << "a slot past the count was written";
}

TEST_F(CommandLineTest, NeverWritesPastTheTextBuffer) {
    setCommandLine("A B");
    // The numbers have room for 256 entries but the text for 12 characters. Both variables must
    // still be counted and numbered, while the second name is left out.
    const ListResult result = readList(kCapacity, kWidth);  // room for one slot only
    ASSERT_EQ(result.count, 2);
    EXPECT_EQ(result.variables, (std::vector<int>{1, 2}));
    EXPECT_EQ(result.names.substr(0, kWidth), "A           ");
    EXPECT_EQ(result.names[kWidth], '#');
}

// ---------------------------------------------------------------------------------------------
// Lists that must fail: an error printed naming the culprit, left pending for the module.
struct BadList {
    const char* fault;
    const char* line;
    int capacity;
    const char* shown;     // must appear in the printed error
    const char* nextWord;  // the word read after the failed list (the list's rest is skipped)
};

// A failed list is skipped up to and including its ending delimiter: after ZZZ the reader passes
// over B and the slash, and PROB comes next. Without a delimiter the rest of the line is skipped
// and the next word is blank. For an overrun the error shows the capacity, so "A TO D" with room
// for 3 must print 3.
const BadList kBadLists[] = {
    {"unknown name accepted", "A ZZZ B / PROB", kCapacity, "ZZZ", "PROB"},
    {"backward range accepted", "C TO A", kCapacity, "C TO A", ""},
    {"range without an end accepted", "A TO / PROB", kCapacity, "A TO", "PROB"},
    {"dash range without an end accepted", "A - * C", kCapacity, "A -", "C"},
    {"variable number beyond the file accepted", "9", kCapacity, "9", ""},
    {"fractional variable number truncated", "1.5", kCapacity, "1.5", ""},
    {"stray delimiter ignored", "A = B", kCapacity, "=", ""},
    {"capacity overrun", "A B C", 2, "2", ""},
    {"capacity overrun by a range", "A TO D", 3, "3", ""},
    {"unclosed quote read as a name", "\"A B", kCapacity, "column 1", ""},
    {"an option word taken for a variable", "A PAIRWISE", kCapacity, "PAIRWISE", ""},
};

TEST_F(CommandLineTest, ReportsBadListsAndLeavesTheErrorPending) {
    for (const BadList& c : kBadLists) {
        SCOPED_TRACE(c.fault);
        output_.str("");
        // The error counter runs on across cases, so the test compares it with its value before
        // the call instead of a fixed number.
        const long errorsBefore = errorCount();
        setCommandLine(c.line);
        readList(c.capacity);
        EXPECT_NE(INQERR_EX(), 0);
        EXPECT_EQ(errorCount(), errorsBefore + 1) << "one error per bad list";
        EXPECT_NE(output_.str().find(c.shown), std::string::npos) << output_.str();
        std::string expectedWord = c.nextWord;
        expectedWord.resize(kWidth, ' ');
        // Read while the error is still pending, which must not stop the next word from being
        // delivered.
        EXPECT_EQ(readWord().substr(0, kWidth), expectedWord);
        clearPendingError();
    }
}

TEST_F(CommandLineTest, UnknownNameWithoutDataFileSaysNoFileIsOpen) {
    // TearDown closes the file again, so closing must also be accepted when no file is open.
    closeDataFile();
    output_.str("");
    setCommandLine("A");
    const ListResult result = readList();
    EXPECT_EQ(result.count, 0);
    EXPECT_NE(INQERR_EX(), 0);
    EXPECT_NE(output_.str().find("USE"), std::string::npos) << output_.str();
}

// ---------------------------------------------------------------------------------------------
// The module's protocol: after the list, step back one token to read its delimiter again.
TEST_F(CommandLineTest, SteppingBackRereadsTheDelimiterThatEndedTheList) {
    // One line in the form the module reads: a row list, its delimiter, a column list if the
    // delimiter is a star, then the first option. An empty firstOption stands for the end of the
    // line.
    struct Case {
        const char* fault;
        const char* line;
        const char* delimiter;
        std::vector<int> rows;
        std::vector<int> columns;
        const char* firstOption;
    };
    const Case cases[] = {
        {"star lost when stepping back", "A B * C D / PROB", "*", {1, 2}, {3, 4}, "PROB"},
        {"slash lost when stepping back", "A B / PAIRWISE PROB", "/", {1, 2}, {}, "PAIRWISE"},
        {"star without blanks", "A B*C/EM", "*", {1, 2}, {3}, "EM"},
        {"empty row list before the star", "* C D", "*", {}, {3, 4}, ""},
        {"star ending the line taken for the end of a plain list", "A B *", "*", {1, 2}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setCommandLine(c.line);
        const ListResult rows = readList();
        EXPECT_EQ(rows.variables, c.rows);
        // The list ended at a delimiter, so the end of the line must not be reported yet. This
        // holds even for "A B *", where the star is the last token; a plain "A B" does report the
        // end.
        ASSERT_EQ(INQEOL_EX(), 0);
        // The location counts consumed tokens with the delimiter among them. For "A B * C D /
        // PROB" it is 3 after the row list; going back to 2 makes the star the next word, and the
        // column list then starts at C.
        const int back = INQLOC_EX() - 1;
        SETLOC_EX(&back);
        std::string expected = c.delimiter;
        expected.resize(kWidth, ' ');
        EXPECT_EQ(readWord().substr(0, kWidth), expected);
        // After a slash the options follow at once, so reading a second list would swallow them.
        if (std::string(c.delimiter) == "*") {
            const ListResult columns = readList();
            EXPECT_EQ(columns.variables, c.columns);
        }
        std::string option = c.firstOption;
        option.resize(kWidth, ' ');
        EXPECT_EQ(readWord().substr(0, kWidth), option);
        EXPECT_EQ(INQERR_EX(), 0) << output_.str();
    }
}

TEST_F(CommandLineTest, EndOfLineAndLocationClamping) {
    setCommandLine("A B");
    EXPECT_EQ(INQEOL_EX(), 0);
    readList();
    EXPECT_NE(INQEOL_EX(), 0);
    const int before = -5;
    // Locations are held between 0 and the number of tokens, here 2: -5 becomes 0 and 99 becomes
    // 2. Going back to 0 must also take back the end of line reported after the list.
    SETLOC_EX(&before);
    EXPECT_EQ(INQLOC_EX(), 0);
    EXPECT_EQ(INQEOL_EX(), 0);
    const int beyond = 99;
    SETLOC_EX(&beyond);
    EXPECT_EQ(INQLOC_EX(), 2);
    EXPECT_NE(INQEOL_EX(), 0);
    EXPECT_EQ(readWord().substr(0, kWidth), std::string(kWidth, ' ')) << "read past the end";
}

TEST_F(CommandLineTest, RemainingTextStartsAtTheNextToken) {
    setCommandLine("  A B /  PROB  BPROB  ");
    readList();
    // The list has consumed the slash, so the text starts at PROB. The two blanks between the
    // words are kept as typed, while those at the end of the line are dropped.
    EXPECT_EQ(remainingCommandLine(), "PROB  BPROB");
    readWord();
    readWord();
    EXPECT_EQ(remainingCommandLine(), "");
}

// ---------------------------------------------------------------------------------------------
TEST(CommandLineWords, FoldsPadsAndCuts) {
    // Words need no data file, so this test runs without the fixture. Quotes are removed before
    // padding: 'a b' has three characters left and gets one blank at width 4.
    struct Case {
        const char* fault;
        const char* line;
        int width;
        const char* expected;  // exactly `width` characters
    };
    const Case cases[] = {
        {"not folded to upper case", "pairwise", 12, "PAIRWISE    "},
        {"longer word not cut at the width", "convergencexyz", 12, "CONVERGENCEX"},
        {"one-letter word not blank padded", "t", 12, "T           "},
        {"delimiter not read as a word", "/ x", 12, "/           "},
        {"quoted text not unquoted", "'a b'", 4, "A B "},
        {"number not read as its text", "1e-3", 12, "1E-3        "},
        {"end of line not blank", "", 3, "   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setCommandLine(c.line);
        const std::string word = readWord(c.width);
        EXPECT_EQ(word.substr(0, static_cast<std::size_t>(c.width)), c.expected);
        EXPECT_EQ(word.substr(static_cast<std::size_t>(c.width)), "####") << "wrote past the width";
    }
}

TEST(CommandLineNumbers, ReadsNumbersAndLeavesOtherTokens) {
    const int mode = 0;
    // A token that is no suitable number gives 0 and a nonzero status and is not consumed, so the
    // next word read is that same token. For integers the value decides, not the spelling: 3E1 is
    // read as 30, but 2.5 has a fraction and 3e9 is beyond the int range. Quoted digits stay text.
    struct Case {
        const char* fault;
        const char* line;
        bool integer;
        double expected;
        int status;        // 0 read, nonzero not a number
        const char* next;  // the word read afterwards
    };
    const Case cases[] = {
        {"integer not read", "30 X", true, 30, 0, "X"},
        {"negative number read as a dash", "-3 X", true, -3, 0, "X"},
        {"signed decimal read as a dash", "-2.5", false, -2.5, 0, ""},
        {"exponent not read", "1e-3", false, 0.001, 0, ""},
        {"decimal point without leading digit", ".25", false, 0.25, 0, ""},
        {"option word eaten as a missing number", "ITER 30", false, 0, 1, "ITER"},
        {"fraction truncated to an integer", "2.5", true, 0, 1, "2.5"},
        {"integer overflow wrapped", "3e9", true, 0, 1, "3E9"},
        {"whole number in exponent form refused", "3E1", true, 30, 0, ""},
        {"crash at the end of the line", "", false, 0, 1, ""},
        {"quoted number taken as a number", "'5'", false, 0, 1, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setCommandLine(c.line);
        // Starts nonzero, so a successful read must really set it to 0.
        int status = -1;
        const double value = c.integer ? static_cast<double>(INUM_EX(&mode, &status))
                                       : DNUM_EX(&mode, &status);
        EXPECT_DOUBLE_EQ(value, c.expected);
        EXPECT_EQ(status != 0, c.status != 0);
        std::string next = c.next;
        next.resize(kWidth, ' ');
        EXPECT_EQ(readWord().substr(0, kWidth), next);
    }
    setCommandLine("7");
    EXPECT_EQ(INUM_EX(&mode, nullptr), 7) << "a null status cell must be accepted";
}

// ---------------------------------------------------------------------------------------------
TEST(CommandLineLexer, SplitsTokens) {
    // The expected texts and kinds run in parallel, one pair for each token. The lexer keeps the
    // case as typed, as the lower-case x shows; folding to upper case comes later, when a word is
    // read.
    struct Case {
        const char* fault;
        const char* line;
        std::vector<std::string> texts;
        std::vector<TokenKind> kinds;
    };
    using K = TokenKind;
    // A minus is a sign at the start of a number, after a blank or after a delimiter, but directly
    // behind a word it is a token of its own. That is what lets A-C be read as a range while "X
    // -3" still gives a negative number.
    const Case cases[] = {
        {"dash after a word taken as a sign",
         "A-3",
         {"A", "-", "3"},
         {K::Word, K::Delimiter, K::Number}},
        {"sign after a blank lost", "X -3", {"X", "-3"}, {K::Word, K::Number}},
        {"sign after a delimiter lost", "=-3", {"=", "-3"}, {K::Delimiter, K::Number}},
        {"digit-led word split", "2B", {"2B"}, {K::Word}},
        {"dotted name split", "SEPAL.LEN", {"SEPAL.LEN"}, {K::Word}},
        {"two-character operator split",
         "A<=3",
         {"A", "<=", "3"},
         {K::Word, K::Delimiter, K::Number}},
        {"doubled quote ends the string", "'it''s' x", {"it's", "x"}, {K::String, K::Word}},
        {"slash inside quotes splits", "\"a / b\"/", {"a / b", "/"}, {K::String, K::Delimiter}},
        {"UTF-8 name split", "GR\xC3\x96SSE", {"GR\xC3\x96SSE"}, {K::Word}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CommandLexer lexer;
        lexer.reset(c.line);
        // Stops here on a wrong number of tokens, because the loop indexes both lists by the
        // expected size.
        ASSERT_EQ(lexer.tokens().size(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(lexer.tokens()[i].text, c.texts[i]);
            EXPECT_EQ(lexer.tokens()[i].kind, c.kinds[i]);
        }
        EXPECT_FALSE(lexer.unterminatedQuote());
    }
    CommandLexer open;
    open.reset("A 'B C");
    ASSERT_TRUE(open.unterminatedQuote());
    // The position is an offset counted from 0 and points at the opening quote: in "A 'B C" that
    // is 2. The printed error counts from 1, so a quote that opens the line is shown as column 1.
    EXPECT_EQ(*open.unterminatedQuote(), 2u);
}

}  // namespace
