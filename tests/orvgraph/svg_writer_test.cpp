// The SVG writer: escaping that keeps user text from becoming markup, locale-free numbers, and
// documents that a strict XML reader accepts.
#include "orvgraph/svg_writer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "tests/orvgraph/svg_tree.h"

namespace {

using orv::graphics::attribute;
using orv::graphics::escapeXml;
using orv::graphics::formatCoordinate;
using orv::graphics::SvgWriter;
using orv::test::XmlReader;

// Checks the writer from the bottom up: the escaping and number functions against tables of inputs
// and exact outputs, then a whole document built with SvgWriter and read back through XmlReader.
// The last test turns on the reader itself, since a reader that accepted broken markup would make
// the round trip prove nothing. In the tables, the fault text names what went wrong when an entry
// fails. kReplacement is the three-byte mark expected in place of each rejected byte.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(EscapeXml, MakesEveryKindOfHostileTextSafe) {
    struct Case {
        const char* fault;
        std::string input;
        std::string expected;
    };
    // Input is taken as raw text, so an ampersand that already begins an entity is escaped again.
    // Rejected bytes are replaced one by one: a cut sequence of two bytes gives two marks. Some
    // literals are split because a following b or e would be read as part of the hex escape, and
    // the strings with explicit lengths keep a NUL or fix the exact byte count.
    const Case cases[] = {
        {"plain text changed", "SEPALLEN", "SEPALLEN"},
        {"markup passed through", "</text><script>alert(1)</script>",
         "&lt;/text&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"attribute quote not escaped", "a\" onload=\"x", "a&quot; onload=&quot;x"},
        {"single quote not escaped", "it's", "it&apos;s"},
        {"ampersand left bare", "R&D &amp;", "R&amp;D &amp;amp;"},
        {"control character kept",
         std::string("a\x01"
                     "b\x1b[0m",
                     7),
         "a" + kReplacement + "b" + kReplacement + "[0m"},
        {"NUL kept or cut", std::string("a\0b", 3), "a" + kReplacement + "b"},
        {"tab or line break lost", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"valid UTF-8 mangled",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x93\x88",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x93\x88"},
        {"lone continuation byte kept", "a\x80z", "a" + kReplacement + "z"},
        {"Latin-1 byte kept", "caf\xE9", "caf" + kReplacement},
        {"overlong '<' let through", "\xC0\xBC", kReplacement + kReplacement},
        {"truncated sequence kept", "\xE2\x82", kReplacement + kReplacement},
        {"surrogate kept", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"U+FFFF kept", "\xEF\xBF\xBF", kReplacement + kReplacement + kReplacement},
        {"above U+10FFFF kept", "\xF4\x90\x80\x80",
         kReplacement + kReplacement + kReplacement + kReplacement},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeXml(c.input), c.expected) << c.fault;
}

TEST(FormatCoordinate, WritesShortLocaleFreeNumbers) {
    struct Case {
        const char* fault;
        double value;
        int decimals;
        const char* expected;
    };
    // The decimals are an upper limit: 0.996 rounds to 1.00 and is written as 1. A value that
    // rounds to zero loses its sign, and NaN or infinity becomes 0, so the attribute still holds a
    // number.
    const Case cases[] = {
        {"whole number given decimals", 12.0, 2, "12"},
        {"trailing zero kept", 12.5, 2, "12.5"},
        {"not rounded to the decimals", 1.23456, 2, "1.23"},
        {"rounding up lost", 0.996, 2, "1"},
        {"negative zero written", -0.001, 2, "0"},
        {"exact negative zero written", -0.0, 1, "0"},
        {"negative sign lost", -3.25, 2, "-3.25"},
        {"NaN written", std::nan(""), 2, "0"},
        {"infinity written", INFINITY, 2, "0"},
        {"large value in exponent form", 123456789.0, 1, "123456789"},
        {"zero decimals not honoured", 2.6, 0, "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatCoordinate(c.value, c.decimals), c.expected) << c.fault;
}

TEST(FormatCoordinate, IgnoresTheLocale) {
    // A locale with a decimal comma must not leak into the SVG; skip where none is installed.
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
        // setlocale returns null and leaves the locale unchanged when the name is not available,
        // so the first one that works is used, and skipping below leaves nothing to restore.
        if (std::setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen) GTEST_SKIP() << "no locale to switch to";
    EXPECT_EQ(formatCoordinate(1.5), "1.5") << chosen;
    // The locale belongs to the whole process. The check above is an EXPECT, so this line runs
    // even after a failure; otherwise sscanf and strtod in later tests could read numbers by the
    // wrong decimal sign.
    std::setlocale(LC_ALL, "C");
}

TEST(SvgWriter, HostileTextStaysTextInAWellFormedDocument) {
    // As an attribute value this would close the quote and the tag, add a script element and open
    // a new quote; as text it would add the same element.
    const std::string hostile = "x\"/><script>evil()</script><g a='";
    SvgWriter svg(100, 50.5);
    svg.open("g", {attribute("class", "panel"), attribute("data-row", hostile)});
    // The control character cannot appear in XML at all, escaped or not, so the reader is expected
    // to return kReplacement for it.
    svg.textElement("text", {attribute("x", 1.0)}, hostile + " & " + std::string("\x02", 1));
    svg.leaf("circle", {attribute("cx", 3), attribute("r", 2.5)});
    // finish() closes the <g> left open.
    const std::string document = svg.finish();

    // The reader only views the document's bytes, so the string must outlive parse().
    XmlReader reader(document);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error() << "\n" << document;
    EXPECT_EQ(root->name, "svg");
    EXPECT_EQ(root->attributeOr("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_EQ(root->attributeOr("viewBox"), "0 0 100 50.5");
    EXPECT_TRUE(root->named("script").empty()) << "markup was injected";
    const auto groups = root->named("g");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->attributeOr("data-row"), hostile) << "the attribute did not round-trip";
    const auto texts = root->named("text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->text, hostile + " & " + kReplacement);
    EXPECT_EQ(root->named("circle").size(), 1u);
}

TEST(SvgTree, RejectsWhatIsNotWellFormed) {
    // The checker the other tests rely on must itself catch broken documents.
    struct Case {
        const char* fault;
        const char* document;
    };
    const Case cases[] = {
        {"mismatched end tag accepted", "<svg><g></svg></g>"},
        {"unclosed element accepted", "<svg><g></svg>"},
        {"unquoted attribute accepted", "<svg width=3></svg>"},
        {"'<' in attribute accepted", "<svg a=\"<\"></svg>"},
        {"bare ampersand accepted", "<svg>R&D</svg>"},
        {"unknown entity accepted", "<svg>&nbsp;</svg>"},
        {"duplicate attribute accepted", "<svg a=\"1\" a=\"2\"></svg>"},
        {"two roots accepted", "<svg></svg><svg></svg>"},
        {"control character accepted", "<svg>\x01</svg>"},
        {"invalid UTF-8 accepted", "<svg>\xE9</svg>"},
        {"text after root accepted", "<svg/>x"},
    };
    for (const Case& c : cases) {
        XmlReader reader(c.document);
        // Each document gets its own reader, because a reader keeps the first error it meets.
        EXPECT_FALSE(reader.parse()) << c.fault;
    }
    // The counterpart to the loop: a reader that refused everything would pass it. This document
    // uses a declaration, both kinds of quotes, a predefined entity and character references in
    // decimal and hex, where 65 is A and hex 42 is B.
    XmlReader good("<?xml version=\"1.0\"?>\n<svg a='1' b=\"&lt;&#65;&#x42;\"><g/>t&amp;</svg>\n");
    const auto root = good.parse();
    ASSERT_TRUE(root) << good.error();
    EXPECT_EQ(root->attributeOr("b"), "<AB");
    // Only character data directly inside the root is gathered, so the text after the g element
    // counts and the line break after the closing tag does not.
    EXPECT_EQ(root->text, "t&");
}

}  // namespace
