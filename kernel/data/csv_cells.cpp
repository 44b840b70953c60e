// The rules for one cell of a delimited text: the missing-value words and codes, numbers by the
// point or the decimal comma, and a cell quoted in a message.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "kernel/core/utf8.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/csv_scanner.h"

namespace orv::kernel {
namespace csv {

std::string cellLocation(std::string_view source, std::size_t line, std::size_t column) {
    return std::string(source) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace csv

namespace {

using csv::trimBlanks;

// Texts that R, pandas, NumPy and spreadsheets write for a missing value.
constexpr std::string_view kMissingWords[] = {".",   "NA",  "NaN",  "nan",  "-nan",
                                              "N/A", "n/a", "NULL", "null", "#N/A"};

// The decimal order of magnitude m of a number text (the value lies in [10^(m-1), 10^m)),
// used only for texts std::from_chars found out of range: a negative m means the value is
// too small for a double, a positive one that it is too large. Saturates on huge exponents.
long long decimalMagnitude(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long position = 0;  // digits of the integer part after the first nonzero digit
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

}  // namespace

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
    const CellClass kind = rules.decimalMark == ',' ? classifyDecimalComma(trimmed, value)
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

}  // namespace orv::kernel
