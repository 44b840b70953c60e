// Variable names from column headers (the rule is in the header file).
#include "kernel/data/variable_names.h"

#include <unordered_set>

#include "kernel/core/constants.h"
#include "kernel/data/csv_reader.h"

namespace orv::kernel {
namespace {

constexpr std::size_t kWidth = static_cast<std::size_t>(kNameWidth);

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// A UTF-8 continuation byte (10xxxxxx) belongs to the character before it.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
        if (isNameCharacter(c)) {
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

}  // namespace orv::kernel
