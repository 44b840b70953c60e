// Variable names from column headers (the rule is in the header file).
#include "kernel/data/variable_names.h"

#include <unordered_set>

#include "kernel/core/constants.h"

namespace orv::kernel {
namespace {

constexpr std::size_t kWidth = static_cast<std::size_t>(kNameWidth);

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// A UTF-8 continuation byte (10xxxxxx) belongs to the character before it.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The ASCII spelling of a Latin letter with a diacritic or a ligature (U+00C0 to U+017F, the
// letters of the Western and Central European languages), as a name is written without
// accents: é -> e, ß -> ss, Æ -> AE, Ł -> L. Empty for the two signs of the block (× and ÷).
// Table from the Unicode character names: each letter is its base letter, the ligatures and
// thorn their usual transcriptions (Unicode Standard, chapter 7.1; DIN 31635 for ß).
std::string_view latinLetterInAscii(char32_t code) {
    // U+00C0 .. U+00FF, one entry per code point, 16 to a line.
    // clang-format off
    static constexpr std::string_view kLatin1[64] = {
        "A", "A", "A", "A", "A",  "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
        "D", "N", "O", "O", "O",  "O", "O",  "",  "O", "U", "U", "U", "U", "Y", "TH", "ss",
        "a", "a", "a", "a", "a",  "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
        "d", "n", "o", "o", "o",  "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};
    // clang-format on
    // U+0100 .. U+017F: the base letters in code point order (upper and lower case pairs),
    // IJ, kra, the apostrophe n and OE spelled out below.
    static constexpr std::string_view kExtendedA =
        "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi??JjKkkLlLlLlLlLlNnNnNn?NnOoOoOo??"
        "RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
    if (code >= 0xC0 && code <= 0xFF) return kLatin1[code - 0xC0];
    switch (code) {
        case 0x132: return "IJ";
        case 0x133: return "ij";
        case 0x149: return "n";
        case 0x152: return "OE";
        case 0x153: return "oe";
        default: break;
    }
    if (code >= 0x100 && code <= 0x17F) return kExtendedA.substr(code - 0x100, 1);
    return {};
}

// The code point of the two-byte UTF-8 sequence at header[i] (lead byte 110xxxxx), or 0.
char32_t twoByteCodePoint(std::string_view header, std::size_t i) {
    const auto lead = static_cast<unsigned char>(header[i]);
    if ((lead & 0xE0) != 0xC0 || i + 1 >= header.size() || !isContinuationByte(header[i + 1]))
        return 0;
    return static_cast<char32_t>(((lead & 0x1F) << 6) |
                                 (static_cast<unsigned char>(header[i + 1]) & 0x3F));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// `base` with the suffix `number`, cut so that both fit in the name width.
std::string suffixed(const std::string& base, int number) {
    const std::string suffix = std::to_string(number);
    return base.substr(0, kWidth - suffix.size()) + suffix;
}

}  // namespace

std::string variableNameFromHeader(std::string_view header) {
    header = trimmed(header);
    std::string name;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        const std::string_view letters = latinLetterInAscii(twoByteCodePoint(header, i));
        if (!letters.empty()) {
            for (char l : letters)
                name += l >= 'a' && l <= 'z' ? static_cast<char>(l - 'a' + 'A') : l;
            ++i;  // the continuation byte
        } else if (isNameCharacter(c)) {
            name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        } else {
            name += '_';
            if (static_cast<unsigned char>(c) >= 0xC0)  // a multi-byte character: one '_'
                while (i + 1 < header.size() && isContinuationByte(header[i + 1])) ++i;
        }
    }
    if (!name.empty() && name.front() >= '0' && name.front() <= '9') name.insert(name.begin(), 'X');
    if (name.size() > kWidth) name.resize(kWidth);
    return name;
}

HeaderNames variableNamesFromHeaders(const std::vector<std::string>& headers) {
    HeaderNames result;
    std::vector<std::string> bases;
    bases.reserve(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) {
        std::string base = variableNameFromHeader(headers[c]);
        if (base.empty()) {
            if (c == 0 && headers.size() > 1) {
                base = std::string(kRowNameVariable);
                result.rowNames = true;
            } else {
                base = std::string("V").append(std::to_string(c + 1));
            }
        }
        bases.push_back(std::move(base));
    }
    // Names the columns have by steps 1-5; a suffixed name must not take one of them.
    const std::unordered_set<std::string> natural(bases.begin(), bases.end());
    std::unordered_set<std::string> taken;
    result.names.reserve(bases.size());
    for (const std::string& base : bases) {
        std::string name = base;
        if (taken.count(name) != 0) {
            int number = 2;
            do {
                name = suffixed(base, number++);
            } while (taken.count(name) != 0 || natural.count(name) != 0);
        }
        taken.insert(name);
        result.names.push_back(std::move(name));
    }
    return result;
}

bool headerRenamed(std::string_view header, std::string_view name) {
    return foldName(trimmed(header)) != name;
}

std::string foldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

bool validVariableName(std::string_view name) {
    if (name.empty() || name.size() > static_cast<std::size_t>(kNameWidth)) return false;
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name.front())) return false;
    for (char c : name)
        if (!letter(c) && !digit(c)) return false;
    return true;
}

}  // namespace orv::kernel
