// A small line editor for the terminal, and plain line reading for files and pipes. The
// terminal is in raw mode only while a line is being read, so command output is never
// affected; Ctrl-C still raises SIGINT (ISIG stays on), which abandons the line.
#include "host/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/interrupt.h"

namespace orv::host {
namespace {

constexpr char kCtrlA = 1, kCtrlB = 2, kCtrlD = 4, kCtrlE = 5, kCtrlF = 6, kCtrlH = 8,
               kCtrlK = 11, kCtrlL = 12, kCtrlN = 14, kCtrlP = 16, kCtrlU = 21, kCtrlW = 23,
               kEscape = 27, kDelete = 127;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Display columns of UTF-8 text, one per code point.
std::size_t columns(const std::string& text, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < text.size(); ++i)
        if (!isContinuationByte(text[i])) ++n;
    return n;
}

std::size_t terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The line being edited: UTF-8 text and a cursor at a code-point boundary.
struct EditState {
    std::string text;
    std::size_t cursor = 0;

    std::size_t previousBoundary(std::size_t at) const {
        if (at == 0) return 0;
        --at;
        while (at > 0 && isContinuationByte(text[at])) --at;
        return at;
    }
    std::size_t nextBoundary(std::size_t at) const {
        if (at >= text.size()) return text.size();
        ++at;
        while (at < text.size() && isContinuationByte(text[at])) ++at;
        return at;
    }
    void insert(char c) { text.insert(cursor++, 1, c); }
    void backspace() {
        const std::size_t from = previousBoundary(cursor);
        text.erase(from, cursor - from);
        cursor = from;
    }
    void deleteForward() { text.erase(cursor, nextBoundary(cursor) - cursor); }
    void deleteWordBackward() {
        std::size_t from = cursor;
        while (from > 0 && text[from - 1] == ' ') --from;
        while (from > 0 && text[from - 1] != ' ') --from;
        text.erase(from, cursor - from);
        cursor = from;
    }
    void replace(const std::string& line) {
        text = line;
        cursor = text.size();
    }
};

// Redraws the prompt and the line; a line wider than the terminal scrolls sideways so that
// the cursor stays visible.
void refresh(const std::string& prompt, const EditState& state) {
    const std::size_t promptColumns = columns(prompt, 0, prompt.size());
    const std::size_t total = terminalColumns();
    const std::size_t room = total > promptColumns + 11 ? total - promptColumns - 1 : 10;

    std::size_t start = 0;
    while (columns(state.text, start, state.cursor) >= room) start = state.nextBoundary(start);
    std::size_t end = start;
    while (end < state.text.size() && columns(state.text, start, state.nextBoundary(end)) <= room)
        end = state.nextBoundary(end);

    std::string out = "\r" + prompt + state.text.substr(start, end - start) + "\x1b[K\r";
    const std::size_t cursorColumn = promptColumns + columns(state.text, start, state.cursor);
    if (cursorColumn > 0) out += "\x1b[" + std::to_string(cursorColumn) + "C";
    writeAll(STDOUT_FILENO, out);
}

class RawMode {
public:
    RawMode() {
        if (tcgetattr(STDIN_FILENO, &original_) != 0) return;
        termios raw = original_;
        raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);  // ISIG stays: Ctrl-C
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;  // keeps type-ahead
        if (active_) setTerminalToRestore(&original_);
    }
    ~RawMode() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSADRAIN, &original_);
        setTerminalToRestore(nullptr);
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    bool active() const { return active_; }

private:
    termios original_{};
    bool active_ = false;
};

}  // namespace

const char* lineEditorVersion() { return "orv's own editor"; }

LineReader::LineReader() {
    interactive_ = isatty(STDIN_FILENO) != 0;
    const char* term = std::getenv("TERM");
    editing_ = interactive_ && isatty(STDOUT_FILENO) != 0 && !(term && std::strcmp(term, "dumb") == 0);
}

void LineReader::addHistory(const std::string& line) {
    if (line.empty() || (!history_.empty() && history_.back() == line)) return;
    history_.push_back(line);
}

int LineReader::readByte(char& byte) {
    if (bufferPosition_ >= bufferLength_) {
        // SIGINT restarts an interrupted read (SA_RESTART keeps the output's writes safe), but
        // never a poll: waiting in poll is how a Ctrl-C at the prompt is noticed.
        // The wake-up pipe catches a Ctrl-C that arrived before the poll began.
        pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptWakeDescriptor(), POLLIN, 0}};
        const nfds_t count = ready[1].fd >= 0 ? 2 : 1;
        if (::poll(ready, count, -1) < 0) return errno == EINTR ? -1 : 0;
        if (count == 2 && (ready[1].revents & POLLIN) != 0) {
            drainInterruptWakeups();
            return -1;
        }
        const ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0) return errno == EINTR ? -1 : 0;
        if (n == 0) return 0;
        bufferLength_ = n;
        bufferPosition_ = 0;
    }
    byte = buffer_[bufferPosition_++];
    return 1;
}

ReadStatus LineReader::read(const std::string& prompt, std::string& line) {
    line.clear();
    // A Ctrl-C that stopped the last command must not abandon this line as well.
    drainInterruptWakeups();
    if (editing_) return readEdited(prompt, line);
    return readPlain(prompt, line);
}

ReadStatus LineReader::readPlain(const std::string& prompt, std::string& line) {
    // The prompt goes to the terminal even when the output is redirected.
    if (interactive_) writeAll(isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDERR_FILENO, prompt);
    for (;;) {
        char c = 0;
        const int got = readByte(c);
        if (got < 0) {
            // A pipe or file keeps its data: only a terminal line is abandoned by Ctrl-C.
            if (interactive_) return ReadStatus::Interrupted;
            continue;
        }
        if (got == 0) return line.empty() ? ReadStatus::EndOfInput : ReadStatus::Line;
        if (c == '\n') return ReadStatus::Line;
        line.push_back(c);
    }
}

ReadStatus LineReader::readEdited(const std::string& prompt, std::string& line) {
    RawMode raw;
    if (!raw.active()) {
        editing_ = false;
        return readPlain(prompt, line);
    }
    EditState state;
    std::size_t historyIndex = history_.size();
    std::string pending;  // the new line while the user browses the history
    writeAll(STDOUT_FILENO, prompt);

    auto browse = [&](std::size_t to) {
        if (historyIndex == history_.size()) pending = state.text;
        historyIndex = to;
        state.replace(historyIndex == history_.size() ? pending : history_[historyIndex]);
    };

    for (;;) {
        char c = 0;
        const int got = readByte(c);
        if (got < 0) {
            writeAll(STDOUT_FILENO, "^C\r\n");
            return ReadStatus::Interrupted;
        }
        if (got == 0) {
            writeAll(STDOUT_FILENO, "\r\n");
            line = state.text;
            return line.empty() ? ReadStatus::EndOfInput : ReadStatus::Line;
        }
        switch (c) {
            case '\r':
            case '\n':
                writeAll(STDOUT_FILENO, "\r\n");
                line = state.text;
                return ReadStatus::Line;
            case kCtrlD:
                if (state.text.empty()) {
                    writeAll(STDOUT_FILENO, "\r\n");
                    return ReadStatus::EndOfInput;
                }
                state.deleteForward();
                break;
            case kDelete:
            case kCtrlH: state.backspace(); break;
            case kCtrlA: state.cursor = 0; break;
            case kCtrlE: state.cursor = state.text.size(); break;
            case kCtrlB: state.cursor = state.previousBoundary(state.cursor); break;
            case kCtrlF: state.cursor = state.nextBoundary(state.cursor); break;
            case kCtrlK: state.text.erase(state.cursor); break;
            case kCtrlU:
                state.text.erase(0, state.cursor);
                state.cursor = 0;
                break;
            case kCtrlW: state.deleteWordBackward(); break;
            case kCtrlL: writeAll(STDOUT_FILENO, "\x1b[H\x1b[2J"); break;
            case kCtrlP:
                if (historyIndex > 0) browse(historyIndex - 1);
                break;
            case kCtrlN:
                if (historyIndex < history_.size()) browse(historyIndex + 1);
                break;
            case kEscape: {
                char a = 0, b = 0;
                if (readByte(a) != 1 || readByte(b) != 1) break;
                if (a != '[' && a != 'O') break;
                if (b >= '0' && b <= '9') {  // ESC [ n ~
                    char t = 0;
                    if (readByte(t) != 1) break;
                    if (b == '3' && t == '~') state.deleteForward();
                    if ((b == '1' || b == '7') && t == '~') state.cursor = 0;
                    if ((b == '4' || b == '8') && t == '~') state.cursor = state.text.size();
                    break;
                }
                if (b == 'A' && historyIndex > 0) browse(historyIndex - 1);
                if (b == 'B' && historyIndex < history_.size()) browse(historyIndex + 1);
                if (b == 'C') state.cursor = state.nextBoundary(state.cursor);
                if (b == 'D') state.cursor = state.previousBoundary(state.cursor);
                if (b == 'H') state.cursor = 0;
                if (b == 'F') state.cursor = state.text.size();
                break;
            }
            default:
                if (static_cast<unsigned char>(c) >= 32 || c == '\t') state.insert(c == '\t' ? ' ' : c);
                break;
        }
        refresh(prompt, state);
    }
}

}  // namespace orv::host
