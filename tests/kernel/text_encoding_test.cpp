// The encoding of a data file's text: the UTF-8 check across the parts it runs in, the
// Windows-1252 table, and a converted copy of a large file that spills to the temporary folder.
#include "kernel/data/text_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kernel/data/csv_reader.h"
#include "kernel/data/file_content.h"

namespace {

using namespace orv::kernel;

// The check runs in parts of 4 MiB: sequences cut by a part's start must be taken whole by
// the part before, and a stray continuation byte there must still be found.
TEST(TextEncoding, TheUtf8CheckHoldsAcrossItsParts) {
    constexpr std::size_t kPart = std::size_t{1} << 22;
    struct Case {
        const char* fault;
        std::size_t before;  // ASCII bytes before the sequence
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"a two-byte character across a part's start refused", kPart - 1, "\xc3\xa9", true},
        {"a three-byte character across a part's start refused", kPart - 2, "\xe2\x82\xac", true},
        {"a four-byte character across a part's start refused", kPart - 3, "\xf0\x9f\x98\x80",
         true},
        {"a stray continuation byte at a part's start passed", kPart, "\x80", false},
        {"a continuation byte after a whole character passed", kPart - 2, "\xc3\xa9\x80", false},
        {"a cut character at a part's end passed", kPart - 1, "\xe2\x82", false},
        {"a Latin-1 byte passed", 10, "\xe9t\xe9", false},
        {"an overlong form passed", 10, "\xc0\xaf", false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.before, 'a') + c.bytes + std::string(kPart, 'b');
        EXPECT_EQ(isUtf8(text), c.valid) << c.fault;
    }
    EXPECT_TRUE(isUtf8(""));
}

// Windows-1252's upper half as Python decodes it (bytes(range(0x80, 0x100)).decode('cp1252')),
// and the five bytes it leaves undefined read as the Latin-1 control characters there.
TEST(TextEncoding, Windows1252BytesBecomeTheirCharacters) {
    std::string header = "h";
    for (int b = 0x80; b <= 0xFF; ++b) header += static_cast<char>(b);
    const std::string expected =
        "h\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d"
        "\u017d\u008f\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a"
        "\u0153\u009d\u017e\u0178"
        "\u00a0\u00a1\u00a2\u00a3\u00a4\u00a5\u00a6\u00a7\u00a8\u00a9\u00aa\u00ab\u00ac\u00ad"
        "\u00ae\u00af\u00b0\u00b1\u00b2\u00b3\u00b4\u00b5\u00b6\u00b7\u00b8\u00b9\u00ba\u00bb"
        "\u00bc\u00bd\u00be\u00bf\u00c0\u00c1\u00c2\u00c3\u00c4\u00c5\u00c6\u00c7\u00c8\u00c9"
        "\u00ca\u00cb\u00cc\u00cd\u00ce\u00cf\u00d0\u00d1\u00d2\u00d3\u00d4\u00d5\u00d6\u00d7"
        "\u00d8\u00d9\u00da\u00db\u00dc\u00dd\u00de\u00df\u00e0\u00e1\u00e2\u00e3\u00e4\u00e5"
        "\u00e6\u00e7\u00e8\u00e9\u00ea\u00eb\u00ec\u00ed\u00ee\u00ef\u00f0\u00f1\u00f2\u00f3"
        "\u00f4\u00f5\u00f6\u00f7\u00f8\u00f9\u00fa\u00fb\u00fc\u00fd\u00fe\u00ff";
    CsvTable table;
    CsvError error;
    ASSERT_TRUE(parseCsv(header + ",x\n1,2\n", "t.csv", table, error)) << error.where;
    EXPECT_EQ(table.columns[0].header, expected);
    EXPECT_EQ(table.readAsEncoding, "Windows-1252");
    ASSERT_TRUE(parseCsv("h\xc3\xa9,x\n1,2\n", "t.csv", table, error));
    EXPECT_EQ(table.columns[0].header, "h\u00e9");
    EXPECT_EQ(table.readAsEncoding, "") << "a UTF-8 file taken for Windows-1252";
}

// Read for a case store, the converted text of a large file goes to a temporary file once it
// passes the spill size (here 256 KB): the values and texts read the same as from memory.
TEST(TextEncoding, AConvertedLargeFileSpillsAndReadsTheSame) {
    std::string text = "n\xe9,s\n";
    for (int i = 0; text.size() < (2u << 20); ++i)
        text += std::to_string(i) +
                (i % 3 == 0 ? ",caf\xe9\n" : ",\x80" + std::to_string(i) + "\n");
    const std::string path = ::testing::TempDir() + "encoding_spill.csv";
    std::ofstream(path, std::ios::binary) << text;
    setSpillTextBytes(256u << 10);
    CsvTable inMemory, stored;
    CsvError error;
    CsvOptions options;
    options.encoding = "CP1252";
    ASSERT_TRUE(readCsvFile(path, options, inMemory, error)) << error.where;
    options.caseStore = true;
    ASSERT_TRUE(readCsvFile(path, options, stored, error)) << error.where;
    setSpillTextBytes(0);
    std::remove(path.c_str());
    ASSERT_EQ(stored.cases, inMemory.cases);
    EXPECT_EQ(stored.columns[0].header, "n\u00e9");
    for (std::size_t i = 0; i < stored.cases; ++i) {
        ASSERT_EQ(stored.columns[0].values()[i], static_cast<double>(i));
        ASSERT_EQ(stored.columns[1].stringValue(i), inMemory.columns[1].stringValue(i));
    }
    EXPECT_EQ(stored.columns[1].stringValue(0), "caf\u00e9");
    EXPECT_EQ(stored.columns[1].stringValue(1), "\u20ac1");
}

}  // namespace
