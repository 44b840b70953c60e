// Whether a file named on the command line holds data rather than commands: users type
// `orv data.csv` as they would open a file in any other program, and running its rows as
// commands would only print one "Unknown command" error per row.
#ifndef ORV_HOST_FILE_KIND_H
#define ORV_HOST_FILE_KIND_H

#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// True when the beginning of `content` (the first bytes of a file) is that of a data file: a
// compressed file, or one whose first line does not start with a command word, a comment or a
// blank line and that is binary (holds a NUL byte) or whose first line splits at a comma, tab
// or semicolon into as many fields as the second. Anything else is run as commands, as before.
bool looksLikeDataFile(std::string_view content, const std::vector<std::string>& commandWords);

// The same for a file; false when it cannot be read (running it then reports why).
bool fileLooksLikeData(const std::string& path, const std::vector<std::string>& commandWords);

}  // namespace orv::host

#endif  // ORV_HOST_FILE_KIND_H
