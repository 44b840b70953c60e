// A writer of standalone SVG documents: every text and attribute value that reaches the markup
// passes through one escaping function, so no variable name, by-group value or file name can
// close an element or open a new one, and numbers are written in one locale-free form.
#ifndef ORV_GRAPHICS_SVG_WRITER_H
#define ORV_GRAPHICS_SVG_WRITER_H

#include <string>
#include <string_view>
#include <vector>

namespace orv::graphics {

// Text made safe for XML character data and for attribute values in double quotes:
// & < > " ' become entity references; the characters XML 1.0 forbids (controls other than tab,
// line feed and carriage return) and bytes that are not well-formed UTF-8 become U+FFFD.
std::string escapeXml(std::string_view text);

// A coordinate or length with at most `decimals` decimals and no trailing zeros ("12.5", "3",
// "-0.25"); never "-0", and a value that is not finite is written as 0.
std::string formatCoordinate(double value, int decimals = 2);

struct Attribute {
    std::string_view name;  // a name written by the program, never by the user
    std::string value;      // escaped by the writer
};
Attribute attribute(std::string_view name, std::string value);
Attribute attribute(std::string_view name, const char* value);
Attribute attribute(std::string_view name, double value);
Attribute attribute(std::string_view name, int value);
Attribute attribute(std::string_view name, long value);

// Builds the document in memory. Elements opened with open() are closed in reverse order by
// close() or, at the latest, by finish().
class SvgWriter {
public:
    // The XML declaration and the root element of the given size in pixels.
    SvgWriter(double width, double height);

    void open(std::string_view element, const std::vector<Attribute>& attributes = {});
    void close();
    // An element without content (<rect .../>).
    void leaf(std::string_view element, const std::vector<Attribute>& attributes);
    // An element holding only text (<text ...>content</text>, <title>content</title>).
    void textElement(std::string_view element, const std::vector<Attribute>& attributes,
                     std::string_view content);

    // Closes every open element and hands over the document.
    std::string finish();

private:
    void startTag(std::string_view element, const std::vector<Attribute>& attributes);
    void indent();

    std::string out_;
    std::vector<std::string> open_;
};

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_SVG_WRITER_H
