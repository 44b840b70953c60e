// Delimited data files into columns: detection of the delimiter and decimal mark on the first
// records, then one scan that settles the column types and stores the numbers, and a second
// scan, only when some column turned out to hold text, that collects the text of those columns.
#include "kernel/data/csv_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <unordered_set>

#include "kernel/data/data_messages.h"
#include "kernel/data/file_content.h"
#include "kernel/data/variable_names.h"
#include "kernel/core/constants.h"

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
// It runs once per numeric cell, so it is inlined into the scanner's number path even where
// the compiler would not (two scanners use it).
[[gnu::always_inline]] inline bool readPlainDecimal(const char*& p, const char* end,
                                                    char decimalMark, double& value) {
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


struct Field {
    std::string_view text;  // unquoted: trimmed of blanks; quoted: the text between the quotes
    bool quoted = false;
    bool endsRecord = false;
};

// Walks the records and fields of the text. Locations are "source:line:column", the line
// being where the field starts and the column the field's number. The comma with the decimal
// point, what most files use, is compiled in (CommaPoint): the inner loops then compare with
// constants and read the byte classes of a table fixed at compile time, as fast as a reader
// that knows no other delimiter; other delimiters and marks are read from the members.
template <bool CommaPoint>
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
        if (p_ == end_ || !fastNumbers()) return false;
        const char c = *p_;
        if (!((c >= '0' && c <= '9') || c == '-' || c == decimalMark())) return false;
        const char* q = p_;
        if (!readPlainDecimal(q, end_, decimalMark(), value) || !endsField(q)) {
            // std::from_chars knows only the point; other numbers go the slow way.
            if (decimalMark() != '.') return false;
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
            const unsigned char kind = classes()[*u];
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
        return p == end_ || *p == delimiter() || *p == '\n' || *p == '\r';
    }
    // Blanks around a quoted field; a tab delimiter is never one.
    bool isPadding(char c) const { return c == ' ' || (c == '\t' && delimiter() != '\t'); }

    char delimiter() const { return CommaPoint ? ',' : delimiter_; }
    char decimalMark() const { return CommaPoint ? '.' : decimalMark_; }
    bool fastNumbers() const { return CommaPoint || fastNumbers_; }
    const ByteClasses& classes() const { return CommaPoint ? kCommaClasses : classes_; }

    std::string locationAt(std::size_t line, std::size_t column) const {
        return std::string(source_) + ":" + std::to_string(line) + ":" + std::to_string(column);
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
            else if (classes()[c] == kControl)
                return controlByte(c, line_, column, error);
            ++q;
        }
        while (q < end_ && isPadding(*q)) ++q;
        if (q < end_ && *q != delimiter() && *q != '\r' && *q != '\n') {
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
        if (c == delimiter()) {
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

template <typename Scanner>
bool readHeader(Scanner& scanner, CsvTable& table, CsvError& error) {
    std::vector<std::string> headers;
    Field field;
    std::size_t column = 0;
    do {
        ++column;
        if (column > static_cast<std::size_t>(kMaxVariables)) {
            error = CsvError{kErrTooManyVariables, scanner.location(column), kMaxVariables};
            return false;
        }
        if (!scanner.nextField(field, column, error)) return false;
        headers.emplace_back(trimBlanks(field.text));
    } while (!field.endsRecord);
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

// An upper bound of the number of records, to size the columns once: every record but the
// last ends with a line break.
std::size_t estimateRecords(std::string_view rest) {
    std::size_t breaks = 0;
    const char* p = rest.data();
    const char* end = p + rest.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++breaks;
        ++p;
    }
    if (breaks == 0) {  // perhaps lone CR line ends
        for (char c : rest)
            if (c == '\r') ++breaks;
    }
    return std::min(breaks + 1, kMaxDataCases);
}

// First scan: every record's fields are checked and the numeric columns stored; a column
// whose cell is text becomes a string column and its numbers are dropped.
template <typename Scanner>
bool readValues(Scanner& scanner, const CellRules& rules, CsvTable& table, std::size_t estimate,
                CsvError& error) {
    const std::size_t n = table.columns.size();
    const bool numericCodes = !rules.missingValues.empty();
    for (CsvColumn& column : table.columns) {
        if (column.isString) continue;
        column.numbers.reserve(estimate);
        adviseHugePages(column.numbers.data(), estimate * sizeof(double));
    }
    // Where a numeric column first held the reserved missing-value code; it refuses the file
    // only if the column stays numeric (in a string column the text is just text).
    std::vector<std::string> reservedAt(n);
    Field field;
    std::size_t rows = 0;
    while (scanner.startRecord()) {
        if (rows == kMaxDataCases) {
            error = CsvError{kErrTooManyCases, scanner.location(1),
                             static_cast<int>(kMaxDataCases)};
            return false;
        }
        for (std::size_t c = 0; c < n; ++c) {
            CsvColumn& column = table.columns[c];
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
                            column.reason.line = scanner.fieldLine();
                            column.reason.cell = shownText(trimBlanks(field.text));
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
                if (value == kMissingCode && reservedAt[c].empty())
                    reservedAt[c] = scanner.location(c + 1);
                column.numbers.push_back(value);
            }
            if (endsRecord && c + 1 < n) {
                error = CsvError{kErrTooFewFields, scanner.location(c + 1),
                                 static_cast<int>(c + 1)};
                return false;
            }
            if (!endsRecord && c + 1 == n) {
                error = CsvError{kErrTooManyFields, scanner.location(n + 1),
                                 static_cast<int>(n)};
                return false;
            }
        }
        ++rows;
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (!table.columns[c].isString && !reservedAt[c].empty()) {
            error = CsvError{kErrReservedValue, reservedAt[c], std::nullopt};
            return false;
        }
    }
    table.cases = rows;
    if (estimate > rows + rows / 4 + 1024)
        for (CsvColumn& column : table.columns) column.numbers.shrink_to_fit();
    return true;
}

// Second scan, over text the first one has already checked: the values of the string columns,
// and, for a string column that is not the row names, how many of its cells are numbers.
template <typename Scanner>
bool collectText(Scanner& scanner, const CellRules& rules, CsvTable& table, CsvError& error) {
    const std::size_t n = table.columns.size();
    for (CsvColumn& column : table.columns) {
        if (!column.isString) continue;
        column.offsets.reserve(table.cases + 1);
        column.offsets.push_back(0);
    }
    Field field;
    while (scanner.startRecord()) {
        for (std::size_t c = 0; c < n; ++c) {
            if (!scanner.nextField(field, c + 1, error)) return false;
            CsvColumn& column = table.columns[c];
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

// ----- detection on the first records -----

// One record of the sample: its fields' texts (a quoted field without its quotes; a doubled
// quote left doubled, which no number holds) and whether each was quoted.
struct SampledField {
    std::string_view text;
    bool quoted = false;
};

// Splits one record at `delimiter`, the way the scanner does but without checking anything;
// returns false at the end of the text (or inside an unterminated quote).
bool sampleRecord(const char*& p, const char* end, char delimiter,
                  std::vector<SampledField>& fields) {
    fields.clear();
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    if (p == end) return false;
    for (;;) {
        const char* start = p;
        const char* q = p;
        while (q < end && (*q == ' ' || (*q == '\t' && delimiter != '\t'))) ++q;
        SampledField field;
        if (q < end && *q == '"') {
            const char* open = ++q;
            for (;;) {
                q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
                if (!q) return false;
                if (q + 1 < end && q[1] == '"') {
                    q += 2;
                    continue;
                }
                break;
            }
            field = {std::string_view(open, static_cast<std::size_t>(q - open)), true};
            ++q;
            while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
        } else {
            q = start;
            while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
            field = {trimBlanks(std::string_view(start, static_cast<std::size_t>(q - start))), false};
        }
        fields.push_back(field);
        p = q;
        if (p == end || *p != delimiter) break;
        ++p;
    }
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
    while (counts.size() < kDetectionRecords && sampleRecord(p, end, delimiter, fields))
        counts.push_back(fields.size());
    return counts;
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

// The header and the two scans over the text.
template <typename Scanner>
bool scanText(Scanner& scanner, std::string_view content, std::string_view source,
              const CellRules& rules, CsvTable& table, CsvError& error) {
    if (!scanner.startRecord()) {
        error = CsvError{kErrDataFileEmpty, std::string(source), std::nullopt};
        return false;
    }
    if (!readHeader(scanner, table, error)) return false;
    const char* dataStart = scanner.position();
    const std::size_t dataLine = scanner.line();
    const std::string_view rest(
        dataStart, static_cast<std::size_t>(content.data() + content.size() - dataStart));
    if (!readValues(scanner, rules, table, estimateRecords(rest), error)) return false;
    bool anyText = false;
    for (const CsvColumn& column : table.columns) anyText = anyText || column.isString;
    if (anyText) {
        scanner.seek(dataStart, dataLine);
        if (!collectText(scanner, rules, table, error)) return false;
    }
    return true;
}

// Detection, then the scans with the scanner that fits the delimiter and decimal mark.
bool parseText(std::string_view content, std::string_view source, const CsvOptions& options,
               CsvTable& table, CsvError& error) {
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    table.delimiter = options.delimiter != 0 ? options.delimiter : detectDelimiter(content);
    table.decimalMark = options.decimalMark != 0 ? options.decimalMark
                                                 : detectDecimalMark(content, table.delimiter);
    const CellRules rules = makeCellRules(options, table.decimalMark);
    if (table.delimiter == ',' && table.decimalMark == '.') {
        Scanner<true> scanner(content, source, table.delimiter, table.decimalMark);
        return scanText(scanner, content, source, rules, table, error);
    }
    Scanner<false> scanner(content, source, table.delimiter, table.decimalMark);
    return scanText(scanner, content, source, rules, table, error);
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
    if (delimiter == ',') return '.';
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t commaNumbers = 0, pointNumbers = 0;
    for (std::size_t record = 0;
         record < kDetectionRecords && sampleRecord(p, end, delimiter, fields); ++record) {
        if (record == 0) continue;  // the header names columns
        for (const SampledField& field : fields) {
            const std::string_view t = trimBlanks(field.text);
            if (looksLikeDecimalComma(t))
                ++commaNumbers;
            else if (looksLikeDecimalPoint(t))
                ++pointNumbers;
        }
    }
    return commaNumbers > 0 && pointNumbers == 0 ? ',' : '.';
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

bool parseCsv(std::string_view content, std::string_view source, const CsvOptions& options,
              CsvTable& table, CsvError& error) {
    table = CsvTable{};
    try {
        const FileKind kind = identifyFileKind(content.substr(0, kKindProbeBytes));
        if (const int refusal = refusalOfKind(kind); refusal != 0) {
            error = CsvError{refusal, std::string(source), std::nullopt};
            return false;
        }
        if (kind == FileKind::Gzip) {
            FileContent inflated;
            if (!inflateGzip(content, source, inflated, error)) return false;
            return parseText(inflated.view(), source, options, table, error);
        }
        return parseText(content, source, options, table, error);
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
        if (!readFileContent(path, content, error)) return false;
        return parseText(content.view(), path, options, table, error);
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, path + " (not enough memory)", std::nullopt};
        return false;
    }
}

}  // namespace orv::kernel
