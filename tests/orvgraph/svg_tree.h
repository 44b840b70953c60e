// The element tree of an SVG document for the graphics tests, read by libxml2 (an independent
// parser that refuses what is not well formed), so that tests count panels and marks by
// structure rather than by searching the text.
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

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "tests/support/child_process.h"

namespace orv::test {

struct XmlElement {
    std::string name;
    // Kept in document order. The reader refuses a repeated key, so the first match in attribute()
    // is the only one.
    std::vector<std::pair<std::string, std::string>> attributes;  // values unescaped
    std::vector<std::unique_ptr<XmlElement>> children;
    // The position of text relative to child elements is lost: a<b/>c leaves "ac" here.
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
    std::vector<const XmlElement*> findAll(
        const std::function<bool(const XmlElement&)>& test) const {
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

// Parses with libxml2, an independent, conforming parser: a document that is not well formed
// (mismatched or unclosed tags, unquoted or repeated attributes, '<' in a value, a bare '&', an
// entity XML does not predefine, two roots, forbidden characters, bytes that are not UTF-8)
// gives no tree and error() says why. No network, no entity expansion beyond the predefined
// five, no DTD loading.
class XmlReader {
public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit XmlReader(std::string_view text) : s_(text) {}

    // The root element, or nothing with error() saying where and why.
    std::unique_ptr<XmlElement> parse() {
        xmlParserCtxtPtr context = xmlNewParserCtxt();
        if (!context) return fail("libxml2 could not make a parser");
        const xmlDocPtr doc = xmlCtxtReadMemory(
            context, s_.data(), static_cast<int>(s_.size()), "document.svg", "UTF-8",
            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        const xmlError* problem = xmlCtxtGetLastError(context);
        if (!doc || (problem && problem->level >= XML_ERR_ERROR)) {
            fail(problem && problem->message
                     ? "line " + std::to_string(problem->line) + ": " + problem->message
                     : "not well formed");
            if (doc) xmlFreeDoc(doc);
            xmlFreeParserCtxt(context);
            return nullptr;
        }
        auto root = copy(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
        if (!root) return fail("no root element");
        return root;
    }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<XmlElement> fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return nullptr;
    }
    static std::string text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

    static std::unique_ptr<XmlElement> copy(const xmlNode* node) {
        if (!node) return nullptr;
        auto e = std::make_unique<XmlElement>();
        e->name = text(node->name);
        for (const xmlAttr* a = node->properties; a; a = a->next) {
            xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
            e->attributes.emplace_back(text(a->name), text(value));
            xmlFree(value);
        }
        // xmlns is a namespace declaration to libxml2, an attribute to the tests.
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next)
            e->attributes.emplace_back(ns->prefix ? "xmlns:" + text(ns->prefix) : "xmlns",
                                       text(ns->href));
        for (const xmlNode* child = node->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE)
                e->children.push_back(copy(child));
            else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
                e->text += text(child->content);
        }
        return e;
    }

    std::string_view s_;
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
