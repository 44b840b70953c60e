// The command-line entry points: the host hands over the text after the command word, and the
// module reads its variable list, delimiters, option words and numbers from it. The position
// that INQLOC_EX reports counts tokens (see command_lexer.h), so SETLOC_EX(INQLOC_EX() - 1)
// steps back exactly over the delimiter that ended a variable list.
#include "kernel/command/command_line.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/command/command_lexer.h"
#include "kernel/command/option_words.h"
#include "kernel/data/data_file.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Errors of catalogue 1 printed while reading a variable list.
constexpr int kErrNoDataFile = 301;         // {s} the name
constexpr int kErrTooManyVariables = 302;   // {i} the capacity
constexpr int kErrBadVariableNumber = 303;  // {s} the number, {i} the file's variable count
constexpr int kErrUnexpectedInList = 304;   // {s} the token
constexpr int kErrBackwardRange = 305;      // {s} the range as written
constexpr int kErrRangeWithoutEnd = 306;    // {s} the range as written
constexpr int kErrUnclosedQuote = 308;      // {i} the column of the opening quote
// Message of catalogue 1 after an unknown variable that is an option word of the command.
constexpr int kMsgOptionsFollowASlash = 310;  // {s} the command as it should read

std::string& lineCommandWord() {
    static std::string word;
    return word;
}

void reportError(int number, const MessageInserts& inserts) {
    printError(kCommonCatalog, number, inserts);
}

MessageInserts withText(std::string text) {
    MessageInserts inserts;
    inserts.text = std::move(text);
    return inserts;
}

MessageInserts withInteger(int value, std::optional<std::string> text = std::nullopt) {
    MessageInserts inserts;
    inserts.integer = value;
    inserts.text = std::move(text);
    return inserts;
}

bool isListItem(const Token* token) {
    return token && (token->kind == TokenKind::Word || token->kind == TokenKind::String ||
                     token->kind == TokenKind::Number);
}

bool isWholeNumber(double x) { return std::isfinite(x) && std::floor(x) == x; }

// The variable a list item stands for, or 0; prints nothing.
int resolveQuietly(const Token& token) {
    if (token.kind == TokenKind::Number) {
        if (!isWholeNumber(token.number)) return 0;
        if (token.number < 1 || token.number > variableCount()) return 0;
        return static_cast<int>(token.number);
    }
    if (token.kind == TokenKind::Word || token.kind == TokenKind::String)
        return findVariable(token.text);
    return 0;
}

// Reads the variables of a list until its delimiter, one item or range at a time.
class VariableListReader {
public:
    VariableListReader(CommandLexer& lexer, int capacity) : lexer_(lexer), capacity_(capacity) {}

    // Reads up to and including the '/' or '*' that ends the list (or to the end of the line).
    // On an error the message is printed (the error stays pending) and the rest of the list is
    // skipped, so that the caller still finds the delimiter where it expects it. Returns false
    // on an error.
    bool read() {
        if (lexer_.unterminatedQuote()) {
            reportError(kErrUnclosedQuote,
                        withInteger(static_cast<int>(*lexer_.unterminatedQuote()) + 1));
            return skipRestOfList();
        }
        while (const Token* token = lexer_.peek()) {
            if (token->isDelimiter("/") || token->isDelimiter("*")) {
                const bool star = token->isDelimiter("*");
                lexer_.next();
                // A '*' with nothing after it would otherwise pass for the end of a plain list;
                // the caller finds it and reports the empty column list.
                if (star && lexer_.peek() == nullptr) lexer_.markListDelimiterAtEnd();
                return true;
            }
            if (token->isDelimiter(",")) {
                lexer_.next();
                continue;
            }
            if (!readItemOrRange()) return skipRestOfList();
        }
        return true;
    }

    const std::vector<int>& variables() const { return variables_; }

private:
    bool readItemOrRange() {
        const std::size_t begin = lexer_.peek()->begin;
        const int first = readItem();
        if (first == 0) return false;
        int last = first;
        if (rangeFollows()) {
            lexer_.next();  // TO or '-'
            if (!isListItem(lexer_.peek())) {
                reportError(kErrRangeWithoutEnd, withText(textFrom(begin)));
                return false;
            }
            last = readItem();
            if (last == 0) return false;
            if (last < first) {
                reportError(kErrBackwardRange, withText(textFrom(begin)));
                return false;
            }
        }
        for (int v = first; v <= last; ++v) {
            if (static_cast<int>(variables_.size()) >= capacity_) {
                reportError(kErrTooManyVariables, withInteger(std::max(capacity_, 0)));
                return false;
            }
            variables_.push_back(v);
        }
        return true;
    }

    // A range follows when the next token is TO or '-'. Variable names hold only letters,
    // digits and '_', so "A-C" cannot be a name and is always the range. A TO that ends the
    // list is the variable TO when the file has one.
    bool rangeFollows() const {
        const Token* token = lexer_.peek();
        if (!token) return false;
        if (token->isKeyword("TO")) return isListItem(lexer_.peek(1)) || findVariable("TO") == 0;
        return token->isDelimiter("-");
    }

    // Reads one item (a name, a quoted name or a variable number); prints an error and
    // returns 0 when it names no variable.
    int readItem() {
        const Token& token = *lexer_.next();
        if (token.kind == TokenKind::Delimiter) {
            reportError(kErrUnexpectedInList, withText(token.text));
            return 0;
        }
        const int variable = resolveQuietly(token);
        if (variable != 0) return variable;
        if (token.kind == TokenKind::Number) {
            reportError(kErrBadVariableNumber, withInteger(variableCount(), token.text));
        } else if (!dataFileOpen()) {
            reportError(kErrNoDataFile, withText(token.text));
        } else if (token.kind == TokenKind::Word &&
                   selectedOption(token.text, declaredOptionWords()) >= 0) {
            reportError(kCommonErrNoSuchVariable, withText(token.text));
            printNote(kCommonCatalog, kMsgOptionsFollowASlash, withText(withSlashBefore(token)));
        } else {
            printNoSuchVariable(kCommonErrNoSuchVariable, token.text);
        }
        return 0;
    }

    // The command with a '/' put before the option word that was read as a variable.
    std::string withSlashBefore(const Token& token) const {
        std::string before = lexer_.line().substr(0, token.begin);
        while (!before.empty() && before.back() == ' ') before.pop_back();
        before.erase(0, before.find_first_not_of(' '));
        std::string command = lineCommandWord();
        if (!before.empty()) command += (command.empty() ? "" : " ") + before;
        return command + (command.empty() ? "/ " : " / ") + lexer_.line().substr(token.begin);
    }

    std::string textFrom(std::size_t begin) const {
        const std::size_t end = lexer_.location() > 0 ? lexer_.tokens()[lexer_.location() - 1].end
                                                      : begin;
        return lexer_.line().substr(begin, end > begin ? end - begin : 0);
    }

    bool skipRestOfList() {
        while (const Token* token = lexer_.next())
            if (token->isDelimiter("/") || token->isDelimiter("*")) break;
        return false;
    }

    CommandLexer& lexer_;
    int capacity_;
    std::vector<int> variables_;
};

void writeSlot(char* slot, int width, const std::string& text) {
    std::memset(slot, ' ', static_cast<std::size_t>(width));
    std::memcpy(slot, text.data(), std::min(text.size(), static_cast<std::size_t>(width)));
}

void readVariableList(char* textBuffer, int* numbers, int capacity, int nameWidth, int bufferBytes,
                      int* count) {
    VariableListReader reader(activeCommandLine(), capacity);
    reader.read();
    const std::vector<int>& variables = reader.variables();
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (numbers) numbers[i] = variables[i];
        const long long slotEnd = static_cast<long long>(i + 1) * nameWidth;
        if (textBuffer && nameWidth > 0 && slotEnd <= bufferBytes)
            writeSlot(textBuffer + i * static_cast<std::size_t>(nameWidth), nameWidth,
                      variableName(variables[i]));
    }
    if (count) *count = static_cast<int>(variables.size());
}

void readWord(char* buffer, int width) {
    if (!buffer || width <= 0) return;
    const Token* token = activeCommandLine().next();
    writeSlot(buffer, width, token ? toUpperAscii(token->text) : std::string());
}

// A number is read only when the next token is one, so that an option word after an option
// whose number was left out ("NORMAL ITER 30") is still read as the next option.
bool readNumber(bool wholeOnly, double& value) {
    CommandLexer& lexer = activeCommandLine();
    const Token* token = lexer.peek();
    if (!token || token->kind != TokenKind::Number) return false;
    if (wholeOnly &&
        (!isWholeNumber(token->number) || token->number < INT_MIN || token->number > INT_MAX))
        return false;
    value = token->number;
    lexer.next();
    return true;
}

// The C entry points let no exception out: a failure becomes a pending error.
template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
        setPendingError(1);
    }
}

}  // namespace

void setCommandLine(std::string_view rest, std::string_view commandWord) {
    activeCommandLine().reset(rest);
    lineCommandWord() = std::string(commandWord);
    declareOptionWords({});
}

std::string remainingCommandLine() { return activeCommandLine().remaining(); }

std::string commandWordOfLine() { return lineCommandWord(); }

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

void IREAD_EX(char* textBuffer, int* numbers, const int* capacity, const int* nameWidth,
              const int* bufferBytes, int* count, const int* /*flag1*/, const int* /*flag2*/) {
    if (count) *count = 0;
    guarded([&] {
        readVariableList(textBuffer, numbers, capacity ? *capacity : 0, nameWidth ? *nameWidth : 0,
                         bufferBytes ? *bufferBytes : 0, count);
    });
}

int INQEOL_EX(void) {
    const CommandLexer& line = activeCommandLine();
    return line.atEnd() && !line.listDelimiterAtEnd() ? 1 : 0;
}

int INQLOC_EX(void) { return activeCommandLine().location(); }

void SETLOC_EX(const int* location) {
    if (location) activeCommandLine().setLocation(*location);
}

void WORD_ORV_EX(char* buffer, const int* width) {
    guarded([&] { readWord(buffer, width ? *width : 0); });
}

int INUM_EX(const int* /*mode*/, int* status) {
    double value = 0.0;
    bool ok = false;
    guarded([&] { ok = readNumber(true, value); });
    if (status) *status = ok ? 0 : 1;
    return ok ? static_cast<int>(value) : 0;
}

double DNUM_EX(const int* /*mode*/, int* status) {
    double value = 0.0;
    bool ok = false;
    guarded([&] { ok = readNumber(false, value); });
    if (status) *status = ok ? 0 : 1;
    return ok ? value : 0.0;
}

}  // extern "C"
