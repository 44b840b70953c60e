// The rule by which a typed word selects an option keyword, and the hints after a word that
// selects none.
#include "kernel/command/option_words.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kernel/command/command_line.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace {

using namespace orv::kernel;

// The rows fix the rule from both sides. Case is ignored, a word may be a keyword cut short or a
// keyword with letters added, and one letter does not abbreviate a longer keyword. The one- and
// two-letter keywords take no added letters, so EMPTY misses EM while PROBABILITIES still reaches
// PROB.
TEST(OptionWords, AWordSelectsAKeywordByAbbreviationOrExtension) {
    struct Case {
        const char* fault;
        const char* word;
        const char* keyword;
        bool selects;
    };
    const Case cases[] = {
        {"two-letter abbreviation refused", "PA", "PAIRWISE", true},
        {"abbreviation compared with case", "pair", "PAIRWISE", true},
        {"the whole keyword refused", "PAIRWISE", "PAIRWISE", true},
        {"extension refused", "PROBABILITIES", "PROB", true},
        {"extension of ITER refused", "ITERATIONS", "ITER", true},
        {"first two letters enough", "PARTIAL", "PAIRWISE", false},
        {"misspelling accepted", "PAIRWSE", "PAIRWISE", false},
        {"one letter accepted", "P", "PAIRWISE", false},
        {"two-letter keyword extended", "EMPTY", "EM", false},
        {"two-letter keyword not selected by itself", "em", "EM", true},
        {"one-letter keyword not selected by itself", "T", "T", true},
        {"one-letter keyword extended", "TO", "T", false},
        {"TO not an abbreviation of TOLERANCE", "TO", "TOLERANCE", true},
        {"empty word selects", "", "PROB", false},
        {"underscore keyword abbreviated wrongly", "DUNN", "DUNN_SIDAK", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(optionWordSelects(c.word, c.keyword), c.selects) << c.fault;
        // The C entry point reads the blank-padded slot that WORD_ORV_EX leaves.
        std::string slot = std::string(c.word) + std::string(12, ' ');
        // Twelve blanks are appended whatever the word, so the width of 12 stays inside the
        // string. "PA" is read as two letters and ten blanks, and the empty word as twelve blanks,
        // which must select nothing.
        const int width = 12;
        // (PROBABILITIES is cut to its first 12 letters there, which still select PROB.)
        EXPECT_EQ(OPTMATCH_EX(slot.c_str(), &width, c.keyword) != 0, c.selects)
            << c.fault << " (through OPTMATCH_EX)";
    }
}

// The result is a zero-based position, or -1 for no match. TOL passes over T, because a one-letter
// keyword takes no added letters, and lands on TOLERANCE at 2.
TEST(OptionWords, TheFirstKeywordInOrderWins) {
    const std::vector<std::string> keywords = {"T", "ITER", "TOLERANCE"};
    EXPECT_EQ(selectedOption("T", keywords), 0);
    EXPECT_EQ(selectedOption("TOL", keywords), 2);
    EXPECT_EQ(selectedOption("IT", keywords), 1);
    EXPECT_EQ(selectedOption("TX", keywords), -1);
}

class OptionHints : public ::testing::Test {
protected:
    void SetUp() override {
        settings() = Settings{};
        // A fixed terminal setting keeps the result independent of where the test runs.
        settings().terminal = 0;
        setOutputStream(&out_);
        clearPendingError();
    }
    // The kernel holds a pointer to out_, which dies with the fixture, so it is detached first.
    void TearDown() override { setOutputStream(nullptr); }
    std::string take() {
        const std::string text = out_.str();
        out_.str("");
        return text;
    }
    std::ostringstream out_;
};

TEST_F(OptionHints, AMistypedOptionGetsTheClosestDeclaredKeyword) {
    setCommandLine("A B / PAIRWSE", "PEARSON");
    // The keywords are declared after setCommandLine, since a new command line drops them.
    OPTWORDS_EX("PAIRWISE LISTWISE PROB");
    const int width = 12;
    OPTHINT_EX("PAIRWSE     ", &width);
    EXPECT_EQ(take(), "Did you mean PAIRWISE?\n");
    OPTHINT_EX("BOGUS       ", &width);
    EXPECT_EQ(take(), "") << "an unrelated word got a hint";
    // A new command line forgets the keywords of the last command.
    setCommandLine("A B", "SPEARMAN");
    // The same word earned a hint above, so silence here can only come from the forgotten
    // keywords.
    OPTHINT_EX("PAIRWSE     ", &width);
    EXPECT_EQ(take(), "");
}

}  // namespace
