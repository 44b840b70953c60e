// The file the prompt's history is kept in across sessions: one command line per line.
//
//  * Created private: the file with mode 0600, each folder on the way that did not exist with
//    mode 0700 (command lines name files and folders people consider private). Files and
//    folders that exist keep their modes.
//  * Written through a symbolic link: a link in the file's place stays a link, and the file it
//    names is the one written.
//  * Lines are appended, never rewritten from a session's memory, so two sessions at once keep
//    each other's lines. Trimming to the newest lines rereads the file and replaces it whole
//    (a new file renamed over it) while holding an exclusive lock (flock) that appends also
//    take, and an append that finds the file replaced under it appends to the new one.
//  * Reading takes the newest lines from the end of the file, never more than kTailBytes of it,
//    whatever the file's size.
// Nothing here throws; a file that cannot be read or written costs only the history.
#ifndef ORV_HOST_HISTORY_FILE_H
#define ORV_HOST_HISTORY_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace orv::host {

class HistoryFile {
public:
    // Reading stops this many bytes before the end of the file at most.
    static constexpr std::size_t kTailBytes = std::size_t{4} << 20;

    explicit HistoryFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    // True when a folder stands where the file should be (found by load, append or trim).
    bool isFolder() const { return isFolder_; }

    // The newest `keep` lines, oldest first; empty lines are left out. Also counts the lines
    // the file holds (linesInFile), up to what the end of the file read shows.
    std::vector<std::string> load(std::size_t keep);
    // Appends a line (without its line break); false when it could not be written.
    bool append(const std::string& line);
    // Keeps only the newest `keep` lines when the file holds more; false on a failure.
    bool trim(std::size_t keep);
    // The lines the file holds as far as this object knows: those load saw (more than `keep`
    // when the read stopped before the start), plus those appended since.
    std::size_t linesInFile() const { return lines_; }

private:
    int openForWriting();  // locked and current, or -1

    std::string path_;
    bool isFolder_ = false;
    std::size_t lines_ = 0;
};

}  // namespace orv::host

#endif  // ORV_HOST_HISTORY_FILE_H
