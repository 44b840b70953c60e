// Delimited data files into columns: detection of the delimiter and decimal mark on the first
// records, then one scan that settles the column types and stores the numbers, and a second
// scan, only when some column turned out to hold text, that collects the text of those columns.
#include "kernel/data/csv_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <unordered_set>

#include "kernel/data/case_store.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/file_content.h"
#include "kernel/data/variable_names.h"
#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

enum ByteClass : unsigned char { kOrdinary = 0, kDelimiter = 1, kControl = 2 };

using ByteClasses = std::array<unsigned char, 256>;

constexpr ByteClasses makeByteClasses(char delimiter) {
    ByteClasses classes{};
    for (int b = 0; b < 32; ++b) classes[b] = kControl;
    classes[127] = kControl;
    classes['\t'] = kOrdinary;
    classes[static_cast<unsigned char>(delimiter)] = kDelimiter;
    classes['\r'] = kDelimiter;
    classes['\n'] = kDelimiter;
    return classes;
}
// The comma's table is built once, at compile time; others when a file needs them.
constexpr ByteClasses kCommaClasses = makeByteClasses(',');

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Texts that R, pandas, NumPy and spreadsheets write for a missing value.
constexpr std::string_view kMissingWords[] = {".",    "NA",   "NaN",  "nan", "-nan", "N/A",
                                              "n/a",  "NULL", "null", "#N/A"};

// The decimal order of magnitude m of a number text (the value lies in [10^(m-1), 10^m)),
// used only for texts std::from_chars found out of range: a negative m means the value is
// too small for a double, a positive one that it is too large. Saturates on huge exponents.
long long decimalMagnitude(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long position = 0;   // digits of the integer part after the first nonzero digit
    bool seenNonzero = false;
    bool inFraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            inFraction = true;
        } else if (c >= '0' && c <= '9') {
            if (!seenNonzero && c != '0') seenNonzero = true;
            if (!inFraction && seenNonzero) ++position;
            if (inFraction && !seenNonzero) --position;
        } else {
            break;
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    return position + exponent;
}

// Powers of ten that are exact doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain decimals of most data files ("-12.375") without the general parser: with at most
// 15 digits the digits form an exact double m, and with at most 22 of them after the point
// 10^k is exact too, so the one correctly rounded division m / 10^k is the correctly rounded
// value of the decimal (Clinger 1990, "How to read floating point numbers accurately").
// Anything else (an exponent, more digits) is left to std::from_chars.
bool readPlainDecimal(const char*& p, const char* end, char decimalMark, double& value) {
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    std::uint64_t digits = 0;
    int count = 0;
    int fraction = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q, ++count)
        digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    if (q < end && *q == decimalMark) {
        for (++q; q < end && *q >= '0' && *q <= '9'; ++q, ++count, ++fraction)
            digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (count == 0 || count > 15) return false;
    if (q < end && (*q == 'e' || *q == 'E')) return false;
    value = static_cast<double>(digits) / kExactPowersOfTen[fraction];
    if (negative) value = -value;
    p = q;
    return true;
}


// "source:line:column", the place of a cell in messages.
std::string cellLocation(std::string_view source, std::size_t line, std::size_t column) {
    return std::string(source) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

struct Field {
    std::string_view text;  // unquoted: trimmed of blanks; quoted: the text between the quotes
    bool quoted = false;
    bool endsRecord = false;
};

// Walks the records and fields of the text. Locations are "source:line:column", the line
// being where the field starts and the column the field's number.
class Scanner {
public:
    Scanner(std::string_view content, std::string_view source, char delimiter, char decimalMark)
        : p_(content.data()),
          end_(content.data() + content.size()),
          source_(source),
          delimiter_(delimiter),
          decimalMark_(decimalMark),
          // A decimal mark that is also the delimiter can only stand inside quotes.
          fastNumbers_(decimalMark != delimiter),
          classes_(delimiter == ',' ? kCommaClasses : makeByteClasses(delimiter)) {}

    const char* position() const { return p_; }
    std::size_t line() const { return line_; }
    std::size_t fieldLine() const { return fieldLine_; }
    void seek(const char* position, std::size_t line) {
        p_ = position;
        line_ = line;
    }

    // Skips empty lines; false at the end of the text.
    bool startRecord() {
        while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) {
            if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') ++p_;
            ++p_;
            ++line_;
        }
        return p_ < end_;
    }

    // The common case of numeric data: an unquoted finite number directly followed by its
    // delimiter. Anything else is left to nextField (which classifies it the same way).
    bool tryNumber(double& value, bool& endsRecord) {
        fieldLine_ = line_;
        if (p_ == end_ || !fastNumbers_) return false;
        const char c = *p_;
        if (!((c >= '0' && c <= '9') || c == '-' || c == decimalMark_)) return false;
        const char* q = p_;
        if (!readPlainDecimal(q, end_, decimalMark_, value) || !endsField(q)) {
            // std::from_chars knows only the point; other numbers go the slow way.
            if (decimalMark_ != '.') return false;
            const auto result = std::from_chars(p_, end_, value);
            if (result.ec != std::errc{} || !endsField(result.ptr) || !std::isfinite(value))
                return false;
            q = result.ptr;
        }
        p_ = q;
        consumeDelimiter(endsRecord);
        return true;
    }

    bool nextField(Field& field, std::size_t column, CsvError& error) {
        fieldLine_ = line_;
        const char* q = p_;
        while (q < end_ && isPadding(*q)) ++q;
        if (q < end_ && *q == '"') return quotedField(q + 1, field, column, error);

        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const auto* uend = reinterpret_cast<const unsigned char*>(end_);
        while (u < uend) {
            const unsigned char kind = classes_[*u];
            if (kind == kOrdinary) {
                ++u;
                continue;
            }
            if (kind == kDelimiter) break;
            return controlByte(*u, line_, column, error);
        }
        const char* stop = reinterpret_cast<const char*>(u);
        field.text = trimBlanks(std::string_view(p_, static_cast<std::size_t>(stop - p_)));
        field.quoted = false;
        p_ = stop;
        consumeDelimiter(field.endsRecord);
        return true;
    }

    std::string location(std::size_t column) const { return locationAt(fieldLine_, column); }

private:
    bool endsField(const char* p) const {
        return p == end_ || *p == delimiter_ || *p == '\n' || *p == '\r';
    }
    // Blanks around a quoted field; a tab delimiter is never one.
    bool isPadding(char c) const {
        return (c == ' ' && delimiter_ != ' ') || (c == '\t' && delimiter_ != '\t');
    }

    std::string locationAt(std::size_t line, std::size_t column) const {
        return cellLocation(source_, line, column);
    }

    // A control byte on the first line says the file never was text.
    bool controlByte(unsigned char byte, std::size_t line, std::size_t column, CsvError& error) {
        error = CsvError{line == 1 ? kErrBinaryFile : kErrControlByte, locationAt(line, column),
                         static_cast<int>(byte)};
        return false;
    }

    bool quotedField(const char* q, Field& field, std::size_t column, CsvError& error) {
        scratch_.clear();
        bool escaped = false;
        const char* segment = q;
        for (;;) {
            if (q == end_) {
                error = CsvError{kErrUnterminatedQuote, location(column), std::nullopt};
                return false;
            }
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                if (q + 1 < end_ && q[1] == '"') {  // "" stands for one quote
                    scratch_.append(segment, static_cast<std::size_t>(q + 1 - segment));
                    q += 2;
                    segment = q;
                    escaped = true;
                    continue;
                }
                if (escaped) {
                    scratch_.append(segment, static_cast<std::size_t>(q - segment));
                    field.text = scratch_;
                } else {
                    field.text = std::string_view(segment, static_cast<std::size_t>(q - segment));
                }
                ++q;
                break;
            }
            if (c == '\n' || (c == '\r' && !(q + 1 < end_ && q[1] == '\n')))
                ++line_;
            else if (classes_[c] == kControl)
                return controlByte(c, line_, column, error);
            ++q;
        }
        while (q < end_ && isPadding(*q)) ++q;
        if (q < end_ && *q != delimiter_ && *q != '\r' && *q != '\n') {
            error = CsvError{kErrTextAfterQuote, locationAt(line_, column), std::nullopt};
            return false;
        }
        p_ = q;
        field.quoted = true;
        consumeDelimiter(field.endsRecord);
        return true;
    }

    void consumeDelimiter(bool& endsRecord) {
        if (p_ == end_) {
            endsRecord = true;
            return;
        }
        const char c = *p_++;
        if (c == delimiter_) {
            endsRecord = false;
            return;
        }
        if (c == '\r' && p_ < end_ && *p_ == '\n') ++p_;
        ++line_;
        endsRecord = true;
    }

    const char* p_;
    const char* end_;
    std::string_view source_;
    char delimiter_;
    char decimalMark_;
    bool fastNumbers_;
    ByteClasses classes_;
    std::size_t line_ = 1;
    std::size_t fieldLine_ = 1;
    std::string scratch_;
};

// A name SAVE gave the second column of one variable (a by-variable that is also analysed):
// the first name with a suffix _2, _3 ... in place of its last characters (uniqueName in
// kernel/matrix_file). `names` are the file's folded names. The first name's stem (the name
// before the suffix) when it is one, else nothing.
std::optional<std::string> renamedRepeatStem(const std::string& name,
                                             const std::unordered_set<std::string>& names) {
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string::npos || underscore + 1 >= name.size()) return std::nullopt;
    const std::string digits = name.substr(underscore + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0' ||
        digits == "1")
        return std::nullopt;
    std::string first = name.substr(0, underscore);
    if (names.count(first) != 0) return first;
    // A name of full width may stand for a longer first name cut short to make room.
    if (name.size() != static_cast<std::size_t>(kNameWidth)) return std::nullopt;
    for (const std::string& other : names)
        if (other.size() > first.size() && other != name && other.compare(0, first.size(), first) == 0)
            return first;
    return std::nullopt;
}

// The columns of a header that count toward kMaxFileColumns. The columns SAVE adds around the
// analysed variables do not count: ROWTYPE_ and VARNAME_ (a matrix's label columns, also when
// an earlier saved matrix brought them in as by-variables) and a renamed repeat. Every file
// SAVE writes therefore counts at most kMaxVariables; an ordinary header counts every column.
// SAVE repeats a variable once, so only the first repeat of a stem goes uncounted: a header of
// repeated measures (V, V_2, V_3 ...) counts all but one of them.
std::size_t countedColumns(const std::vector<std::string>& headers) {
    std::vector<std::string> folded;
    folded.reserve(headers.size());
    for (const std::string& header : headers) folded.push_back(variableNameFromHeader(header));
    const std::unordered_set<std::string> names(folded.begin(), folded.end());
    std::unordered_set<std::string> repeatedStems;
    std::size_t counted = 0;
    for (const std::string& name : folded) {
        if (name == "ROWTYPE_" || name == "VARNAME_") continue;
        const std::optional<std::string> stem = renamedRepeatStem(name, names);
        if (stem && repeatedStems.insert(*stem).second) continue;
        ++counted;
    }
    return counted;
}

// R's write.table with its default row names writes no header cell for them: the header
// line holds one field fewer than the rows; `lacksRowNames` puts the empty first header
// back, which marks that column as the row names.
bool readHeader(Scanner& scanner, bool lacksRowNames, CsvTable& table, CsvError& error) {
    std::vector<std::string> headers;
    if (lacksRowNames) headers.emplace_back();
    Field field;
    std::size_t column = 0;
    // Where a column beyond kMaxFileColumns begins: the refusal names it unless the columns
    // beyond are those a saved file adds (countedColumns).
    std::string firstBeyondLimit;
    do {
        ++column;
        if (headers.size() == static_cast<std::size_t>(kMaxFileColumns))
            firstBeyondLimit = scanner.location(column);
        if (headers.size() >= static_cast<std::size_t>(kMaxDataColumns)) {
            error = CsvError{kErrTooManyVariables, firstBeyondLimit, kMaxFileColumns};
            return false;
        }
        if (!scanner.nextField(field, column, error)) return false;
        headers.emplace_back(trimBlanks(field.text));
    } while (!field.endsRecord);
    if (headers.size() > static_cast<std::size_t>(kMaxFileColumns) &&
        countedColumns(headers) > static_cast<std::size_t>(kMaxFileColumns)) {
        error = CsvError{kErrTooManyVariables, firstBeyondLimit, kMaxFileColumns};
        return false;
    }
    HeaderNames names = variableNamesFromHeaders(headers);
    table.columns.resize(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) {
        CsvColumn& added = table.columns[c];
        added.name = std::move(names.names[c]);
        added.header = std::move(headers[c]);
    }
    if (names.rowNames) {
        table.columns.front().rowNames = true;
        table.columns.front().isString = true;
    }
    return true;
}

std::size_t countByte(std::string_view text, char byte) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p))))) {
        ++count;
        ++p;
    }
    return count;
}

// Line feeds are counted in parallel in parts of at least this many bytes.
constexpr std::int64_t kCountingPartBytes = std::int64_t{1} << 22;

struct LineFeedCount {
    std::string_view text;
    bool mappedText;
    std::vector<std::size_t> counts;  // one a part
};

void countLineFeedsPart(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& c = *static_cast<LineFeedCount*>(context);
    std::size_t count = 0;
    for (std::int64_t at = first; at < last; at += kCountingPartBytes) {
        const std::string_view text = c.text.substr(
            static_cast<std::size_t>(at),
            static_cast<std::size_t>(std::min(kCountingPartBytes, last - at)));
        count += countByte(text, '\n');
        if (c.mappedText) releaseMappedText(text);
    }
    c.counts[static_cast<std::size_t>(part)] = count;
}

// An upper bound of the number of records, to size the columns once: every record but the
// last ends with a line break. The pages of a mapped text are let go behind the count.
std::size_t estimateRecords(std::string_view rest, bool mappedText) {
    LineFeedCount count{rest, mappedText, {}};
    const auto bytes = static_cast<std::int64_t>(rest.size());
    const int parts = partsFor(bytes, kCountingPartBytes);
    count.counts.assign(static_cast<std::size_t>(parts), 0);
    parallelFor(bytes, parts, countLineFeedsPart, &count);
    std::size_t breaks = 0;
    for (std::size_t n : count.counts) breaks += n;
    if (breaks == 0) breaks = countByte(rest, '\r');  // perhaps lone CR line ends
    return std::min(breaks + 1, kMaxDataCases);
}

// An upper bound of the number of records from the size of the text alone: every record has
// exactly `fields` fields, so fields - 1 delimiters, and all but the last a line break; n
// records take at least n fields - 1 bytes.
std::size_t recordsAtMost(std::string_view rest, std::size_t fields) {
    return std::min((rest.size() + 1) / std::max<std::size_t>(fields, 1) + 1, kMaxDataCases);
}

// What one stretch of records makes of a column.
struct StretchColumn {
    bool isString = false;
    std::vector<double> numbers;  // numeric so far: one value per record of the stretch
    std::size_t textLine = 0;     // the line of the cell that made it a string column here
    std::string textCell;
    std::size_t reservedLine = 0;  // the first cell holding the reserved code (0: none)
};

// The records that start in [from, until) of the text, read by one scanner. A stretch is read
// as if `from` were a record start on line `fromLine`; whether it was is checked afterwards.
struct Stretch {
    const char* from = nullptr;
    const char* until = nullptr;
    std::size_t fromLine = 1;
    std::size_t rowLimit = kMaxDataCases;  // records the file may still take
    // Results: the first record's start and line, where the next record starts and its line.
    const char* begin = nullptr;
    std::size_t beginLine = 1;
    const char* end = nullptr;
    std::size_t endLine = 1;
    std::size_t rows = 0;
    std::size_t shortRows = 0;       // rows with fewer fields than the header
    std::size_t firstShortLine = 0;  // the first one's line
    std::vector<StretchColumn> columns;
    bool ok = false;
    CsvError error;
};

// First scan of a stretch: every record's fields are checked and the numeric columns stored; a
// column whose cell is text becomes a string column and its numbers are dropped.
bool readStretch(const Scanner& pattern, const CellRules& rules, Stretch& stretch) {
    Scanner scanner = pattern;
    scanner.seek(stretch.from, stretch.fromLine);
    const std::size_t n = stretch.columns.size();
    const bool numericCodes = !rules.missingValues.empty();
    stretch.rows = 0;
    stretch.shortRows = 0;
    stretch.firstShortLine = 0;
    for (StretchColumn& column : stretch.columns) {
        column.numbers.clear();
        column.textLine = 0;
        column.reservedLine = 0;
    }
    Field field;
    std::size_t& rows = stretch.rows;
    CsvError& error = stretch.error;
    bool started = false;
    while (scanner.startRecord() && scanner.position() < stretch.until) {
        if (!started) {
            stretch.begin = scanner.position();
            stretch.beginLine = scanner.line();
            started = true;
        }
        if (rows == stretch.rowLimit) {
            error = CsvError{kErrTooManyCases, scanner.location(1),
                             static_cast<int>(kMaxDataCases)};
            return false;
        }
        const std::size_t recordLine = scanner.line();
        for (std::size_t c = 0; c < n; ++c) {
            StretchColumn& column = stretch.columns[c];
            bool endsRecord = false;
            double value = 0.0;
            bool isNumber = false;
            if (!column.isString && scanner.tryNumber(value, endsRecord)) {
                isNumber = true;
            } else {
                if (!scanner.nextField(field, c + 1, error)) return false;
                endsRecord = field.endsRecord;
                if (!column.isString) {
                    switch (classifyCell(field.text, rules, value)) {
                        case CellClass::Missing:
                            column.numbers.push_back(kMissingCode);
                            break;
                        case CellClass::Number:
                            isNumber = true;
                            break;
                        case CellClass::Text:
                            column.isString = true;
                            column.textLine = scanner.fieldLine();
                            column.textCell = shownText(trimBlanks(field.text));
                            std::vector<double>().swap(column.numbers);
                            break;
                    }
                }
            }
            if (isNumber && numericCodes && rules.isMissingValue(value)) {
                column.numbers.push_back(kMissingCode);
                isNumber = false;
            }
            if (isNumber) {
                if (value == kMissingCode && column.reservedLine == 0)
                    column.reservedLine = scanner.fieldLine();
                column.numbers.push_back(value);
            }
            if (endsRecord && c + 1 < n) {
                // A short row: the fields it lacks at its end are missing, as R's read.csv
                // (fill) and pandas read them; USE counts such rows in a note.
                for (std::size_t m = c + 1; m < n; ++m)
                    if (!stretch.columns[m].isString) stretch.columns[m].numbers.push_back(kMissingCode);
                if (stretch.shortRows++ == 0) stretch.firstShortLine = recordLine;
                break;
            }
            if (!endsRecord && c + 1 == n) {
                error = CsvError{kErrTooManyFields, scanner.location(n + 1),
                                 static_cast<int>(n)};
                return false;
            }
        }
        ++rows;
    }
    stretch.end = scanner.position();
    stretch.endLine = scanner.line();
    if (!started) {
        stretch.begin = stretch.end;
        stretch.beginLine = stretch.endLine;
    }
    return true;
}

// Bytes of text one stretch holds when the records are read in parallel: large enough that a
// thread's start-up and the merge are small beside the parsing, small enough that a wave of
// stretches (one per thread) keeps its numbers in the caches' reach and off the memory peak.
constexpr std::size_t kStretchBytes = std::size_t{4} << 20;
std::size_t gStretchBytes = kStretchBytes;  // a test makes it small

// The start of the line after `p` (or `end`): a candidate record start. It is one only when the
// line break is not inside a quoted field, which the reading of the stretch before it shows.
const char* nextLineStart(const char* p, const char* end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return lf ? static_cast<const char*>(lf) + 1 : end;
}

// The stretches' cut points: about every kStretchBytes, each just after a line feed.
std::vector<const char*> stretchCuts(const char* first, const char* end, std::size_t bytes) {
    std::vector<const char*> cuts{first};
    while (static_cast<std::size_t>(end - cuts.back()) > bytes) {
        const char* cut = nextLineStart(cuts.back() + bytes, end);
        if (cut >= end) break;
        cuts.push_back(cut);
    }
    cuts.push_back(end);
    return cuts;
}

CsvError storeError(std::string_view source, int code) {
    return CsvError{kErrDataFileUnreadable,
                    std::string(source) + " (" + caseStoreErrorText(code) + ")", std::nullopt};
}

// The columns as readValues found them, and the stretches it merges into them, in file order.
class ValueMerger {
public:
    // The numbers go to `store` when there is one, else onto the heap, sized for `estimate`.
    ValueMerger(CsvTable& table, std::string_view source, std::size_t estimate, CaseStore* store)
        : table_(table),
          source_(source),
          store_(store),
          reservedLine_(table.columns.size(), 0),
          stored_(table.columns.size(), 0),
          writeError_(table.columns.size(), 0) {
        if (store) return;
        for (CsvColumn& column : table.columns) {
            if (column.isString) continue;
            column.numbers.reserve(estimate);
            adviseHugePages(column.numbers.data(), estimate * sizeof(double));
        }
    }

    // Stretches read from their true starts, each one's lines `shifts[k]` short of the file's.
    // The columns are independent, so they take them in parallel.
    void merge(std::vector<Stretch>& stretches, std::size_t count,
               const std::vector<std::size_t>& shifts) {
        stretches_ = &stretches;
        count_ = count;
        shifts_ = &shifts;
        const auto columns = static_cast<std::int64_t>(table_.columns.size());
        parallelFor(columns, static_cast<int>(columns), mergePart, this);
        for (std::size_t k = 0; k < count; ++k) table_.cases += stretches[k].rows;
    }

    // The reserved missing-value code refuses the file only in a column that stayed numeric.
    bool finish(CsvError& error) {
        for (int code : writeError_) {
            if (code != 0) {
                error = storeError(source_, code);
                return false;
            }
        }
        for (std::size_t c = 0; c < table_.columns.size(); ++c) {
            if (!table_.columns[c].isString && reservedLine_[c] != 0) {
                error = CsvError{kErrReservedValue, cellLocation(source_, reservedLine_[c], c + 1),
                                 std::nullopt};
                return false;
            }
        }
        return true;
    }

private:
    static void mergePart(void* context, int, std::int64_t first, std::int64_t last) {
        auto& self = *static_cast<ValueMerger*>(context);
        for (std::int64_t c = first; c < last; ++c) self.mergeColumn(static_cast<std::size_t>(c));
    }

    void mergeColumn(std::size_t c) {
        CsvColumn& column = table_.columns[c];
        for (std::size_t k = 0; k < count_ && !column.isString; ++k) {
            StretchColumn& part = (*stretches_)[k].columns[c];
            const std::size_t shift = (*shifts_)[k];
            if (part.isString) {
                column.isString = true;
                column.reason.line = part.textLine + shift;
                column.reason.cell = std::move(part.textCell);
                std::vector<double>().swap(column.numbers);
                column.stored = nullptr;
                break;
            }
            if (part.reservedLine != 0 && reservedLine_[c] == 0)
                reservedLine_[c] = part.reservedLine + shift;
            if (store_) {
                if (!store_->write(c, stored_[c], part.numbers.data(), part.numbers.size()) &&
                    writeError_[c] == 0)
                    writeError_[c] = errno;
                stored_[c] += part.numbers.size();
                column.stored = store_->column(c);
            } else if (column.numbers.empty() && column.numbers.capacity() < part.numbers.size())
                column.numbers.swap(part.numbers);
            else
                column.numbers.insert(column.numbers.end(), part.numbers.begin(),
                                      part.numbers.end());
        }
    }

    CsvTable& table_;
    std::string_view source_;
    CaseStore* store_;
    std::vector<std::size_t> reservedLine_;
    std::vector<std::size_t> stored_;  // numbers written into the store, by column
    std::vector<int> writeError_;      // the first failed write's errno, by column
    std::vector<Stretch>* stretches_ = nullptr;
    std::size_t count_ = 0;
    const std::vector<std::size_t>* shifts_ = nullptr;
};

struct StretchWave {
    const Scanner* pattern;
    const CellRules* rules;
    std::vector<Stretch>* stretches;
};

void readStretchPart(void* context, int, std::int64_t first, std::int64_t last) {
    auto& wave = *static_cast<StretchWave*>(context);
    for (std::int64_t k = first; k < last; ++k) {
        Stretch& stretch = (*wave.stretches)[static_cast<std::size_t>(k)];
        stretch.ok = readStretch(*wave.pattern, *wave.rules, stretch);
    }
}

// The progress display (on a terminal, once the reading has lasted long enough to notice)
// counts mebibytes of the text.
void showReading(std::size_t done, std::size_t total) {
    const int counter = static_cast<int>(done >> 20);
    const int whole = static_cast<int>(total >> 20) + 1;
    const int mode = kProgressWholeWork;
    SHOTIM_EX(done == total ? &whole : &counter, &whole, &mode);
}

// Between two waves: Ctrl-C ends the reading (the caller drops what was read, and the case
// store with it), else the progress display moves on.
bool betweenWaves(std::string_view rest, std::size_t done, CsvError& error) {
    if (INTCHK()) {
        error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
        return false;
    }
    showReading(done, rest.size());
    return true;
}

// Where the records of each stretch start, as the first scan found them (a true record start
// and its line), and where the last one ends: the second scan reads the same stretches.
struct RecordStretches {
    std::vector<const char*> starts;
    std::vector<std::size_t> lines;
    std::size_t count() const { return starts.size() - 1; }
};

// Where the numbers go and whether the text is a mapped file whose pages may be let go.
struct TextReading {
    bool caseStore = false;
    bool mappedText = false;
};

// A stretch starts from the column types found before it: a string column's cells need no
// reading as numbers.
void startTypes(const CsvTable& table, Stretch& stretch) {
    for (std::size_t c = 0; c < table.columns.size(); ++c)
        stretch.columns[c].isString = table.columns[c].isString;
}

// First scan over the records from the scanner's position. With more than one thread the text
// is cut at line feeds into stretches read in parallel, one wave of one stretch a thread at a
// time. A cut is a guess: a line feed inside a quoted field is no record boundary. The stretches
// are then taken in file order; one that did not start where the one before it ended (its
// start lay inside a quoted field), or that failed, is read again on this thread from the true
// start and line, so every value, type, line number and error is the one a reading in one go
// gives.
//
// With a case store the stretches are read in waves on one thread too, so neither the numbers
// nor (when it is mapped) the file's text are held in memory whole: each wave is written into
// the store and its pages, and the text it read, are taken out of memory.
bool readValues(Scanner& scanner, const CellRules& rules, std::string_view content,
                std::string_view source, const TextReading& reading, CsvTable& table,
                RecordStretches& bounds, std::shared_ptr<CaseStore>& storeOut, TemporaryRoom& room,
                CsvError& error) {
    const char* first = scanner.position();
    const char* end = content.data() + content.size();
    const std::string_view rest(first, static_cast<std::size_t>(end - first));
    // The store needs no count: its map takes a bound (addresses only, about 8 bytes for each
    // byte of text), and its files' room grows as they are written. Counting the line feeds
    // first cost a pass over the whole text (about a seventh of a reading on 8 threads). Where
    // the system will not map that much (a limit on the address space), the count sizes it.
    std::size_t estimate = reading.caseStore ? recordsAtMost(rest, table.columns.size())
                                             : estimateRecords(rest, reading.mappedText);
    const int threads =
        std::max(partsFor(static_cast<std::int64_t>(rest.size() / gStretchBytes), 1), 1);
    std::shared_ptr<CaseStore> store;
    if (reading.caseStore) {
        int code = 0;
        store = CaseStore::create(table.columns.size(), estimate, code);
        if (!store && code == ENOMEM) {
            estimate = estimateRecords(rest, reading.mappedText);
            store = CaseStore::create(table.columns.size(), estimate, code);
        }
        if (!store) {
            error = storeError(source, code);
            return false;
        }
    }
    const std::vector<const char*> cuts = threads > 1 || store
                                              ? stretchCuts(first, end, gStretchBytes)
                                              : std::vector<const char*>{first, end};
    const std::size_t count = cuts.size() - 1;
    const bool inOneGo = count == 1 && !store;
    // Read in one go, the stretch's columns become the table's; else the table's are filled
    // stretch by stretch.
    ValueMerger merger(table, source, inOneGo ? 0 : estimate, store.get());
    std::vector<Stretch> wave(std::min<std::size_t>(count, static_cast<std::size_t>(threads)));
    for (Stretch& stretch : wave) {
        stretch.columns.resize(table.columns.size());
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            StretchColumn& column = stretch.columns[c];
            column.isString = table.columns[c].isString;
            if (inOneGo && !column.isString) {
                column.numbers.reserve(estimate);
                adviseHugePages(column.numbers.data(), estimate * sizeof(double));
            }
        }
    }
    const char* trueStart = first;
    std::size_t trueLine = scanner.line();
    std::size_t rowsBefore = 0;
    std::vector<std::size_t> shifts(wave.size());
    const char* released = first;  // the text before it is out of memory
    for (std::size_t at = 0; at < count; at += wave.size()) {
        if (at > 0 && !betweenWaves(rest, static_cast<std::size_t>(trueStart - first), error))
            return false;
        const std::size_t inWave = std::min(wave.size(), count - at);
        for (std::size_t k = 0; k < inWave; ++k) {
            wave[k].from = k == 0 ? trueStart : cuts[at + k];
            wave[k].fromLine = k == 0 ? trueLine : 1;
            wave[k].until = cuts[at + k + 1];
            wave[k].rowLimit = kMaxDataCases;
            startTypes(table, wave[k]);
        }
        StretchWave context{&scanner, &rules, &wave};
        parallelFor(static_cast<std::int64_t>(inWave), static_cast<int>(inWave), readStretchPart,
                    &context);
        for (std::size_t k = 0; k < inWave; ++k) {
            Stretch& stretch = wave[k];
            const std::size_t rowsLeft = kMaxDataCases - rowsBefore;
            if (!stretch.ok || stretch.begin != trueStart || stretch.rows > rowsLeft) {
                stretch.from = trueStart;
                stretch.fromLine = trueLine;
                stretch.rowLimit = rowsLeft;
                startTypes(table, stretch);
                if (!readStretch(scanner, rules, stretch)) {
                    error = stretch.error;
                    return false;
                }
            }
            // How far the stretch's line numbers fall short of the file's. A stretch read from
            // the true start knows the true line of that start; one read from its cut knows the
            // line of its first record, which is the true start. (A stretch of empty lines has
            // no record: its begin is where the blank lines end, not a line to shift by.)
            shifts[k] = stretch.from == trueStart ? trueLine - stretch.fromLine
                                                  : trueLine - stretch.beginLine;
            rowsBefore += stretch.rows;
            if (stretch.shortRows > 0) {
                if (table.shortRows == 0) table.firstShortRowLine = stretch.firstShortLine + shifts[k];
                table.shortRows += stretch.shortRows;
            }
            bounds.starts.push_back(trueStart);
            bounds.lines.push_back(trueLine);
            trueStart = stretch.end;
            trueLine = stretch.endLine + shifts[k];
        }
        if (store) {
            // What the merge will write: the numbers of the columns still numeric.
            std::uint64_t bytes = 0;
            for (std::size_t c = 0; c < table.columns.size(); ++c) {
                for (std::size_t k = 0; k < inWave && !table.columns[c].isString; ++k) {
                    const StretchColumn& part = wave[k].columns[c];
                    if (part.isString) break;
                    bytes += part.numbers.size() * sizeof(double);
                }
            }
            const double done = rest.empty() ? 1.0
                                             : static_cast<double>(trueStart - first) /
                                                   static_cast<double>(rest.size());
            if (!room.allows(bytes, done, error)) return false;
        }
        merger.merge(wave, inWave, shifts);
        if (reading.mappedText) {
            releaseMappedText(std::string_view(released, static_cast<std::size_t>(trueStart - released)));
            released = trueStart;
        }
    }
    bounds.starts.push_back(trueStart);
    bounds.lines.push_back(trueLine);
    if (count > 1) showReading(rest.size(), rest.size());
    if (!merger.finish(error)) return false;
    if (store)
        for (std::size_t c = 0; c < table.columns.size(); ++c)
            if (table.columns[c].isString) store->discard(c);
    storeOut = std::move(store);
    if (estimate > table.cases + table.cases / 4 + 1024)
        for (CsvColumn& column : table.columns) column.numbers.shrink_to_fit();
    return true;
}

// Second scan, over text the first one has already checked: the values of the string columns,
// and, for a string column that is not the row names, how many of its cells are numbers.
bool collectText(Scanner& scanner, const CellRules& rules, CsvTable& table, CsvError& error) {
    const std::size_t n = table.columns.size();
    for (CsvColumn& column : table.columns) {
        if (!column.isString) continue;
        column.offsets.reserve(table.cases + 1);
        column.offsets.push_back(0);
    }
    Field field;
    while (scanner.startRecord()) {
        bool ended = false;
        for (std::size_t c = 0; c < n; ++c) {
            CsvColumn& column = table.columns[c];
            if (ended) {  // past the end of a short row: missing
                if (column.isString)
                    column.offsets.push_back(static_cast<std::uint32_t>(column.text.size()));
                continue;
            }
            if (!scanner.nextField(field, c + 1, error)) return false;
            ended = field.endsRecord;
            if (!column.isString) continue;
            double value = 0.0;
            const CellClass kind = classifyCell(field.text, rules, value);
            if (kind != CellClass::Missing) {
                if (column.text.size() + field.text.size() >
                    std::numeric_limits<std::uint32_t>::max()) {
                    error = CsvError{kErrStringColumnTooLarge, scanner.location(c + 1),
                                     std::nullopt};
                    return false;
                }
                column.text.append(field.text);
                ++(kind == CellClass::Number ? column.reason.numberCells : column.reason.textCells);
            }
            column.offsets.push_back(static_cast<std::uint32_t>(column.text.size()));
        }
    }
    return true;
}

// The string columns' values in one stretch, to be put after those of the stretches before it.
struct TextPart {
    std::vector<std::string> text;                   // by column (string columns only)
    std::vector<std::vector<std::uint32_t>> ends;    // each value's end in `text`
    std::vector<std::size_t> numberCells, textCells;
    bool ok = false;  // false: a value does not fit (the serial scan then says where)
};

struct TextScan {
    const Scanner* pattern;
    const CellRules* rules;
    const CsvTable* table;
    const RecordStretches* bounds;
    bool mappedText;  // its pages go once a stretch is read
    std::size_t firstStretch;  // of the wave being read
    std::vector<TextPart>* parts;
};

bool collectStretchText(const TextScan& scan, std::size_t k, TextPart& part) {
    Scanner scanner = *scan.pattern;
    scanner.seek(scan.bounds->starts[k], scan.bounds->lines[k]);
    const char* until = scan.bounds->starts[k + 1];
    const std::size_t n = scan.table->columns.size();
    part.text.assign(n, std::string());
    part.ends.assign(n, {});
    part.numberCells.assign(n, 0);
    part.textCells.assign(n, 0);
    Field field;
    CsvError ignored;  // the first scan checked every field
    while (scanner.startRecord() && scanner.position() < until) {
        bool ended = false;
        for (std::size_t c = 0; c < n; ++c) {
            if (ended) {  // past the end of a short row: missing
                if (scan.table->columns[c].isString)
                    part.ends[c].push_back(static_cast<std::uint32_t>(part.text[c].size()));
                continue;
            }
            if (!scanner.nextField(field, c + 1, ignored)) return false;
            ended = field.endsRecord;
            if (!scan.table->columns[c].isString) continue;
            double value = 0.0;
            const CellClass kind = classifyCell(field.text, *scan.rules, value);
            std::string& text = part.text[c];
            if (kind != CellClass::Missing) {
                if (text.size() + field.text.size() > std::numeric_limits<std::uint32_t>::max())
                    return false;
                text.append(field.text);
                ++(kind == CellClass::Number ? part.numberCells[c] : part.textCells[c]);
            }
            part.ends[c].push_back(static_cast<std::uint32_t>(text.size()));
        }
    }
    if (scan.mappedText)
        releaseMappedText(std::string_view(
            scan.bounds->starts[k], static_cast<std::size_t>(until - scan.bounds->starts[k])));
    return true;
}

void collectTextPart(void* context, int, std::int64_t first, std::int64_t last) {
    auto& scan = *static_cast<TextScan*>(context);
    for (std::int64_t k = first; k < last; ++k) {
        const auto stretch = scan.firstStretch + static_cast<std::size_t>(k);
        TextPart& part = (*scan.parts)[static_cast<std::size_t>(k)];
        part.ok = collectStretchText(scan, stretch, part);
    }
}

// Puts one stretch's values after those before it, in the store or on the heap; false when a
// heap column would pass 4 GB.
bool appendTextPart(TextPart& part, std::size_t c, CaseStore* store, CsvColumn& column,
                    bool& storeFailed) {
    column.reason.numberCells += part.numberCells[c];
    column.reason.textCells += part.textCells[c];
    if (store) {
        storeFailed = !store->appendText(c, part.text[c], part.ends[c].data(), part.ends[c].size());
        return !storeFailed;
    }
    if (column.text.size() + part.text[c].size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    const auto base = static_cast<std::uint32_t>(column.text.size());
    column.text.append(part.text[c]);
    for (std::uint32_t end : part.ends[c]) column.offsets.push_back(base + end);
    return true;
}

// How the parallel second scan ended.
enum class TextPass { Done, InOneGo, StoreFailed, NoRoom };

// Second scan in parallel, over the stretches of the first, one wave of one stretch a thread
// at a time, each wave put after the one before (in the store, when there is one), so at most
// a wave's values are on the heap while a stored column is read. InOneGo when a stretch could
// not be taken whole (a heap column past 4 GB), for the scan in one go to find the place.
TextPass collectTextInStretches(const Scanner& scanner, const CellRules& rules,
                                const RecordStretches& bounds, bool mappedText, CaseStore* store,
                                TemporaryRoom& room, CsvTable& table, CsvError& error) {
    const std::size_t count = bounds.count();
    const std::size_t waveSize =
        std::min(count, static_cast<std::size_t>(std::max(poolThreads(), 1)));
    std::vector<TextPart> parts(waveSize);
    TextScan scan{&scanner, &rules, &table, &bounds, mappedText, 0, &parts};
    for (CsvColumn& column : table.columns) {
        if (!column.isString || store) continue;
        column.offsets.reserve(table.cases + 1);
        column.offsets.push_back(0);
    }
    for (std::size_t at = 0; at < count; at += waveSize) {
        const std::size_t inWave = std::min(waveSize, count - at);
        scan.firstStretch = at;
        parallelFor(static_cast<std::int64_t>(inWave), static_cast<int>(inWave), collectTextPart,
                    &scan);
        for (std::size_t k = 0; k < inWave; ++k)
            if (!parts[k].ok) return TextPass::InOneGo;
        if (store) {
            std::uint64_t bytes = 0;
            for (std::size_t c = 0; c < table.columns.size(); ++c) {
                if (!table.columns[c].isString) continue;
                for (std::size_t k = 0; k < inWave; ++k)
                    bytes += parts[k].text[c].size() + parts[k].ends[c].size() * sizeof(std::uint64_t);
            }
            const char* first = bounds.starts.front();
            const double whole = static_cast<double>(bounds.starts.back() - first);
            const double done =
                whole > 0 ? static_cast<double>(bounds.starts[at + inWave] - first) / whole : 1.0;
            if (!room.allows(bytes, done, error)) return TextPass::NoRoom;
        }
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            CsvColumn& column = table.columns[c];
            if (!column.isString) continue;
            for (std::size_t k = 0; k < inWave; ++k) {
                bool storeFailed = false;
                if (!appendTextPart(parts[k], c, store, column, storeFailed))
                    return storeFailed ? TextPass::StoreFailed : TextPass::InOneGo;
            }
        }
    }
    return TextPass::Done;
}

// The values the scan in one go left on the heap go into the store.
bool moveTextIntoStore(CaseStore& store, CsvTable& table) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        CsvColumn& column = table.columns[c];
        if (!column.isString) continue;
        if (!store.appendText(c, column.text, column.offsets.data() + 1, table.cases)) return false;
        std::string().swap(column.text);
        std::vector<std::uint32_t>().swap(column.offsets);
    }
    return true;
}

// Maps the stored string columns and points the columns at them.
bool finishStoredText(CaseStore& store, CsvTable& table) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        CsvColumn& column = table.columns[c];
        if (!column.isString) continue;
        if (!store.finishText(c)) return false;
        column.storedText = store.textBytes(c);
        column.storedEnds = store.textEnds(c);
    }
    return true;
}

// ----- detection on the first records -----

// One record of the sample: its fields' texts (a quoted field without its quotes; a doubled
// quote left doubled, which no number holds) and whether each was quoted.
struct SampledField {
    std::string_view text;
    bool quoted = false;
};

// Ctrl-C during detection: the sample of a file of one huge line is the whole file. Its scans
// ask INTCHK once every kDetectionPollBytes and, once told, stop sampling; INTCHK reports an
// interrupt once, so the answer is kept in the watch that parseText sets up and reads.
constexpr std::size_t kDetectionPollBytes = std::size_t{1} << 20;
struct DetectionWatch {
    bool interrupted = false;
};
thread_local DetectionWatch* tDetectionWatch = nullptr;

bool detectionInterrupted() {
    DetectionWatch* watch = tDetectionWatch;
    if (!watch) return false;
    if (!watch->interrupted && INTCHK() == 1) watch->interrupted = true;
    return watch->interrupted;
}

// The first byte of [q, end) at which `stops` holds, or end; null after Ctrl-C.
template <typename Stops>
const char* scanUntil(const char* q, const char* end, Stops stops) {
    while (q < end) {
        const char* slice =
            q + std::min(static_cast<std::size_t>(end - q), kDetectionPollBytes);
        for (; q < slice; ++q)
            if (stops(*q)) return q;
        if (q < end && detectionInterrupted()) return nullptr;
    }
    return end;
}

// A sampled record keeps at most this many fields: its count only needs to tell the header's
// from a record's, and every file with more columns is refused (kMaxDataColumns). A record of
// one huge line of short fields would otherwise take 16 bytes a field.
constexpr std::size_t kSampledFieldsAtMost = std::size_t{1} << 16;

// Splits one record at `delimiter`, the way the scanner does but without checking anything;
// returns false at the end of the text, inside an unterminated quote, after Ctrl-C, and when the
// record does not end within `maxBytes` (the header line's limit).
bool sampleRecord(const char*& p, const char* end, char delimiter,
                  std::vector<SampledField>& fields,
                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) {
    fields.clear();
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    if (p == end) return false;
    const char* limit = static_cast<std::size_t>(end - p) > maxBytes ? p + maxBytes : end;
    const auto endsField = [delimiter](char c) { return c == delimiter || c == '\n' || c == '\r'; };
    for (;;) {
        const char* start = p;
        const char* q = scanUntil(p, limit, [delimiter](char c) {
            return !((c == ' ' && delimiter != ' ') || (c == '\t' && delimiter != '\t'));
        });
        if (!q) return false;
        SampledField field;
        if (q < limit && *q == '"') {
            const char* open = ++q;
            for (;;) {
                q = scanUntil(q, limit, [](char c) { return c == '"'; });
                if (!q || q == limit) return false;
                if (q + 1 < limit && q[1] == '"') {
                    q += 2;
                    continue;
                }
                break;
            }
            field = {std::string_view(open, static_cast<std::size_t>(q - open)), true};
            q = scanUntil(q + 1, limit, endsField);
        } else {
            q = scanUntil(start, limit, endsField);
            if (q)
                field = {trimBlanks(std::string_view(start, static_cast<std::size_t>(q - start))),
                         false};
        }
        if (!q) return false;
        if (fields.size() < kSampledFieldsAtMost) fields.push_back(field);
        p = q;
        if (p == limit || *p != delimiter) break;
        ++p;
    }
    if (p == limit && limit != end) return false;  // longer than maxBytes
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return true;
}

// The field counts of the first kDetectionRecords records split at `delimiter`.
std::vector<std::size_t> sampledFieldCounts(std::string_view text, char delimiter) {
    std::vector<std::size_t> counts;
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    while (counts.size() < kDetectionRecords &&
           sampleRecord(p, end, delimiter, fields,
                        counts.empty() ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max()))
        counts.push_back(fields.size());
    return counts;
}

// A header one field short of every sampled record (two records at least, so that a single
// long row stays an error): R's row names. Rows that all end in an empty field are rows ending
// in a delimiter instead, and reading them as row names would shift every value by one column.
bool headerLacksRowNames(std::string_view text, char delimiter) {
    constexpr std::size_t kFewestRecords = 3;  // the header and two rows
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t records = 0, headerFields = 0;
    bool lastFieldHeld = false;
    for (; records < kDetectionRecords &&
           sampleRecord(p, end, delimiter, fields,
                        records == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++records) {
        if (records == 0) {
            headerFields = fields.size();
            continue;
        }
        if (fields.size() != headerFields + 1) return false;
        lastFieldHeld = lastFieldHeld || fields.back().quoted || !fields.back().text.empty();
    }
    return records >= kFewestRecords && lastFieldHeld;
}

// R's write.table by default: fields separated by one blank, and every header quoted ("x" "y"),
// also with the row names, which have no header (a header one field short). A blank-separated
// file without quotes (NumPy's savetxt) is not taken for one: its single column is noted.
bool blankSeparatedWithQuotes(std::string_view text) {
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t records = 0, headerFields = 0, recordFields = 0;
    for (; records < kDetectionRecords &&
           sampleRecord(p, end, ' ', fields,
                        records == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++records) {
        if (records == 0) {
            if (!std::all_of(fields.begin(), fields.end(),
                             [](const SampledField& f) { return f.quoted; }))
                return false;
            headerFields = fields.size();
            continue;
        }
        if (records == 1) recordFields = fields.size();
        if (fields.size() != recordFields) return false;
    }
    if (records == 0) return false;
    if (records == 1) return headerFields >= 2;
    return recordFields >= 2 && (recordFields == headerFields || recordFields == headerFields + 1);
}

// Two or more fields in the header and as many in every sampled record.
bool splitsConsistently(const std::vector<std::size_t>& counts) {
    if (counts.empty() || counts.front() < 2) return false;
    return std::all_of(counts.begin(), counts.end(),
                       [&](std::size_t n) { return n == counts.front(); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number as a spreadsheet with the decimal comma writes it: [+-]digits,digits[E[+-]digits],
// with at least one digit after the comma.
bool looksLikeDecimalComma(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == t.size() || t[i] != ',') return false;
    const std::size_t afterComma = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == afterComma) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        const std::size_t digits = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == digits) return false;
    }
    return i == t.size();
}

// A whole number of one thousands group as "1,234" writes it: [+-], one to three digits without
// a leading zero, the comma, three digits.
bool looksLikeThousandsGroup(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma > 3 || t[0] == '0') return false;
    if (t.size() != comma + 4) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return c == ',' || isDigit(c); });
}

// A number written with a decimal point ("2.5", ".5", "1.5e3").
bool looksLikeDecimalPoint(std::string_view t) {
    if (t.find('.') == std::string_view::npos) return false;
    double value = 0.0;
    return classifyCell(t, value) == CellClass::Number;
}

// Decimal comma strings as numbers: the comma becomes a point in a small copy.
CellClass classifyDecimalComma(std::string_view trimmed, double& value) {
    if (trimmed.find('.') != std::string_view::npos) return CellClass::Text;
    constexpr std::size_t kLongestNumber = 512;  // longer texts are never plain numbers here
    if (trimmed.size() > kLongestNumber) return CellClass::Text;
    char copy[kLongestNumber];
    std::size_t commas = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        copy[i] = trimmed[i] == ',' ? (++commas, '.') : trimmed[i];
    }
    if (commas > 1) return CellClass::Text;
    return classifyCell(std::string_view(copy, trimmed.size()), value);
}

// The second scan: in parallel when the first read several stretches, else (or when a
// stretch could not be taken whole) in one go from the start of the data.
bool collectStringColumns(Scanner& scanner, const CellRules& rules, const RecordStretches& bounds,
                          const char* dataStart, std::size_t dataLine, std::string_view source,
                          bool mappedText, CaseStore* store, TemporaryRoom& room, CsvTable& table,
                          CsvError& error) {
    bool anyText = false;
    for (const CsvColumn& column : table.columns) anyText = anyText || column.isString;
    if (!anyText) return true;
    room.nextScan();
    if (bounds.count() > 1) {
        const TextPass pass = collectTextInStretches(scanner, rules, bounds, mappedText, store,
                                                     room, table, error);
        if (pass == TextPass::StoreFailed) {
            error = storeError(source, errno);
            return false;
        }
        if (pass == TextPass::NoRoom) return false;
        if (pass == TextPass::Done) return true;
        room.nextScan();
    }
    for (std::size_t c = 0; c < table.columns.size(); ++c) {  // in one go, from the start
        CsvColumn& column = table.columns[c];
        column.text.clear();
        column.offsets.clear();
        column.reason.numberCells = column.reason.textCells = 0;
        if (store && column.isString) store->clearText(c);
    }
    scanner.seek(dataStart, dataLine);
    if (!collectText(scanner, rules, table, error)) return false;
    if (store) {
        std::uint64_t bytes = 0;
        for (const CsvColumn& column : table.columns)
            if (column.isString) bytes += column.text.size() + table.cases * sizeof(std::uint64_t);
        if (!room.allows(bytes, 1.0, error)) return false;
    }
    if (store && !moveTextIntoStore(*store, table)) {
        error = storeError(source, errno);
        return false;
    }
    return true;
}

// Reads the header line with a scanner that sees no more than the line's limit, so that a
// file of one huge line is neither scanned nor copied whole; then puts the full scanner after it.
bool readBoundedHeader(Scanner& scanner, std::string_view content, std::string_view source,
                       bool lacksRowNames, CsvTable& table, CsvError& error) {
    const char* start = scanner.position();
    const char* end = content.data() + content.size();
    // Room for the longest header and a CR LF after it.
    const std::size_t seen = std::min(static_cast<std::size_t>(end - start), kMaxHeaderLineBytes + 2);
    const std::string_view bounded(content.data(),
                                   static_cast<std::size_t>(start - content.data()) + seen);
    Scanner header(bounded, source, table.delimiter, table.decimalMark);
    header.seek(start, scanner.line());
    const bool cut = start + seen != end;
    if (!readHeader(header, lacksRowNames, table, error)) {
        // A quote that the limit leaves open may close beyond it.
        if (!cut || (error.number != kErrUnterminatedQuote && header.position() != start + seen))
            return false;
    } else {
        std::size_t bytes = static_cast<std::size_t>(header.position() - start);
        const char* p = header.position();
        while (bytes > 0 && (p[-1] == '\n' || p[-1] == '\r')) {
            --p;
            --bytes;
        }
        // Without a line break the header ran into the limit, unless the text ends there.
        const bool ended = p != header.position() || !cut || p != start + seen;
        if (bytes <= kMaxHeaderLineBytes && ended) {
            scanner.seek(header.position(), header.line());
            return true;
        }
    }
    table.columns.clear();
    error = CsvError{kErrHeaderLineTooLong, cellLocation(source, scanner.line(), 1),
                     static_cast<int>(kMaxHeaderLineBytes)};
    return false;
}

// Detection, then the two scans.
bool parseText(std::string_view content, std::string_view source, const CsvOptions& options,
               bool mappedText, CsvTable& table, CsvError& error) {
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    table.readFromText = true;
    DetectionWatch watch;
    struct Watching {
        explicit Watching(DetectionWatch* w) { tDetectionWatch = w; }
        ~Watching() { tDetectionWatch = nullptr; }
    } watching(&watch);
    const auto interrupted = [&] {
        if (!watch.interrupted) return false;
        error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
        return true;
    };
    table.delimiter = options.delimiter != 0 ? options.delimiter : detectDelimiter(content);
    if (options.decimalMark != 0) {
        table.decimalMark = options.decimalMark;
    } else {
        table.decimalMark = detectDecimalMark(content, table.delimiter, table.groupingExample);
        table.decimalCommaDetected = table.decimalMark == ',';
    }
    if (interrupted()) return false;
    const CellRules rules = makeCellRules(options, table.decimalMark);
    Scanner scanner(content, source, table.delimiter, table.decimalMark);
    if (!scanner.startRecord()) {
        error = CsvError{kErrDataFileEmpty, std::string(source), std::nullopt};
        return false;
    }
    const bool lacksRowNames = headerLacksRowNames(content, table.delimiter);
    if (interrupted()) return false;
    if (!readBoundedHeader(scanner, content, source, lacksRowNames, table, error)) return false;
    const char* dataStart = scanner.position();
    const std::size_t dataLine = scanner.line();
    const TextReading reading{options.caseStore, mappedText};
    RecordStretches bounds;
    std::shared_ptr<CaseStore> store;
    TemporaryRoom room(source, "its case store");
    if (!readValues(scanner, rules, content, source, reading, table, bounds, store, room, error))
        return false;
    if (!collectStringColumns(scanner, rules, bounds, dataStart, dataLine, source, mappedText,
                              store.get(), room, table, error))
        return false;
    if (store && !finishStoredText(*store, table)) {
        error = storeError(source, errno);
        return false;
    }
    table.store = std::move(store);
    return true;
}

}  // namespace

char detectDelimiter(std::string_view text) {
    std::vector<std::size_t> counts[std::size(kDetectedDelimiters)];
    for (std::size_t d = 0; d < std::size(kDetectedDelimiters); ++d)
        counts[d] = sampledFieldCounts(text, kDetectedDelimiters[d]);
    // A file the comma splits cleanly stays a comma file, whatever else it holds.
    if (splitsConsistently(counts[0])) return kDetectedDelimiters[0];
    std::size_t best = 0, bestFields = 0;
    for (std::size_t d = 1; d < std::size(kDetectedDelimiters); ++d) {
        if (splitsConsistently(counts[d]) && counts[d].front() > bestFields) {
            best = d;
            bestFields = counts[d].front();
        }
    }
    if (bestFields > 0) return kDetectedDelimiters[best];
    if (blankSeparatedWithQuotes(text)) return ' ';
    // A ragged file: the delimiter that splits its header most, so the error names a row.
    for (std::size_t d = 0; d < std::size(kDetectedDelimiters); ++d) {
        if (!counts[d].empty() && counts[d].front() >= 2 && counts[d].front() > bestFields) {
            best = d;
            bestFields = counts[d].front();
        }
    }
    return kDetectedDelimiters[best];
}

char detectDecimalMark(std::string_view text, char delimiter) {
    std::string groupingExample;
    return detectDecimalMark(text, delimiter, groupingExample);
}

char detectDecimalMark(std::string_view text, char delimiter, std::string& groupingExample) {
    groupingExample.clear();
    if (delimiter == ',') return '.';
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t commaNumbers = 0, pointNumbers = 0;
    bool allGrouped = true;
    std::string firstComma;
    for (std::size_t record = 0;
         record < kDetectionRecords &&
         sampleRecord(p, end, delimiter, fields,
                      record == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++record) {
        if (record == 0) continue;  // the header names columns
        for (const SampledField& field : fields) {
            const std::string_view t = trimBlanks(field.text);
            if (looksLikeDecimalComma(t)) {
                if (commaNumbers++ == 0) firstComma = shownText(t);
                allGrouped = allGrouped && looksLikeThousandsGroup(t);
            } else if (looksLikeDecimalPoint(t)) {
                ++pointNumbers;
            }
        }
    }
    const bool comma = commaNumbers > 0 && pointNumbers == 0;
    if (comma && allGrouped) groupingExample = firstComma;
    return comma ? ',' : '.';
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Cut before a UTF-8 continuation byte (10xxxxxx), never inside a character.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string shownText(std::string_view text) {
    if (text.size() <= kShownTextBytes) return std::string(text);
    return std::string(utf8Prefix(text, kShownTextBytes)) + "...";
}

bool isMissingWord(std::string_view trimmed) {
    if (trimmed.empty()) return true;
    for (std::string_view word : kMissingWords)
        if (trimmed == word) return true;
    return false;
}

bool CellRules::isMissingText(std::string_view trimmed) const {
    if (isMissingWord(trimmed)) return true;
    for (const std::string& code : missingTexts)
        if (trimmed == code) return true;
    return false;
}

bool CellRules::isMissingValue(double value) const {
    return std::find(missingValues.begin(), missingValues.end(), value) != missingValues.end();
}

CellRules makeCellRules(const CsvOptions& options, char decimalMark) {
    CellRules rules;
    rules.decimalMark = decimalMark;
    for (const std::string& code : options.missingCodes) {
        const std::string_view trimmed = trimBlanks(code);
        rules.missingTexts.emplace_back(trimmed);
        double value = 0.0;
        if (classifyCell(trimmed, value) == CellClass::Number) rules.missingValues.push_back(value);
    }
    return rules;
}

CellClass classifyCell(std::string_view text, const CellRules& rules, double& value) {
    const std::string_view trimmed = trimBlanks(text);
    if (rules.isMissingText(trimmed)) return CellClass::Missing;
    const CellClass kind = rules.decimalMark == ','
                              ? classifyDecimalComma(trimmed, value)
                              : classifyCell(trimmed, value);
    if (kind == CellClass::Number && !rules.missingValues.empty() && rules.isMissingValue(value))
        return CellClass::Missing;
    return kind;
}

CellClass classifyCell(std::string_view text, double& value) {
    const std::string_view trimmed = trimBlanks(text);
    if (isMissingWord(trimmed)) return CellClass::Missing;
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    if (*begin == '+') {  // from_chars takes no plus sign
        ++begin;
        if (begin == end || !((*begin >= '0' && *begin <= '9') || *begin == '.'))
            return CellClass::Text;
    }
    double parsed = 0.0;
    const auto result = std::from_chars(begin, end, parsed);
    if (result.ptr != end) return CellClass::Text;
    if (result.ec == std::errc::result_out_of_range) {
        if (decimalMagnitude(std::string_view(begin, static_cast<std::size_t>(end - begin))) > 0)
            return CellClass::Text;  // too large for a double
        value = *begin == '-' ? -0.0 : 0.0;
        return CellClass::Number;
    }
    if (result.ec != std::errc{} || !std::isfinite(parsed)) return CellClass::Text;
    value = parsed;
    return CellClass::Number;
}

std::string foldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

bool validVariableName(std::string_view name) {
    if (name.empty() || name.size() > static_cast<std::size_t>(kNameWidth)) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name.front())) return false;
    for (char c : name)
        if (!letter(c) && !digit(c)) return false;
    return true;
}

void setReadStretchBytes(std::size_t bytes) { gStretchBytes = bytes > 0 ? bytes : kStretchBytes; }

bool parseCsv(std::string_view content, std::string_view source, const CsvOptions& options,
              CsvTable& table, CsvError& error) {
    table = CsvTable{};
    try {
        const FileKind kind = identifyFileKind(content.substr(0, kKindProbeBytes));
        if (const int refusal = refusalOfKind(kind); refusal != 0) {
            error = CsvError{refusal, std::string(source), std::nullopt};
            return false;
        }
        if (isCompressed(kind)) {
            FileContent inflated;
            if (!decompress(kind, content, source, inflated, error)) return false;
            return parseText(inflated.view(), source, options, false, table, error);
        }
        return parseText(content, source, options, false, table, error);
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, std::string(source) + " (not enough memory)",
                         std::nullopt};
        return false;
    }
}

bool parseCsv(std::string_view content, std::string_view source, CsvTable& table,
              CsvError& error) {
    return parseCsv(content, source, CsvOptions{}, table, error);
}

bool readCsvFile(const std::string& path, CsvTable& table, CsvError& error) {
    return readCsvFile(path, CsvOptions{}, table, error);
}

bool readCsvFile(const std::string& path, const CsvOptions& options, CsvTable& table,
                 CsvError& error) {
    table = CsvTable{};
    try {
        FileContent content;
        // Read into a case store, a compressed file's text goes to a temporary file as it is
        // inflated (the store's reading then lets its pages go behind it).
        if (!readFileContent(path, content, error, options.caseStore)) return false;
        const bool parsed = parseText(content.view(), path, options, content.mapped(), table, error);
        // A file shortened under its mapping read as zeros from its new end: whatever the
        // parser made of them, the file is refused as changed.
        if (content.shrankWhileRead()) {
            table = CsvTable{};
            error = CsvError{kErrDataFileChanged, path, std::nullopt};
            return false;
        }
        return parsed;
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, path + " (not enough memory)", std::nullopt};
        return false;
    }
}

}  // namespace orv::kernel
