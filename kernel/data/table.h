// The table a data file is read into: its columns (numbers or texts, on the heap or in a case
// store) and what USE may say about reading it. Kept apart from the CSV reader so that the data
// file's users see the table without the reader.
#ifndef ORV_KERNEL_DATA_TABLE_H
#define ORV_KERNEL_DATA_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

class CaseStore;

// Case counts travel as 32-bit integers through the C entry points.
inline constexpr std::size_t kMaxDataCases = 2147483646;

// What USE may say about a file; a 0 delimiter or decimal mark is detected.
struct CsvOptions {
    char delimiter = 0;
    char decimalMark = 0;                   // '.' or ','
    std::vector<std::string> missingCodes;  // further missing-value codes of this file
    // The file's encoding, as iconv names it; empty: UTF-8, or Windows-1252 when the text is
    // not valid UTF-8 (text_encoding.h).
    std::string encoding = {};
    // The numbers and the string columns' texts go into a case store (case_store.h) rather
    // than onto the heap.
    bool caseStore = false;
};

// Why a column that holds numbers is a string column: the first cell that is not a number
// (its line in the file and its text, shortened when long), and how many of its non-missing
// cells are numbers and how many are not.
struct TextColumnReason {
    std::size_t line = 0;
    std::string cell;
    std::size_t numberCells = 0;
    std::size_t textCells = 0;
};

struct CsvColumn {
    std::string name;
    std::string header;  // as the file writes it, blanks around it dropped
    bool isString = false;
    bool rowNames = false;  // the row-name column (its header was empty)
    // Numeric column: one value per case, the missing-value code when missing; on the heap,
    // or in the table's case store or its held numbers (then `numbers` is empty).
    std::vector<double> numbers;
    const double* stored = nullptr;
    const double* values() const { return stored ? stored : numbers.data(); }
    // String column: the values back to back; case i is text[offsets[i], offsets[i+1]).
    // A missing value is the empty text. In the table's case store instead (then `text` and
    // `offsets` are empty), the same with 8-byte ends: storedText[storedEnds[i], storedEnds[i+1]).
    std::string text;
    std::vector<std::uint32_t> offsets;
    const char* storedText = nullptr;
    const std::uint64_t* storedEnds = nullptr;
    TextColumnReason reason;  // string columns other than row names

    std::string_view stringValue(std::size_t caseIndex) const {
        if (storedEnds)
            return std::string_view(storedText + storedEnds[caseIndex],
                                    storedEnds[caseIndex + 1] - storedEnds[caseIndex]);
        return std::string_view(text).substr(offsets[caseIndex],
                                             offsets[caseIndex + 1] - offsets[caseIndex]);
    }
    // Where case i's value is found, for a read ahead.
    const void* stringPlace(std::size_t caseIndex) const {
        return storedEnds ? static_cast<const void*>(storedEnds + caseIndex)
                          : static_cast<const void*>(offsets.data() + caseIndex);
    }
};

struct CsvTable {
    std::vector<CsvColumn> columns;
    std::size_t cases = 0;
    char delimiter = ',';
    char decimalMark = '.';
    // The decimal comma was chosen by detection (not given); when every number written with
    // a comma had exactly three digits after it, as thousands are grouped, one such cell.
    bool decimalCommaDetected = false;
    std::string groupingExample;
    // Rows with fewer fields than the header (their last fields read as missing), and the
    // first one's line.
    std::size_t shortRows = 0;
    std::size_t firstShortRowLine = 0;
    // The encoding the text was taken for when no encoding was given and it is not UTF-8.
    std::string readAsEncoding;
    bool readFromText = false;  // parsed from a file's text (not handed over from memory)
    std::shared_ptr<const CaseStore> store;  // holds the numeric columns, when they are stored
    // Holds the numeric columns of a table handed over from memory (their `stored` points
    // into it).
    std::shared_ptr<const void> heldNumbers;
};

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_TABLE_H
