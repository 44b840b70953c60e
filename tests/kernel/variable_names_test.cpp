// The rule that makes variable names of column headers: each header alone, then the whole
// header line with its row-name column and its collisions.
#include "kernel/data/variable_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/data/csv_reader.h"

namespace orv::kernel {
namespace {

// Each header is converted alone here, so collisions and column positions play no part. In these
// rows a character inside the header that cannot stand in a name becomes one underscore, however
// many bytes it has, and the result stops at 12 characters: "Score 2023 (%)" gives SCORE_2023 (10
// characters), an underscore each for the blank and the parenthesis, and the rest is cut.
TEST(VariableNameFromHeader, MakesEveryHeaderAValidName) {
    struct Case {
        // Printed when a row fails, so it words the defect and not the expected behaviour.
        const char* fault;
        const char* header;
        const char* expected;
    };
    // Some literals are split because a \x escape takes every hex digit that follows: "\x9F"
    // directly before "e" would be read as a single escape.
    const Case cases[] = {
        {"a valid name changed beyond case", "height", "HEIGHT"},
        {"R's dotted name refused", "Sepal.Length", "SEPAL_LENGTH"},
        {"blanks and parentheses kept", "Score 2023 (%)", "SCORE_2023__"},
        {"long name not cut to 12", "household_income", "HOUSEHOLD_IN"},
        {"leading digit kept", "2023_total", "X2023_TOTAL"},
        {"the X pushed a 12-character name over the width", "123456789012", "X12345678901"},
        {"a dash kept (it would read as a range)", "B-C", "B_C"},
        {"blanks around the header kept", "  age\t", "AGE"},
        {"accented letters lost (R\u00e9gion, temp\u00e9rature)", "R\xC3\xA9gion", "REGION"},
        {"an accented letter lost in a long name", "temp\xC3\xA9rature", "TEMPERATURE"},
        {"umlaut and sharp s lost",
         "Gr\xC3\xB6\xC3\x9F"
         "e",
         "GROSSE"},
        {"a ligature of Latin Extended-A lost", "\xC5\x92uvre", "OEUVRE"},
        {"a Polish letter lost",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "LODZ"},
        {"a sign of the Latin-1 block taken for a letter",
         "a\xC3\x97"
         "b",
         "A_B"},
        {"a Greek letter taken for a Latin one", "\xCE\xB1lpha", "_LPHA"},
        {"a four-byte character made four underscores", "x\xF0\x9F\x98\x80y", "X_Y"},
        {"an empty header given a name here", "", ""},
    };
    for (const Case& c : cases) {
        const std::string name = variableNameFromHeader(c.header);
        EXPECT_EQ(name, c.expected) << c.fault;
        // The empty header expects an empty name, which has no validity to check; a name for such
        // a column needs its position, which only the whole header line gives.
        if (!name.empty()) {
            EXPECT_TRUE(validVariableName(name)) << c.fault;
        }
    }
}

TEST(VariableNamesFromHeaders, KeepsNamesApartAndFindsRowNames) {
    struct Case {
        const char* fault;
        std::vector<std::string> headers;
        // Matched to headers by index, so order and count are checked too.
        std::vector<std::string> expected;
        bool rowNames;
    };
    // A repeated name gets the first free number from 2, and the base is shortened to fit it: the
    // tenth copy of ABCDEFGHIJKL keeps 10 characters before "10". Columns' own names count as
    // taken even when they come later, so A, A, A2 gives A3 to the second. An empty header past
    // the first is numbered by its position instead, as V2.
    const Case cases[] = {
        {"valid names changed", {"A", "b", "C_1"}, {"A", "B", "C_1"}, false},
        {"names cut to the same 12 characters not kept apart",
         {"household_income_a", "household_income_b"},
         {"HOUSEHOLD_IN", "HOUSEHOLD_I2"},
         false},
        {"names that differ within 12 characters given suffixes",
         {"score_2023", "score_2024"},
         {"SCORE_2023", "SCORE_2024"},
         false},
        {"names equal after folding case refused",
         {"Age", "x", "AGE"},
         {"AGE", "X", "AGE2"},
         false},
        {"a suffix took another column's own name", {"A", "A", "A2"}, {"A", "A3", "A2"}, false},
        {"a third copy given the second's suffix", {"v", "v", "v"}, {"V", "V2", "V3"}, false},
        {"a suffix of two digits pushed the name over 12",
         {"abcdefghijkl", "abcdefghijkl", "abcdefghijkl", "abcdefghijkl", "abcdefghijkl",
          "abcdefghijkl", "abcdefghijkl", "abcdefghijkl", "abcdefghijkl", "abcdefghijkl"},
         {"ABCDEFGHIJKL", "ABCDEFGHIJK2", "ABCDEFGHIJK3", "ABCDEFGHIJK4", "ABCDEFGHIJK5",
          "ABCDEFGHIJK6", "ABCDEFGHIJK7", "ABCDEFGHIJK8", "ABCDEFGHIJK9", "ABCDEFGHIJ10"},
         false},
        {"R's row names not found", {"", "mpg", "cyl"}, {"ROWNAME", "MPG", "CYL"}, true},
        {"a blank first header not row names", {"  ", "x"}, {"ROWNAME", "X"}, true},
        {"an empty header after the first taken for row names",
         {"a", "", "c"},
         {"A", "V2", "C"},
         false},
        {"a lone empty header taken for row names", {""}, {"V1"}, false},
        {"a column named like the row names took ROWNAME",
         {"", "rowname"},
         {"ROWNAME", "ROWNAME2"},
         true},
    };
    for (const Case& c : cases) {
        const HeaderNames got = variableNamesFromHeaders(c.headers);
        EXPECT_EQ(got.names, c.expected) << c.fault;
        EXPECT_EQ(got.rowNames, c.rowNames) << c.fault;
    }
}

// The comparison passes over case and outer blanks, while a replaced character or an added suffix
// counts as a rename.
TEST(HeaderRenamed, CountsOnlyRealRenames) {
    EXPECT_FALSE(headerRenamed("height", "HEIGHT")) << "a change of case is no rename";
    EXPECT_FALSE(headerRenamed(" W_2 ", "W_2"));
    EXPECT_TRUE(headerRenamed("Sepal.Length", "SEPAL_LENGTH"));
    EXPECT_TRUE(headerRenamed("AGE", "AGE2"));
}

}  // namespace
}  // namespace orv::kernel
