// The lexer behind the command-line entry points: it splits the text after a command word into
// tokens and keeps a read position counted in tokens, which INQLOC_EX and SETLOC_EX expose.
//
// Tokens:
//  * a word: letters, digits and the characters _ . $ # @ (and any non-ASCII byte), not
//    starting with '.'; a word that starts with a digit but is not a number ("2B") is a word;
//  * a number: [+-]digits[.digits][E[+-]digits] or .digits, not followed by a word character.
//    A sign belongs to the number only after a blank, at the start, or after a delimiter, so
//    "ITER -3" is ITER and -3 while "A-C" is A, '-', C;
//  * a quoted string, in double or single quotes (a doubled quote stands for itself); its text
//    keeps its case and may hold blanks and delimiters;
//  * a delimiter: any other printable character, one per token ('/', '*', '=', ',', '-', ...),
//    except that <=, >=, <>, ~= and != are single tokens.
#ifndef ORV_KERNEL_COMMAND_LEXER_H
#define ORV_KERNEL_COMMAND_LEXER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

enum class TokenKind { Word, Number, String, Delimiter };

struct Token {
    TokenKind kind = TokenKind::Word;
    std::string text;       // as written; for a string, its content without the quotes
    double number = 0.0;    // the value of a number
    std::size_t begin = 0;  // byte offsets in the line: first character, one past the last
    std::size_t end = 0;
    bool blankBefore = false;  // a blank (or the start of the line) precedes the token

    bool isDelimiter(std::string_view d) const { return kind == TokenKind::Delimiter && text == d; }
    // A word equal to `keyword` ignoring ASCII case (strings never match a keyword).
    bool isKeyword(std::string_view keyword) const;
    // A word that selects the option `keyword` by the rule of every option word (PA, PAIR and
    // PAIRWISE select PAIRWISE; see option_words.h).
    bool selectsOption(std::string_view keyword) const;
};

// ASCII upper case; other bytes are kept.
std::string toUpperAscii(std::string_view text);

class CommandLexer {
public:
    // Splits `line` into tokens and sets the position to the first one.
    void reset(std::string_view line);

    const std::string& line() const { return line_; }
    const std::vector<Token>& tokens() const { return tokens_; }

    // The read position: the number of tokens read so far (0 at the start).
    int location() const { return static_cast<int>(position_); }
    // Moves the position; values outside 0..token count are clamped.
    void setLocation(int location);
    bool atEnd() const { return position_ >= tokens_.size(); }

    // The next token without reading it, or null at the end.
    const Token* peek(std::size_t ahead = 0) const;
    // Reads the next token, or returns null at the end.
    const Token* next();
    // The unread text from the start of the next token, blanks trimmed at the end.
    std::string remaining() const;

    // Set by a variable list that was ended by a '*' which is also the line's last token, until
    // the position moves: the line then still counts as not at its end (INQEOL_EX), so that
    // the caller, which steps back over the delimiter to read it, finds the '*' and its empty
    // column list instead of a plain list.
    void markListDelimiterAtEnd() { listDelimiterAtEnd_ = true; }
    bool listDelimiterAtEnd() const { return listDelimiterAtEnd_ && atEnd(); }

    // Set when a quoted string had no closing quote (it then runs to the end of the line):
    // the byte offset of its opening quote.
    std::optional<std::size_t> unterminatedQuote() const { return unterminatedQuote_; }

private:
    std::string line_;
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    bool listDelimiterAtEnd_ = false;
    std::optional<std::size_t> unterminatedQuote_;
};

// The command line the parsing entry points read (set by setCommandLine of command_line.h).
// Other kernel parts that parse the same line (the SAMPLE option) read it through this.
CommandLexer& activeCommandLine();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_COMMAND_LEXER_H
