// Reading command lines from standard input. On a terminal it shows the prompt and offers
// simple editing (cursor keys, Home/End, Backspace/Delete, Ctrl-A/E/B/F/K/U/W, history with
// Up/Down); elsewhere it reads plain lines without a prompt.
#ifndef ORV_HOST_LINE_READER_H
#define ORV_HOST_LINE_READER_H

#include <string>
#include <vector>

namespace orv::host {

enum class ReadStatus { Line, EndOfInput, Interrupted };

// The line editor in use on a terminal, for orv --version.
const char* lineEditorVersion();

class LineReader {
public:
    LineReader();

    // True when standard input is a terminal (the prompt is shown, Ctrl-C abandons the line).
    bool interactive() const { return interactive_; }

    ReadStatus read(const std::string& prompt, std::string& line);
    void addHistory(const std::string& line);

private:
    // One byte of input: 1 read, 0 end of input, -1 interrupted by a signal.
    int readByte(char& byte);
    ReadStatus readPlain(const std::string& prompt, std::string& line);
    ReadStatus readEdited(const std::string& prompt, std::string& line);

    bool interactive_ = false;
    bool editing_ = false;
    std::vector<std::string> history_;
    char buffer_[4096];
    long bufferLength_ = 0;
    long bufferPosition_ = 0;
};

}  // namespace orv::host

#endif  // ORV_HOST_LINE_READER_H
