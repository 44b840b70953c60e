// Variable names from column headers: the one rule that turns whatever a data file (or a data
// frame) calls its columns into the names orv uses. Every reader of columns calls
// variableNamesFromHeaders, so a CSV file and a data frame with the same headers get the same
// variable names.
//
// The rule, for one header (variableNameFromHeader):
//  1. blanks (spaces, tabs) around it are dropped and ASCII letters folded to upper case;
//  2. a Latin letter with a diacritic, or a ligature, is written in ASCII letters (Région ->
//     REGION, Größe -> GROSSE, Œuvre -> OEUVRE); every other character but a letter, a digit
//     or '_' becomes '_' (one '_' for a character of several UTF-8 bytes);
//  3. a name starting with a digit gets an 'X' in front;
//  4. a name longer than 12 characters is cut to 12.
// For all headers of a file (variableNamesFromHeaders):
//  5. an empty first header of a file of two or more columns (R's row names, a pandas index)
//     names the row-name column ROWNAME; any other empty header is named V<column number>;
//  6. a name that an earlier column already has gets the smallest numeric suffix from 2 that
//     makes it unique, the name cut so that name and suffix fit in 12 characters
//     (HOUSEHOLD_INCOME_A and HOUSEHOLD_INCOME_B become HOUSEHOLD_IN and HOUSEHOLD_I2); a
//     suffixed name never takes a name that another column has by steps 1-5.
// A header that already is a valid name keeps it (folded to upper case): step 6 touches only
// the later of two equal names.
#ifndef ORV_KERNEL_VARIABLE_NAMES_H
#define ORV_KERNEL_VARIABLE_NAMES_H

#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// The name of the row-name column (step 5).
inline constexpr std::string_view kRowNameVariable = "ROWNAME";

// Steps 1-4 for one header; empty for an empty (or all-blank) header.
std::string variableNameFromHeader(std::string_view header);

struct HeaderNames {
    std::vector<std::string> names;  // one per header, all valid and different
    bool rowNames = false;           // the first column holds row names (step 5)
};
// Steps 1-6 for the headers of a file, in column order.
HeaderNames variableNamesFromHeaders(const std::vector<std::string>& headers);

// Whether a header counts as renamed: its name differs from the header folded to upper case
// (a header that only changes case, `height` to HEIGHT, is not a rename).
bool headerRenamed(std::string_view header, std::string_view name);

// Folds a name to upper case (ASCII letters only) and checks the name rules: 1 to 12
// characters, letters, digits and '_', starting with a letter or '_'.
std::string foldName(std::string_view name);
bool validVariableName(std::string_view foldedName);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_VARIABLE_NAMES_H
