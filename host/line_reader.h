// Reading command lines from standard input. On a terminal the line is edited with libedit
// (cursor keys, Home/End, Backspace/Delete, the Emacs control keys, history with Up/Down, Tab
// completion), and the history is kept across sessions; elsewhere plain lines are read without
// a prompt.
#ifndef ORV_HOST_LINE_READER_H
#define ORV_HOST_LINE_READER_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/completion.h"
#include "host/history_file.h"

namespace orv::host {

enum class ReadStatus { Line, EndOfInput, Interrupted };

// The line editor in use on a terminal, for orv --version.
std::string lineEditorVersion();

using Completer = std::function<Completions(const CompletionRequest&)>;

// The history file: $XDG_STATE_HOME/orv/history, or ~/.local/state/orv/history; empty when
// neither folder is known.
std::string historyFilePath();

// At most this many lines of history are kept (in memory and in the file). The file may grow by
// kHistorySlack lines during a session before it is trimmed, and is trimmed when the session
// ends: trimming rewrites the file, appending does not.
inline constexpr int kHistoryLines = 1000;
inline constexpr int kHistorySlack = 100;

class LineReader {
public:
    explicit LineReader(Completer completer = {});
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // True when standard input is a terminal (the prompt is shown, Ctrl-C abandons the line).
    bool interactive() const { return interactive_; }

    ReadStatus read(const std::string& prompt, std::string& line);
    // Adds a line to the history (and to the history file, when editing).
    void addHistory(const std::string& line);

private:
    // One byte of input: 1 read, 0 end of input, -1 interrupted by a signal.
    int readByte(char& byte);
    ReadStatus readPlain(const std::string& prompt, std::string& line);
    ReadStatus readEdited(const std::string& prompt, std::string& line);
    void loadHistory();
    // Says once that a folder stands where the history file should be; the history is then
    // kept for this session only.
    void historyFileIsAFolder();

    bool interactive_ = false;
    bool editing_ = false;
    std::vector<std::string> history_;
    std::optional<HistoryFile> historyFile_;
    char buffer_[4096];
    long bufferLength_ = 0;
    long bufferPosition_ = 0;
};

}  // namespace orv::host

#endif  // ORV_HOST_LINE_READER_H
