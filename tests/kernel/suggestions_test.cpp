// The edit distance behind the "did you mean" hints, the choice of the words offered, and the
// hint after an unknown variable name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/command/command_line.h"
#include "kernel/command/suggestions.h"
#include "kernel/core/error_state.h"
#include "kernel/data/data_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace {

using namespace orv::kernel;

// Distances worked out by hand from the definition: the fewest insertions, deletions,
// substitutions and swaps of two neighbours, no substring edited twice.
TEST(EditDistance, CountsTheFewestEdits) {
    struct Case {
        const char* fault;
        const char* a;
        const char* b;
        std::size_t expected;
    };
    const Case cases[] = {
        {"equal words not at distance 0", "PEARSON", "PEARSON", 0},
        {"case counted as a difference", "Sepal_Length", "SEPAL_LENGTH", 0},
        {"empty word not the length of the other", "", "ABC", 3},
        {"classic example: two substitutions and an insertion", "KITTEN", "SITTING", 3},
        {"a swap of neighbours counted as two edits", "PAERSON", "PEARSON", 1},
        {"a deleted character counted wrongly", "SEPALLENGTH", "SEPAL_LENGTH", 1},
        // Optimal string alignment may not edit a swapped pair again: CA -> AC -> ABC is not
        // allowed, so the distance is 3, not the unrestricted 2.
        {"swapped pair edited again", "CA", "ABC", 3},
        {"distance not symmetric", "SITTING", "KITTEN", 3},
        {"unrelated words", "AGE", "SEX", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(editDistance(c.a, c.b), c.expected) << c.fault;
    }
}

TEST(ClosestWords, OffersOnlyCloseWordsNearestFirst) {
    const std::vector<std::string> known = {"SEPAL_LENGTH", "SEPAL_WIDTH", "PETAL_LENGTH",
                                            "PETAL_WIDTH", "SPECIES"};
    struct Case {
        const char* fault;
        const char* typed;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a one-character slip not found", "SEPALLENGTH", {"SEPAL_LENGTH"}},
        // PETAL_WIDTH is 1 edit away (insert P), SEPAL_WIDTH 2 (insert S, T for P).
        {"nearest not first", "ETAL_WIDTH", {"PETAL_WIDTH", "SEPAL_WIDTH"}},
        // PETAL_LENGTH is 1 edit away; SEPAL_LENGTH (3) is close, but two edits further.
        {"a far second offered beside a clear slip", "PETAL_LENGHT", {"PETAL_LENGTH"}},
        {"an unrelated word offered", "INCOME", {}},
        {"case made the word unknown", "specis", {"SPECIES"}},
        {"the word itself offered as a hint", "SPECIES", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closestWords(c.typed, known), c.expected) << c.fault;
    }
}

TEST(ClosestWords, OffersAtMostThree) {
    const std::vector<std::string> known = {"V1", "V2", "V3", "V4", "V5"};
    EXPECT_EQ(closestWords("V", known), (std::vector<std::string>{"V1", "V2", "V3"}));
}

TEST(ClosestWords, FindsAWordByAnotherSpellingAndOffersItOnce) {
    // A variable found by its original header offers the variable's name.
    const std::vector<SuggestionCandidate> candidates = {
        {"HOUSEHOLD_IN", "HOUSEHOLD_IN"},
        {"household_income", "HOUSEHOLD_IN"},
        {"AGE", "AGE"},
    };
    EXPECT_EQ(closestWords("household_income", candidates),
              std::vector<std::string>{"HOUSEHOLD_IN"});
    // The exact header is the answer alone, though another header is one edit away.
    const std::vector<SuggestionCandidate> pair = {{"household_income_a", "HOUSEHOLD_IN"},
                                                   {"household_income_b", "HOUSEHOLD_I2"}};
    EXPECT_EQ(closestWords("household_income_a", pair), std::vector<std::string>{"HOUSEHOLD_IN"});
    EXPECT_EQ(closestWords("household_income_c", pair),
              (std::vector<std::string>{"HOUSEHOLD_IN", "HOUSEHOLD_I2"}));
    EXPECT_EQ(closestWords("HOUSEHOLD_INCOM", candidates),
              std::vector<std::string>{"HOUSEHOLD_IN"});
}

TEST(AlternativesText, JoinsWordsAsAPhrase) {
    EXPECT_EQ(alternativesText({}), "");
    EXPECT_EQ(alternativesText({"A"}), "A");
    EXPECT_EQ(alternativesText({"A", "B"}), "A or B");
    EXPECT_EQ(alternativesText({"A", "B", "C"}), "A, B or C");
}

// The hint follows the error of an unknown name in a variable list and in BY.
TEST(NoSuchVariableHint, FollowsTheError) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("orv_suggestions_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto csv = folder / "iris.csv";
    std::ofstream(csv) << "SEPAL_LENGTH,SEPAL_WIDTH,SPECIES\n5.1,3.5,setosa\n";
    std::ostringstream output;
    setOutputStream(&output);
    ASSERT_TRUE(useDataFile(csv.string()));

    struct Case {
        const char* fault;
        const char* typed;
        const char* expected;
    };
    const Case cases[] = {
        {"no hint after a list's unknown name", "SEPALLENGTH",
         "Error: There is no variable SEPALLENGTH in the data file.\n"
         "Did you mean SEPAL_LENGTH?\n"},
        {"a hint offered for an unrelated name", "INCOME",
         "Error: There is no variable INCOME in the data file.\n"},
    };
    for (const Case& c : cases) {
        output.str("");
        clearPendingError();
        setCommandLine(c.typed);
        char names[12 * 4];
        int numbers[4];
        const int capacity = 4, width = 12, bytes = sizeof names, zero = 0;
        int count = 0;
        IREAD_EX(names, numbers, &capacity, &width, &bytes, &count, &zero, &zero);
        EXPECT_NE(INQERR_EX(), 0) << c.fault;
        EXPECT_EQ(output.str(), c.expected) << c.fault;
    }
    output.str("");
    EXPECT_FALSE(setByVariables({"SPECIE"}));
    EXPECT_EQ(output.str(),
              "Error: There is no variable SPECIE in the data file.\nDid you mean SPECIES?\n");

    closeDataFile();
    clearPendingError();
    setOutputStream(nullptr);
    std::filesystem::remove_all(folder);
}

}  // namespace
