// Tokenizer of command lines: words, numbers, quoted strings and delimiters, with a read
// position counted in tokens.
#include "kernel/command/command_lexer.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kernel/command/option_words.h"

namespace orv::kernel {
namespace {

// Compares with fixed characters instead of calling isspace, so the result depends neither on the
// locale nor on whether char is signed.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Characters that may continue a word. Bytes of multi-byte UTF-8 characters count as letters so
// that names such as "GRÖSSE" stay one word.
bool isWordChar(char c) {
    // Where char is signed, bytes from 0x80 up are negative and the comparison with 0x80 below
    // would never hold; the cast restores their byte value.
    const auto u = static_cast<unsigned char>(c);
    return isLetter(c) || isDigit(c) || c == '_' || c == '.' || c == '$' || c == '#' || c == '@' ||
           u >= 0x80;
}
// A digit may start a word, so text that fails as a number, such as "2B", is still kept whole. A
// leading '.' may not: ".A" becomes the delimiter '.' and the word A.
bool startsWord(char c) { return isWordChar(c) && c != '.'; }

// Length of a number starting at `at` ([+-]digits[.digits][E[+-]digits] or [+-].digits), or 0
// when none starts there or the number runs into a word character ("2B", "1.5X").
std::size_t numberLength(std::string_view s, std::size_t at) {
    std::size_t i = at;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while ".", "+"
    // and "-." are no numbers.
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is probed with a second index and taken only when a digit follows. In "2E+"
        // the first index stays on the E, which the word-character test below then rejects, so the
        // caller reads the word "2E" and the delimiter '+'.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j])) ++j;
            i = j;
        }
    }
    // The point is a word character too, so "1.2.3" is refused here after "1.2" and becomes a
    // single word.
    if (i < s.size() && isWordChar(s[i])) return 0;
    return i - at;
}

bool isTwoCharOperator(std::string_view s, std::size_t at) {
    // The last character of the line has no partner, so it can only be a delimiter of its own.
    if (at + 1 >= s.size()) return false;
    const std::string_view pair = s.substr(at, 2);
    return pair == "<=" || pair == ">=" || pair == "<>" || pair == "~=" || pair == "!=";
}

// A sign starts a number only where a number may start: at the start, after a blank, or right
// after a delimiter ("=-3"); right after a word or number it is the range dash ("A-C").
bool signMayStartNumber(const std::vector<Token>& tokens, bool blankBefore) {
    if (blankBefore || tokens.empty()) return true;
    return tokens.back().kind == TokenKind::Delimiter;
}

}  // namespace

bool Token::selectsOption(std::string_view keyword) const {
    return kind == TokenKind::Word && optionWordSelects(text, keyword);
}

bool Token::isKeyword(std::string_view keyword) const {
    // Equal lengths are required first, which rules out abbreviations and keeps the index into the
    // keyword within range.
    if (kind != TokenKind::Word || text.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char a = text[i];
        char b = keyword[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Each pass of the loop either skips one blank or appends one token, trying number, word, quoted
// string and delimiter in that order. Every branch moves past at least one character, so the loop
// ends. For "A-C /2.5" the tokens are A, '-', C, '/' and 2.5.
void CommandLexer::reset(std::string_view line) {
    line_.assign(line);
    tokens_.clear();
    position_ = 0;
    listDelimiterAtEnd_ = false;
    unterminatedQuote_.reset();

    // The view is taken from the stored copy, so the token offsets index the line that line()
    // returns and that remaining() cuts from.
    const std::string_view s = line_;
    std::size_t i = 0;
    bool blankBefore = true;
    while (i < s.size()) {
        const char c = s[i];
        if (isBlank(c)) {
            blankBefore = true;
            ++i;
            continue;
        }
        Token token;
        token.begin = i;
        token.blankBefore = blankBefore;
        const bool signed_ = (c == '+' || c == '-');
        std::size_t length = 0;
        // Numbers are tried before words because a digit can start either. A sign directly after a
        // word, number or string skips the attempt, so "3-5" gives 3, '-' and 5 rather than 3 and
        // -5.
        if ((isDigit(c) || c == '.' || signed_) &&
            (!signed_ || signMayStartNumber(tokens_, blankBefore)))
            length = numberLength(s, i);
        if (length > 0) {
            token.kind = TokenKind::Number;
            token.text.assign(s.substr(i, length));
            // The conversion reads the token's own terminated copy, so it cannot run on into the
            // text behind the number. An exponent beyond the range of double, as in 1E400, gives
            // infinity, so callers needing a finite value must test for it.
            token.number = std::strtod(token.text.c_str(), nullptr);
            i += length;
        } else if (startsWord(c)) {
            token.kind = TokenKind::Word;
            std::size_t j = i;
            while (j < s.size() && isWordChar(s[j])) ++j;
            token.text.assign(s.substr(i, j - i));
            i = j;
        } else if (c == '"' || c == '\'') {
            token.kind = TokenKind::String;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < s.size()) {
                if (s[j] == c) {
                    if (j + 1 < s.size() && s[j + 1] == c) {  // a doubled quote stands for itself
                        // Only the quote character that opened the string is special: 'it''s'
                        // yields it's, and a double quote inside single quotes is ordinary text.
                        token.text.push_back(c);
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                token.text.push_back(s[j]);
                ++j;
            }
            // The offset of the opening quote is recorded and the token is still added, with the
            // rest of the line as its text; a reader has to ask unterminatedQuote() to notice.
            if (!closed && !unterminatedQuote_) unterminatedQuote_ = i;
            i = j;
        } else {
            token.kind = TokenKind::Delimiter;
            const std::size_t n = isTwoCharOperator(s, i) ? 2 : 1;
            token.text = std::string(s.substr(i, n));
            i += n;
        }
        token.end = i;
        tokens_.push_back(std::move(token));
        blankBefore = false;
    }
}

// The token count itself is a valid position, meaning the end of the line. Clamping lets a caller
// step back from position 0: -1 becomes 0.
void CommandLexer::setLocation(int location) {
    const int last = static_cast<int>(tokens_.size());
    position_ = static_cast<std::size_t>(std::clamp(location, 0, last));
    listDelimiterAtEnd_ = false;
}

// Looks `ahead` tokens past the read position, 0 being the one next() would return. The pointer
// refers into the token list and is invalid after the next reset().
const Token* CommandLexer::peek(std::size_t ahead) const {
    const std::size_t at = position_ + ahead;
    return at < tokens_.size() ? &tokens_[at] : nullptr;
}

const Token* CommandLexer::next() {
    if (atEnd()) return nullptr;
    return &tokens_[position_++];
}

// Cuts from the original line rather than joining token texts, so quotes, case and inner spacing
// survive. A string token begins at its opening quote, which is therefore included.
std::string CommandLexer::remaining() const {
    if (atEnd()) return {};
    std::string rest = line_.substr(tokens_[position_].begin);
    while (!rest.empty() && isBlank(rest.back())) rest.pop_back();
    return rest;
}

// One lexer is shared by everything that calls this, so a token read through one caller is
// consumed for the others as well.
CommandLexer& activeCommandLine() {
    static CommandLexer lexer;
    return lexer;
}

}  // namespace orv::kernel
