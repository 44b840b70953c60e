// Reading a CSV data file (RFC 4180 quoting, a header line of variable names) into columns.
//
// Rules, in the order they are applied:
//  * The file is read in one go. A UTF-8 byte-order mark at the start is skipped. Records end
//    with CR LF, LF or a lone CR; completely empty lines are skipped everywhere.
//  * Fields are separated by commas. A field may be enclosed in double quotes (blanks before
//    the opening and after the closing quote are ignored); inside quotes, commas and line
//    breaks are text and "" is one quote. A quote inside an unquoted field is kept as text.
//    Unquoted fields are trimmed of blanks (spaces and tabs); quoted text is kept exactly.
//  * Control bytes other than tab, CR and LF (NUL, bytes 1-8, 11, 12, 14-31, 127) make the file
//    unreadable: it is not a text file.
//  * The first record names the variables: folded to upper case, 1 to 12 characters, letters,
//    digits and '_', starting with a letter or '_', all different, at most 256 of them.
//  * Every further record must have exactly as many fields as the header. A file with a
//    header and no data is a file of 0 cases.
//  * A cell is missing when its trimmed text is empty, "." or "NA". A cell is a number when its
//    trimmed text is a whole finite decimal number as std::from_chars reads it, with an
//    optional leading '+': "-0", ".5", "5.", "1e-5" are numbers; "nan", "inf", "0x10", "1e999"
//    (too large for a double), "1,5" and "1 000" are text. A number too small for a double
//    ("1e-400") reads as zero. The value -1e300 is the kernel's missing-value code and is
//    refused.
//  * A column whose non-missing cells are all numbers is numeric (a column of missing cells
//    too); any other column is a string column.
#ifndef ORV_KERNEL_CSV_READER_H
#define ORV_KERNEL_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// Case counts travel as 32-bit integers through the C entry points.
inline constexpr std::size_t kMaxDataCases = 2147483646;

struct CsvColumn {
    std::string name;
    bool isString = false;
    // Numeric column: one value per case, the missing-value code when missing.
    std::vector<double> numbers;
    // String column: the values back to back; case i is text[offsets[i], offsets[i+1]).
    // A missing value is the empty text.
    std::string text;
    std::vector<std::uint32_t> offsets;

    std::string_view stringValue(std::size_t caseIndex) const {
        return std::string_view(text).substr(offsets[caseIndex],
                                             offsets[caseIndex + 1] - offsets[caseIndex]);
    }
};

struct CsvTable {
    std::vector<CsvColumn> columns;
    std::size_t cases = 0;
};

// Why a file was refused: a common-catalogue error number with its inserts. `where` names the
// file and, for faults inside it, the place as "file:line:column" (column = field number),
// followed by the offending name in quotes where there is one.
struct CsvError {
    int number = 0;
    std::string where;
    std::optional<int> integer;
};

// Parses CSV text; `source` names it in error locations. On failure `table` is unspecified.
bool parseCsv(std::string_view content, std::string_view source, CsvTable& table,
              CsvError& error);
// Reads and parses a file.
bool readCsvFile(const std::string& path, CsvTable& table, CsvError& error);

enum class CellKind { Missing, Number, Text };
// Classifies the text of one cell (quotes already removed) by the rules above; a number's
// value goes into `value`.
CellKind classifyCell(std::string_view text, double& value);

// Folds a name to upper case (ASCII letters only) and checks the name rules above.
std::string foldName(std::string_view name);
bool validVariableName(std::string_view foldedName);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CSV_READER_H
