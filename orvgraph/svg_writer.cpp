// SVG document writer: XML escaping with UTF-8 validation, locale-free numbers, balanced tags.
#include "orvgraph/svg_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "kernel/core/utf8.h"

namespace orv::graphics {
namespace {

using kernel::kUtf8Replacement;

// The length of the UTF-8 sequence at text[at] that XML accepts as a character, or 0: a
// well-formed sequence other than U+FFFE and U+FFFF, which are no XML characters.
std::size_t xmlSequenceLength(std::string_view text, std::size_t at) {
    // Both excluded characters take three bytes in UTF-8, so sequences of another length need no
    // comparison.
    const std::size_t length = kernel::utf8SequenceLength(text, at);
    if (length == 3) {
        const std::string_view sequence = text.substr(at, 3);
        if (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF") return 0;
    }
    return length;
}

}  // namespace

// Walks the text once, advancing by one byte for ASCII and malformed bytes and by a whole sequence
// otherwise. For example, a<b becomes a&lt;b.
std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                default:
                    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
                        out += kUtf8Replacement;
                    else if (u == 0x7F)
                        out += kUtf8Replacement;  // allowed by XML, but never meant in a name
                    else
                        out.push_back(c);
            }
            ++at;
            continue;
        }
        const std::size_t length = xmlSequenceLength(text, at);
        if (length == 0) {
            out += kUtf8Replacement;
            // Only one byte is skipped, so a valid character right after a broken one is still
            // found; each bad byte gives its own replacement character.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string formatCoordinate(double value, int decimals) {
    if (!std::isfinite(value)) return "0";
    if (decimals < 0) decimals = 0;
    // The largest double has 309 digits before the point; with a sign and the point, that leaves
    // room for 89 decimals.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    // Zeros are trimmed only after a decimal point, so 100 written with 0 decimals keeps its own.
    // 12.50 becomes 12.5, and 3.00 becomes 3. and then 3.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // Must follow the trimming: -0.001 with two decimals is first -0.00 and only then -0.
    if (text == "-0") text = "0";
    return text;
}

// The name is held as a view, so its characters must outlive the Attribute; the value is owned.
Attribute attribute(std::string_view name, std::string value) { return {name, std::move(value)}; }
Attribute attribute(std::string_view name, const char* value) { return {name, value}; }
Attribute attribute(std::string_view name, double value) { return {name, formatCoordinate(value)}; }
Attribute attribute(std::string_view name, int value) { return {name, std::to_string(value)}; }
Attribute attribute(std::string_view name, long value) { return {name, std::to_string(value)}; }

// The root goes through open() and so stays on the stack until the end. The viewBox repeats the
// width and height, so one user unit is one pixel.
SvgWriter::SvgWriter(double width, double height) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    open("svg",
         {attribute("xmlns", "http://www.w3.org/2000/svg"), attribute("version", "1.1"),
          attribute("width", width), attribute("height", height),
          attribute("viewBox", "0 0 " + formatCoordinate(width) + " " + formatCoordinate(height))});
}

void SvgWriter::indent() { out_.append(open_.size(), ' '); }

// Leaves the tag unfinished; the caller adds the > or />. Only values are escaped here, so element
// and attribute names must already be valid XML.
void SvgWriter::startTag(std::string_view element, const std::vector<Attribute>& attributes) {
    indent();
    out_.push_back('<');
    out_.append(element);
    for (const Attribute& a : attributes) {
        out_.push_back(' ');
        out_.append(a.name);
        out_.append("=\"");
        out_.append(escapeXml(a.value));
        out_.push_back('"');
    }
}

void SvgWriter::open(std::string_view element, const std::vector<Attribute>& attributes) {
    startTag(element, attributes);
    out_.append(">\n");
    // Pushed after the tag is written, so the tag is indented at its parent's depth; close() pops
    // before indenting, which puts both tags in the same column.
    open_.emplace_back(element);
}

void SvgWriter::close() {
    // A surplus close() does nothing.
    if (open_.empty()) return;
    const std::string element = std::move(open_.back());
    open_.pop_back();
    indent();
    out_.append("</");
    out_.append(element);
    out_.append(">\n");
}

void SvgWriter::leaf(std::string_view element, const std::vector<Attribute>& attributes) {
    startTag(element, attributes);
    out_.append("/>\n");
}

// No line break or indent surrounds the content, as that whitespace would become part of the text.
// The element is complete at once and never enters the stack.
void SvgWriter::textElement(std::string_view element, const std::vector<Attribute>& attributes,
                            std::string_view content) {
    startTag(element, attributes);
    out_.push_back('>');
    out_.append(escapeXml(content));
    out_.append("</");
    out_.append(element);
    out_.append(">\n");
}

std::string SvgWriter::finish() {
    while (!open_.empty()) close();
    // The buffer is moved out, so the writer is spent after this call.
    return std::move(out_);
}

}  // namespace orv::graphics
