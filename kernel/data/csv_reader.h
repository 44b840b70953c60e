// Reading a delimited text data file (RFC 4180 quoting, a header line of column names) into
// columns.
//
// Rules, in the order they are applied:
//  * The file is read in one go; a gzip file (found by its magic bytes) is inflated on the way
//    (file_kind.h). A UTF-8 byte-order mark at the start is skipped. Records end with CR LF, LF
//    or a lone CR; completely empty lines are skipped everywhere.
//  * The text is UTF-8; one that is not is read as Windows-1252, or from the encoding the
//    options name, converted to UTF-8 (text_encoding.h).
//  * Fields are separated by the delimiter: a comma, tab, semicolon or '|', detected from the
//    header and the first records (detectDelimiter), or given. A field may be enclosed in
//    double quotes (blanks before the opening and after the closing quote are ignored);
//    inside quotes, delimiters and line breaks are text and "" is one quote. A quote inside an
//    unquoted field is kept as text. Unquoted fields are trimmed of blanks (spaces, and tabs
//    unless the tab is the delimiter); quoted text is kept exactly.
//  * Control bytes other than tab, CR and LF (NUL, bytes 1-8, 11, 12, 14-31, 127) make the file
//    unreadable: it is not a text file (on its first line: it is a binary file).
//  * The first record holds the column headers; they become variable names by the rule of
//    variable_names.h (at most kMaxFileColumns of them). An empty first header marks a row-name
//    column: a string column, whatever its cells hold.
//  * Every further record has at most as many fields as the header; the fields a short record
//    lacks at its end are missing. A file with a header and no data is a file of 0 cases.
//  * A cell is missing when its trimmed text is empty, ".", "NA", "NaN", "nan", "-nan", "N/A",
//    "n/a", "NULL", "null" or "#N/A", or one of the file's own missing-value codes (a code
//    that is a number also matches every cell of that value). A cell is a number when its
//    trimmed text is a whole finite decimal number as std::from_chars reads it, with an
//    optional leading '+': "-0", ".5", "5.", "1e-5" are numbers; "inf", "0x10", "1e999" (too
//    large for a double), "1 000" are text. With the decimal comma (detectDecimalMark, or
//    given) the comma takes the place of the point: "1,5" is 1.5 and "1.5" is text. A number
//    too small for a double ("1e-400") reads as zero. The value -1e300 is the kernel's
//    missing-value code and is refused.
//  * A column whose non-missing cells are all numbers is numeric (a column of missing cells
//    too); any other column is a string column.
//
// The pieces a reader of parts of a file in parallel needs are separate functions:
// detectDelimiter and detectDecimalMark on the start of the text, classifyCell for one cell,
// variableNamesFromHeaders for the header.
#ifndef ORV_KERNEL_CSV_READER_H
#define ORV_KERNEL_CSV_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/data/table.h"

namespace orv::kernel {

// The delimiters detection chooses from, in the order that breaks ties.
inline constexpr char kDetectedDelimiters[] = {',', '\t', ';', '|'};
// How many records (the header included) delimiter and decimal-mark detection look at.
inline constexpr std::size_t kDetectionRecords = 64;

// The header line holds at most this many bytes (its line break not counted): it names at most
// kMaxDataColumns variables, and a file of one huge line (a file with no line breaks, or
// nothing but data) is refused at once rather than copied whole into names.
inline constexpr std::size_t kMaxHeaderLineBytes = std::size_t{16} << 20;

// Why a file was refused: a common-catalogue error number with its inserts. `where` names the
// file and, for faults inside it, the place as "file:line:column" (column = field number),
// followed by the offending name in quotes where there is one.
struct CsvError {
    int number = 0;
    std::string where;
    std::optional<int> integer;
    std::optional<std::string> secondText = std::nullopt;  // the {s2} insert, where there is one
};

// Parses the bytes of a data file (plain or gzip); `source` names it in error locations. On
// failure `table` is unspecified.
bool parseCsv(std::string_view content, std::string_view source, const CsvOptions& options,
              CsvTable& table, CsvError& error);
bool parseCsv(std::string_view content, std::string_view source, CsvTable& table, CsvError& error);
// Reads and parses a file.
bool readCsvFile(const std::string& path, const CsvOptions& options, CsvTable& table,
                 CsvError& error);
bool readCsvFile(const std::string& path, CsvTable& table, CsvError& error);

// With more than one thread (thread_pool.h), the records after the header are read in parallel,
// in stretches of about this many bytes cut at line feeds, with the very values, types, line
// numbers and errors of a reading in one go. Test hook: 0 restores the default.
void setReadStretchBytes(std::size_t bytes);

// A file read into a case store (CsvOptions::caseStore) writes the store's files into the
// temporary folder wave by wave; a wave that would leave less free there than a reserve (a
// tenth of the room free when the reading began, at most 1 GiB) ends the reading with
// kErrTemporaryFolderFull, which says about how much room the file needs. Test hook: the room
// free in the folder, in bytes (-1: ask the file system).
void setSpareTemporaryRoom(std::int64_t bytes);

// The delimiter of a text (its byte-order mark removed): of kDetectedDelimiters, the comma
// when it splits the header into two or more fields and every sampled record into as many;
// else the one that does so with the most fields (ties in the order of kDetectedDelimiters);
// else a blank when the header's fields split at blanks are all quoted and every sampled record
// splits into as many (or one more: row names), as R's write.table writes by default; else, of
// those that split the header, the one giving the most header fields; else the comma.
char detectDelimiter(std::string_view text);
// The decimal mark of a text with that delimiter: the comma when the delimiter is not a comma,
// some sampled data cell is a number written with a decimal comma ("-1,5") and none is one
// written with a decimal point; else the point.
char detectDecimalMark(std::string_view text, char delimiter);
// The same, and whether every sampled number with a decimal comma looks like a whole number
// with its thousands grouped ("1,234", "-12,500": one to three digits, no leading zero, a
// comma and three digits); then `groupingExample` holds the first such cell.
char detectDecimalMark(std::string_view text, char delimiter, std::string& groupingExample);

// How cells are read: the decimal mark and the file's own missing-value codes.
struct CellRules {
    char decimalMark = '.';
    std::vector<std::string> missingTexts;  // codes compared with the trimmed text
    std::vector<double> missingValues;      // the codes that read as numbers

    bool isMissingText(std::string_view trimmed) const;
    bool isMissingValue(double value) const;
};
// The rules for the options (the codes as numbers by the point rule).
CellRules makeCellRules(const CsvOptions& options, char decimalMark);

// The standard missing-value words, without a file's own codes.
bool isMissingWord(std::string_view trimmed);

enum class CellClass { Missing, Number, Text };
// Classifies the text of one cell (quotes already removed) by the rules above; a number's
// value goes into `value`. Without rules: the point and no codes of the file's own.
CellClass classifyCell(std::string_view text, const CellRules& rules, double& value);
CellClass classifyCell(std::string_view text, double& value);

// A header or cell quoted in a message, cut after kShownTextBytes bytes (with "..."): a cell
// of megabytes must not make a message of megabytes.
inline constexpr std::size_t kShownTextBytes = 40;
std::string shownText(std::string_view text);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CSV_READER_H
