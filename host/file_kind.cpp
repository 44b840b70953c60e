#include "host/file_kind.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "kernel/command/command_lexer.h"

namespace orv::host {
namespace {

// Enough of a file for its first two lines; a longer first line is a data header (no command
// is that long).
constexpr std::size_t kBytesLookedAt = 64 * 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// gzip, bzip2 and xz streams, which a command file never is.
bool compressed(std::string_view content) {
    static constexpr std::array<std::string_view, 3> kMagic = {std::string_view("\x1f\x8b", 2),
                                                               std::string_view("BZh", 3),
                                                               std::string_view("\xFD"
                                                                                "7zXZ\0",
                                                                                6)};
    for (std::string_view magic : kMagic)
        if (startsWith(content, magic)) return true;
    return false;
}

// The fields of a line at one delimiter, quotes respected (a delimiter inside "..." is text).
std::size_t fieldCount(std::string_view line, char delimiter) {
    std::size_t fields = 1;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == delimiter && !quoted) ++fields;
    }
    return fields;
}

std::string_view lineAt(std::string_view content, std::size_t& at) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string_view line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    return line;
}

}  // namespace

bool looksLikeDataFile(std::string_view content, const std::vector<std::string>& commandWords) {
    if (compressed(content)) return true;
    if (startsWith(content, "\xEF\xBB\xBF")) content.remove_prefix(3);  // a UTF-8 byte-order mark
    std::size_t at = 0;
    const std::string_view header = lineAt(content, at);
    const std::size_t firstNonBlank = header.find_first_not_of(" \t");
    if (firstNonBlank == std::string_view::npos || header[firstNonBlank] == '#') return false;
    const std::size_t wordEnd = header.find_first_of(" \t,;\"", firstNonBlank);
    const std::string word = kernel::toUpperAscii(
        header.substr(firstNonBlank, wordEnd - firstNonBlank));
    if (std::find(commandWords.begin(), commandWords.end(), word) != commandWords.end())
        return false;
    // The binary files of other statistics packages; a command file with a NUL byte in a later
    // line is refused as commands (reading stops there).
    if (content.find('\0') != std::string_view::npos) return true;
    if (at >= content.size()) return false;  // one line: nothing shows it is a table
    const std::string_view firstRow = lineAt(content, at);
    for (char delimiter : {',', '\t', ';'}) {
        const std::size_t fields = fieldCount(header, delimiter);
        if (fields > 1 && fieldCount(firstRow, delimiter) == fields) return true;
    }
    return false;
}

bool fileLooksLikeData(const std::string& path, const std::vector<std::string>& commandWords) {
    // A pipe is read once: what is looked at here would be lost to the commands.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string content(kBytesLookedAt, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    return looksLikeDataFile(content, commandWords);
}

}  // namespace orv::host
