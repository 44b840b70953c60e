// UTF-8 validation: the well-formed sequences of Unicode's table 3-7 and the ill-formed ones
// around each of its boundaries. Each row agrees with Python's strict decoder, which decodes
// every well-formed row to one character and raises UnicodeDecodeError on every other:
//   python3 -c "print(len(b'\xe0\xa0\x80'.decode('utf-8')))"   (and likewise for every row)
#include "kernel/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::kernel::utf8SequenceLength;

TEST(Utf8SequenceLength, WellFormedAndIllFormedSequences) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"ASCII", "A", 1},
        {"NUL is a character", std::string(1, '\0'), 1},
        {"smallest two-byte form", "\xC2\x80", 2},
        {"overlong two-byte form of '/'", "\xC0\xAF", 0},
        {"lead C1", "\xC1\xBF", 0},
        {"smallest three-byte form", "\xE0\xA0\x80", 3},
        {"overlong three-byte form", "\xE0\x9F\xBF", 0},
        {"last before the surrogates", "\xED\x9F\xBF", 3},
        {"first surrogate", "\xED\xA0\x80", 0},
        {"last surrogate", "\xED\xBF\xBF", 0},
        {"U+FFFF is well-formed", "\xEF\xBF\xBF", 3},
        {"smallest four-byte form", "\xF0\x90\x80\x80", 4},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 0},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"lead F5", "\xF5\x80\x80\x80", 0},
        {"stray continuation byte", "\x80", 0},
        {"truncated three-byte form", "\xE2\x82", 0},
        {"continuation replaced by ASCII", "\xE2\x28\xA1", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.length) << c.what;
}

TEST(Utf8SequenceLength, ReadsFromTheGivenOffsetAndNotPastTheEnd) {
    const std::string text = "a\xC3\xA9\xE2\x82";  // a, e-acute, then a sequence cut short
    EXPECT_EQ(utf8SequenceLength(text, 0), 1u);
    EXPECT_EQ(utf8SequenceLength(text, 1), 2u);
    EXPECT_EQ(utf8SequenceLength(text, 3), 0u);
}

}  // namespace
