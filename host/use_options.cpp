// Reading the options of USE.
#include "host/use_options.h"

#include <array>
#include <string>
#include <utility>

#include "host/host_messages.h"
#include "kernel/command/command_lexer.h"
#include "kernel/core/constants.h"
#include "kernel/output/output.h"

namespace orv::host {
namespace {

using orv::kernel::CommandLexer;
using orv::kernel::Token;
using orv::kernel::TokenKind;

// Turns the text after the path of USE into a CsvOptions value. parseUseOptions tokenizes the text
// and, on each turn of its loop, takes a slash, an option word and that option's value, which the
// small readers above it check. A value that is not given keeps the default of CsvOptions. The
// first error is printed and ends the parse with nullopt, so a caller never receives half-read
// options.
constexpr std::array<std::pair<const char*, char>, 4> kDelimiterWords = {
    {{"COMMA", ','}, {"TAB", '\t'}, {"SEMICOLON", ';'}, {"PIPE", '|'}}};

void error(int number, std::string text) {
    orv::kernel::MessageInserts inserts;
    inserts.text = std::move(text);
    orv::kernel::printError(orv::kernel::kCommonCatalog, number, inserts);
}

// The word as typed; a quoted one in quotes, so that a blank or an empty text shows.
std::string shown(const Token* token) {
    // Stands in for a value that is absent because the line ended.
    if (!token) return "nothing";
    return token->kind == TokenKind::String ? "'" + token->text + "'" : token->text;
}

// A delimiter by its word, or one quoted character that can separate fields: not a quote, a
// blank or a line break (those already mean something in a record).
bool readDelimiter(const Token* token, char& delimiter) {
    if (!token) return false;
    // A quoted text is judged by its single character and never as a word, so 'TAB' in quotes is
    // refused while TAB is accepted.
    if (token->kind == TokenKind::String) {
        // size() counts bytes, so a character that takes several bytes in UTF-8 is refused.
        if (token->text.size() != 1) return false;
        const char c = token->text[0];
        if (c == '"' || c == ' ' || c == '\r' || c == '\n') return false;
        delimiter = c;
        return true;
    }
    for (const auto& [word, character] : kDelimiterWords) {
        // An unquoted ; or | is a delimiter token and matches no word here; it has to be quoted or
        // named.
        if (token->isKeyword(word)) {
            delimiter = character;
            return true;
        }
    }
    return false;
}

// Takes the words COMMA and POINT only, in any case. The mark is left alone when the token is
// absent or is something else.
bool readDecimalMark(const Token* token, char& mark) {
    if (token && token->isKeyword("COMMA")) {
        mark = ',';
        return true;
    }
    if (token && token->isKeyword("POINT")) {
        mark = '.';
        return true;
    }
    return false;
}

// An encoding's name as iconv takes it: one quoted text, or the tokens written together with
// no blank between them (ISO-8859-1 is a word, a number and a word to the lexer), up to the next
// slash.
bool readEncoding(CommandLexer& words, std::string& encoding) {
    const Token* first = words.peek();
    if (!first || first->isDelimiter("/")) return false;
    words.next();
    if (first->kind == TokenKind::String) {
        encoding = first->text;
        return !encoding.empty();
    }
    std::size_t end = first->end;
    while (const Token* more = words.peek()) {
        if (more->blankBefore || more->begin != end || more->isDelimiter("/")) break;
        end = words.next()->end;
    }
    encoding = words.line().substr(first->begin, end - first->begin);
    return true;
}

// A delimiter or the end of the line is not a code, and that is what ends a MISSING list at the
// next slash.
bool isCode(const Token* token) {
    return token && (token->kind == TokenKind::String || token->kind == TokenKind::Number ||
                     token->kind == TokenKind::Word);
}

}  // namespace

std::optional<orv::kernel::CsvOptions> parseUseOptions(std::string_view rest) {
    CommandLexer words;
    words.reset(rest);
    orv::kernel::CsvOptions options;
    while (const Token* slash = words.next()) {
        if (!slash->isDelimiter("/")) {
            error(kErrUseOptions, words.line().substr(slash->begin));
            return std::nullopt;
        }
        const Token* option = words.next();
        if (option && option->selectsOption("DELIMITER")) {
            const Token* value = words.next();
            if (!readDelimiter(value, options.delimiter)) {
                error(kErrDelimiterValue, shown(value));
                return std::nullopt;
            }
        } else if (option && option->selectsOption("DECIMAL")) {
            const Token* value = words.next();
            if (!readDecimalMark(value, options.decimalMark)) {
                error(kErrDecimalValue, shown(value));
                return std::nullopt;
            }
        } else if (option && option->selectsOption("ENCODING")) {
            if (!readEncoding(words, options.encoding)) {
                error(kErrEncodingValue, shown(words.peek()));
                return std::nullopt;
            }
        } else if (option && option->selectsOption("MISSING")) {
            if (!isCode(words.peek())) {
                error(kErrMissingCodes, shown(words.peek()));
                return std::nullopt;
            }
            while (isCode(words.peek())) options.missingCodes.push_back(words.next()->text);
        } else {
            error(kErrUseOptions, option ? words.line().substr(option->begin) : "/");
            return std::nullopt;
        }
    }
    if (words.unterminatedQuote()) {
        error(kErrUseOptions, std::string(rest));
        return std::nullopt;
    }
    return options;
}

}  // namespace orv::host
