// A small JSON reader for the tests: enough to parse the output lines back, strict about what
// the writer must never produce (raw control characters, duplicate keys, trailing text).
#ifndef ORV_TESTS_SUPPORT_JSON_READER_H
#define ORV_TESTS_SUPPORT_JSON_READER_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::test {

// Parses JSON text into a tree of Json values by recursive descent. document() accepts exactly one
// value, value() picks the parser from the next character, and object() and array() call back into
// value() for their contents. The parsers advance one shared position and throw at the first
// violation, so a caller gets a complete tree or none. The tree holds its own copies of strings
// and can outlive the input.
struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;
struct Json {
    // The containers sit behind shared pointers because Json is still incomplete here; copying a
    // Json therefore shares its array or object instead of duplicating it.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        value;
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    // Asking for the wrong kind throws std::bad_variant_access, so a test stops at the access
    // instead of reading a made-up value.
    double number() const { return std::get<double>(value); }
    const std::string& text() const { return std::get<std::string>(value); }
    const JsonArray& array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    const JsonObject& object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    const Json& operator[](const std::string& key) const { return object().at(key); }
    const Json& operator[](std::size_t k) const { return array().at(k); }
    bool has(const std::string& key) const { return object().count(key) != 0; }
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}
    Json document() {
        Json v = value();
        skipSpace();
        // skipSpace() passes only spaces and tabs, so even a newline left after the value counts
        // as trailing text.
        if (i_ != s_.size()) fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error(what + " at " + std::to_string(i_) + " in " + std::string(s_));
    }
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool take(char c) {
        skipSpace();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected ") + c);
    }
    Json value() {
        skipSpace();
        if (i_ >= s_.size()) fail("unexpected end");
        const char c = s_[i_];
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') return Json{string()};
        // substr() shortens near the end of the text, so a truncated literal compares unequal and
        // falls through to number(), which rejects it.
        if (s_.substr(i_, 4) == "null") return i_ += 4, Json{nullptr};
        if (s_.substr(i_, 4) == "true") return i_ += 4, Json{true};
        if (s_.substr(i_, 5) == "false") return i_ += 5, Json{false};
        return number();
    }
    Json object() {
        expect('{');
        auto out = std::make_shared<JsonObject>();
        if (!take('}')) {
            do {
                skipSpace();
                std::string key = string();
                expect(':');
                if (!out->emplace(key, value()).second) fail("duplicate key " + key);
            } while (take(','));
            expect('}');
        }
        return Json{out};
    }
    Json array() {
        expect('[');
        auto out = std::make_shared<JsonArray>();
        if (!take(']')) {
            // A comma commits to another value: in [1,] the second call meets the closing bracket,
            // which number() rejects.
            do out->push_back(value());
            while (take(','));
            expect(']');
        }
        return Json{out};
    }
    std::string string() {
        if (s_[i_] != '"') fail("expected a string");
        ++i_;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20) fail("raw control character in a string");
            if (c != '\\') {
                out += s_[i_++];
                continue;
            }
            const char e = s_.at(++i_);
            ++i_;
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'u': {
                    const unsigned code = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
                    i_ += 4;
                    if (code >= 0x80) fail("only ASCII \\u escapes are expected");
                    out += static_cast<char>(code);
                    break;
                }
                default: fail("bad escape");
            }
        }
        if (i_ >= s_.size()) fail("unterminated string");
        ++i_;
        return out;
    }
    Json number() {
        const std::size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_])) ++i_;
        if (start == i_) fail("expected a value");
        const std::string text(s_.substr(start, i_ - start));
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The scan above only collects characters; strtod judges them. It uses up 1.5e3 whole and
        // gives 1500, but in 1-2 it stops at the minus sign, so end is not at the terminator.
        if (*end != '\0') fail("bad number " + text);
        return Json{v};
    }
    // Not a copy: the text handed to the constructor must stay alive until document() returns.
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_JSON_READER_H
