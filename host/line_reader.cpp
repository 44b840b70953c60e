// Command lines from standard input: libedit's editor on a terminal, plain line reading for
// files and pipes. The editor waits for keys through the host's own input hook, which also
// watches the interrupt pipe: a Ctrl-C at the prompt ends the wait, the line is abandoned and
// a new prompt follows, while the signal handler (ISIG stays on) still ends the program after
// two quick presses. The history is kept across sessions in a plain text file, one line each
// (history_file.h).
#include "host/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <editline/readline.h>
#include <histedit.h>

#include "host/host_messages.h"
#include "host/interrupt.h"
#include "kernel/core/constants.h"
#include "platform/kernel_services.h"

namespace orv::host {
namespace {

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

// Waits until standard input is readable or an interrupt arrives: 1 readable, 0 end of input,
// -1 interrupted. SIGINT restarts an interrupted read (SA_RESTART keeps the output's writes
// safe), but never a poll; the wake-up pipe catches a Ctrl-C that arrived before the poll.
int waitForInput() {
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptWakeDescriptor(), POLLIN, 0}};
    const nfds_t count = ready[1].fd >= 0 ? 2 : 1;
    if (::poll(ready, count, -1) < 0) return errno == EINTR ? -1 : 0;
    if (count == 2 && (ready[1].revents & POLLIN) != 0) {
        drainInterruptWakeups();
        return -1;
    }
    return 1;
}

// The editor's state is global in libedit; so is what its hooks need.
struct EditorHooks {
    Completer completer;
    bool interrupted = false;
    std::vector<std::string> candidates;  // of the completion in progress
    std::size_t next = 0;
};

EditorHooks& hooks() {
    static EditorHooks h;
    return h;
}

int readKey(FILE*) {
    for (;;) {
        const int waited = waitForInput();
        if (waited < 0) {
            hooks().interrupted = true;
            return EOF;
        }
        if (waited == 0) return EOF;
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return EOF;
    }
}

char* nextCandidate(const char*, int state) {
    EditorHooks& h = hooks();
    if (state == 0) h.next = 0;
    if (h.next >= h.candidates.size()) return nullptr;
    return ::strdup(h.candidates[h.next++].c_str());
}

char** complete(const char* text, int start, int /*end*/) {
    EditorHooks& h = hooks();
    rl_attempted_completion_over = 1;  // no file names unless a path is wanted
    if (!h.completer) return nullptr;
    const std::string before(rl_line_buffer ? rl_line_buffer : "",
                             static_cast<std::size_t>(start > 0 ? start : 0));
    const Completions found = h.completer({before, text ? text : ""});
    if (found.pathWanted) {
        rl_attempted_completion_over = 0;  // the editor's own file-name completion
        return nullptr;
    }
    h.candidates = found.words;
    if (h.candidates.empty()) return nullptr;
    return rl_completion_matches(text ? text : "", nextCandidate);
}

}  // namespace

std::string lineEditorVersion() {
#ifdef ORV_LIBEDIT_VERSION
    if (std::strlen(ORV_LIBEDIT_VERSION) > 0) return std::string("libedit ") + ORV_LIBEDIT_VERSION;
#endif
    // Without the release, the version of its programming interface.
    return "libedit (interface " + std::to_string(LIBEDIT_MAJOR) + "." +
           std::to_string(LIBEDIT_MINOR) + ")";
}

std::string historyFilePath() {
    namespace fs = std::filesystem;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return (fs::path(state) / "orv" / "history").string();
    if (const char* home = std::getenv("HOME"); home && *home)
        return (fs::path(home) / ".local" / "state" / "orv" / "history").string();
    return {};
}

LineReader::LineReader(Completer completer) {
    interactive_ = isatty(STDIN_FILENO) != 0;
    const char* term = std::getenv("TERM");
    editing_ = interactive_ && isatty(STDOUT_FILENO) != 0 &&
               !(term && std::strcmp(term, "dumb") == 0);
    if (!editing_) return;
    hooks().completer = std::move(completer);
    rl_readline_name = "orv";
    rl_catch_signals = 0;  // the host's handler owns SIGINT
    rl_getc_function = readKey;
    rl_attempted_completion_function = complete;
    stifle_history(kHistoryLines);
    if (const std::string path = historyFilePath(); !path.empty()) historyFile_.emplace(path);
    loadHistory();
}

LineReader::~LineReader() {
    if (!editing_) return;
    hooks().completer = nullptr;
    if (historyFile_ && historyFile_->linesInFile() > static_cast<std::size_t>(kHistoryLines))
        historyFile_->trim(kHistoryLines);
}

void LineReader::loadHistory() {
    if (!historyFile_) return;
    history_ = historyFile_->load(kHistoryLines);
    if (historyFile_->isFolder()) historyFileIsAFolder();
    for (const std::string& line : history_) add_history(line.c_str());
}

void LineReader::historyFileIsAFolder() {
    const int catalog = orv::kernel::kCommonCatalog;
    const int number = kWarnHistoryIsAFolder;
    PRTERR_EX(&catalog, &number, nullptr, historyFile_->path().c_str(), nullptr, nullptr);
    historyFile_.reset();
}

// Each line is appended to the file as it is entered (another session's lines stay); a file
// that cannot be written loses nothing but the history.
void LineReader::addHistory(const std::string& line) {
    if (line.empty() || (!history_.empty() && history_.back() == line)) return;
    history_.push_back(line);
    if (history_.size() > static_cast<std::size_t>(kHistoryLines)) history_.erase(history_.begin());
    if (!editing_) return;
    add_history(line.c_str());
    if (!historyFile_) return;
    if (!historyFile_->append(line) && historyFile_->isFolder()) {
        historyFileIsAFolder();
        return;
    }
    if (historyFile_->linesInFile() > static_cast<std::size_t>(kHistoryLines + kHistorySlack))
        historyFile_->trim(kHistoryLines);
}

int LineReader::readByte(char& byte) {
    if (bufferPosition_ >= bufferLength_) {
        const int waited = waitForInput();
        if (waited <= 0) return waited;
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
    // The editor changes the terminal's modes while it reads; the signal handler puts them back
    // if two quick Ctrl-Cs end the program meanwhile.
    termios original{};
    const bool known = tcgetattr(STDIN_FILENO, &original) == 0;
    if (known) setTerminalToRestore(&original);
    hooks().interrupted = false;
    char* text = readline(prompt.c_str());
    if (known) setTerminalToRestore(nullptr);
    const bool interrupted = hooks().interrupted;
    if (text) line = text;
    std::free(text);
    if (interrupted) {
        line.clear();
        writeAll(STDOUT_FILENO, "^C\r\n");
        return ReadStatus::Interrupted;
    }
    if (!text) {
        writeAll(STDOUT_FILENO, "\r\n");
        return ReadStatus::EndOfInput;
    }
    return ReadStatus::Line;
}

}  // namespace orv::host
