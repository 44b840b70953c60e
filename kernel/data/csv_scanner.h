// The record scanner of the delimited-text reader, shared by its pieces (csv_reader.cpp, the
// parallel stretches, the string columns): the byte classes of a delimiter, the fast path for
// plain decimals, and the scanner that walks records and fields. Private to kernel/data.
#ifndef ORV_KERNEL_DATA_CSV_SCANNER_H
#define ORV_KERNEL_DATA_CSV_SCANNER_H

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kernel/data/csv_reader.h"
#include "kernel/data/data_messages.h"

namespace orv::kernel::csv {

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
inline constexpr ByteClasses kCommaClasses = makeByteClasses(',');

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Powers of ten that are exact doubles.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain decimals of most data files ("-12.375") without the general parser: with at most
// 15 digits the digits form an exact double m, and with at most 22 of them after the point
// 10^k is exact too, so the one correctly rounded division m / 10^k is the correctly rounded
// value of the decimal (Clinger 1990, "How to read floating point numbers accurately").
// Anything else (an exponent, more digits) is left to std::from_chars.
inline bool readPlainDecimal(const char*& p, const char* end, char decimalMark, double& value) {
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
std::string cellLocation(std::string_view source, std::size_t line, std::size_t column);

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

}  // namespace orv::kernel::csv

#endif  // ORV_KERNEL_DATA_CSV_SCANNER_H
