// A small, strict XML reader for the graphics tests: it checks that a document is well formed
// (one root, balanced and matching tags, quoted attributes without '<', no attribute twice,
// only the five predefined entities and character references, no forbidden characters, valid
// UTF-8) and returns its element tree, so that tests count panels and marks by structure
// rather than by searching the text.
#ifndef ORV_TESTS_GRAPHICS_SVG_TREE_H
#define ORV_TESTS_GRAPHICS_SVG_TREE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace orv::test {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // values unescaped
    std::vector<std::unique_ptr<XmlElement>> children;
    std::string text;  // the character data directly inside, unescaped, concatenated

    const std::string* attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return &v;
        return nullptr;
    }
    std::string attributeOr(std::string_view key, std::string fallback = {}) const {
        const std::string* v = attribute(key);
        return v ? *v : fallback;
    }
    bool hasClass(std::string_view word) const {
        const std::string* c = attribute("class");
        if (!c) return false;
        std::size_t at = 0;
        while (at < c->size()) {
            const std::size_t end = std::min(c->find(' ', at), c->size());
            if (std::string_view(*c).substr(at, end - at) == word) return true;
            at = end + 1;
        }
        return false;
    }
    // Every element below this one (not itself), depth first, that satisfies the test.
    std::vector<const XmlElement*> findAll(const std::function<bool(const XmlElement&)>& test) const {
        std::vector<const XmlElement*> found;
        for (const auto& child : children) {
            if (test(*child)) found.push_back(child.get());
            for (const XmlElement* e : child->findAll(test)) found.push_back(e);
        }
        return found;
    }
    std::vector<const XmlElement*> withClass(std::string_view word) const {
        return findAll([&](const XmlElement& e) { return e.hasClass(word); });
    }
    std::vector<const XmlElement*> named(std::string_view element) const {
        return findAll([&](const XmlElement& e) { return e.name == element; });
    }
};

class XmlReader {
public:
    explicit XmlReader(std::string_view text) : s_(text) {}

    // The root element, or nothing with error() saying where and why.
    std::unique_ptr<XmlElement> parse() {
        if (!validUtf8()) return nullptr;
        if (s_.substr(0, 5) == "<?xml") {
            const std::size_t end = s_.find("?>");
            if (end == std::string_view::npos) return fail("unterminated XML declaration");
            at_ = end + 2;
        }
        skipMisc();
        if (at_ >= s_.size() || s_[at_] != '<') return fail("no root element");
        auto root = element();
        if (!root) return nullptr;
        skipMisc();
        if (at_ != s_.size()) return fail("content after the root element");
        return root;
    }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<XmlElement> fail(const std::string& why) {
        if (error_.empty()) error_ = "byte " + std::to_string(at_) + ": " + why;
        return nullptr;
    }

    bool validUtf8() {
        for (std::size_t i = 0; i < s_.size();) {
            const auto c = static_cast<unsigned char>(s_[i]);
            if (c < 0x80) {
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    at_ = i;
                    fail("a control character XML forbids");
                    return false;
                }
                ++i;
                continue;
            }
            std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (n == 0 || c > 0xF4 || i + n > s_.size()) {
                at_ = i;
                fail("not UTF-8");
                return false;
            }
            std::uint32_t code = c & (0xFF >> (n + 1));
            for (std::size_t k = 1; k < n; ++k) {
                const auto d = static_cast<unsigned char>(s_[i + k]);
                if ((d & 0xC0) != 0x80) {
                    at_ = i;
                    fail("not UTF-8");
                    return false;
                }
                code = (code << 6) | (d & 0x3F);
            }
            const std::uint32_t minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
            if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
                code == 0xFFFE || code == 0xFFFF) {
                at_ = i;
                fail("not a character of XML");
                return false;
            }
            i += n;
        }
        return true;
    }

    static bool nameStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    }
    static bool nameChar(char c) {
        return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void skipBlanks() {
        while (at_ < s_.size() && blank(s_[at_])) ++at_;
    }
    // Blanks and comments around the root.
    void skipMisc() {
        for (;;) {
            skipBlanks();
            if (s_.substr(at_, 4) != "<!--") return;
            const std::size_t end = s_.find("-->", at_ + 4);
            if (end == std::string_view::npos) return;
            at_ = end + 3;
        }
    }

    std::optional<std::string> name() {
        if (at_ >= s_.size() || !nameStart(s_[at_])) return std::nullopt;
        const std::size_t begin = at_;
        while (at_ < s_.size() && nameChar(s_[at_])) ++at_;
        return std::string(s_.substr(begin, at_ - begin));
    }

    static void appendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // An entity or character reference at '&'; appends what it stands for.
    bool reference(std::string& out) {
        const std::size_t end = s_.find(';', at_);
        if (end == std::string_view::npos || end - at_ > 12) {
            fail("a bare '&'");
            return false;
        }
        const std::string_view ref = s_.substr(at_ + 1, end - at_ - 1);
        if (ref == "amp") out.push_back('&');
        else if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string digits(ref.substr(hex ? 2 : 1));
            if (digits.empty() ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                    std::string::npos) {
                fail("a bad character reference");
                return false;
            }
            const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
            if (code == 0 || code > 0x10FFFF || (code < 0x20 && code != 9 && code != 10 && code != 13)) {
                fail("a character reference to a character XML forbids");
                return false;
            }
            appendUtf8(out, static_cast<std::uint32_t>(code));
        } else {
            fail("an unknown entity &" + std::string(ref) + ";");
            return false;
        }
        at_ = end + 1;
        return true;
    }

    std::unique_ptr<XmlElement> element() {
        ++at_;  // '<'
        auto e = std::make_unique<XmlElement>();
        auto n = name();
        if (!n) return fail("a bad element name");
        e->name = *n;
        for (;;) {
            const std::size_t before = at_;
            skipBlanks();
            if (at_ >= s_.size()) return fail("unterminated start tag");
            if (s_[at_] == '/') {
                if (s_.substr(at_, 2) != "/>") return fail("a stray '/'");
                at_ += 2;
                return e;
            }
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            if (at_ == before) return fail("attributes must be separated by blanks");
            auto key = name();
            if (!key) return fail("a bad attribute name");
            if (e->attribute(*key)) return fail("attribute " + *key + " given twice");
            skipBlanks();
            if (at_ >= s_.size() || s_[at_] != '=') return fail("an attribute without '='");
            ++at_;
            skipBlanks();
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return fail("an unquoted attribute");
            const char quote = s_[at_++];
            std::string value;
            while (at_ < s_.size() && s_[at_] != quote) {
                if (s_[at_] == '<') return fail("'<' in an attribute value");
                if (s_[at_] == '&') {
                    if (!reference(value)) return nullptr;
                } else {
                    value.push_back(s_[at_++]);
                }
            }
            if (at_ >= s_.size()) return fail("an unterminated attribute value");
            ++at_;
            e->attributes.emplace_back(*key, value);
        }
        // Content.
        for (;;) {
            if (at_ >= s_.size()) return fail("element " + e->name + " is not closed");
            const char c = s_[at_];
            if (c == '<') {
                if (s_.substr(at_, 2) == "</") {
                    at_ += 2;
                    auto closing = name();
                    if (!closing || *closing != e->name)
                        return fail("</" + closing.value_or("?") + "> closes <" + e->name + ">");
                    skipBlanks();
                    if (at_ >= s_.size() || s_[at_] != '>') return fail("a bad end tag");
                    ++at_;
                    return e;
                }
                if (s_.substr(at_, 4) == "<!--") {
                    const std::size_t end = s_.find("-->", at_ + 4);
                    if (end == std::string_view::npos) return fail("an unterminated comment");
                    at_ = end + 3;
                    continue;
                }
                if (s_.substr(at_, 2) == "<!" || s_.substr(at_, 2) == "<?")
                    return fail("markup the plot never writes");
                auto child = element();
                if (!child) return nullptr;
                e->children.push_back(std::move(child));
            } else if (c == '&') {
                if (!reference(e->text)) return nullptr;
            } else if (c == '>' && at_ >= 2 && s_.substr(at_ - 2, 2) == "]]") {
                return fail("']]>' in text");
            } else {
                e->text.push_back(c);
                ++at_;
            }
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::string error_;
};

// Runs python3's own XML parser on a file: "ok" when it parses, its complaint when not, and
// nothing when python3 cannot be run here.
inline std::optional<std::string> pythonXmlVerdict(const std::string& path) {
    constexpr std::chrono::seconds kLimit{120};
    if (runShellWithDeadline("python3 -c 'import xml.etree.ElementTree'", "", kLimit).code() != 0)
        return std::nullopt;
    const std::string log = path + ".verdict";
    const ChildEnd end = runWithDeadline(
        {"/bin/sh", "-c",
         "exec python3 -c 'import sys, xml.etree.ElementTree as E\n"
         "try:\n    E.parse(sys.argv[1]); print(\"ok\")\n"
         "except Exception as e:\n    print(e)' \"$0\"",
         path},
        log, kLimit);
    std::string out = slurp(log);
    std::remove(log.c_str());
    if (end.timedOut) return "python3 " + end.describe();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace orv::test

#endif  // ORV_TESTS_GRAPHICS_SVG_TREE_H
