// Files as bytes: gzip files inflated (whole, in several members, across many read chunks)
// or refused when damaged, and files that are not text named for what they are. The gzip
// files are made here with zlib's own writer (gzopen/gzwrite), the reader's counterpart.
#include "kernel/data/file_content.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "kernel/core/interrupt.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_messages.h"

namespace orv::kernel {
namespace {

// CTest runs every test as its own process, several at once: the process id keeps their files
// apart.
std::string tempPath(const std::string& name) {
    return testing::TempDir() + "/fc_" + std::to_string(::getpid()) + "_" + name;
}

std::string gzipped(const std::string& text) {
    const std::string path = tempPath("made.gz");
    gzFile out = gzopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    gzclose(out);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::remove(path.c_str());
    return bytes.str();
}

std::string bzipped(const std::string& text) {
    std::string out(text.size() + text.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                       static_cast<unsigned>(text.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

std::string xzipped(const std::string& text) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t size = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(
                  6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                  text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    return out;
}

// The compressed formats, each with its library's own writer and the error of a damaged file.
struct Format {
    const char* name;
    std::string (*compress)(const std::string&);
    int damaged;
};
const Format kFormats[] = {
    {"gzip", gzipped, kErrDamagedGzip},
    {"bzip2", bzipped, kErrDamagedBzip2},
    {"xz", xzipped, kErrDamagedXz},
};

std::string writeBytes(const std::string& name, const std::string& bytes) {
    const std::string path = tempPath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

struct Reading {
    bool ok = false;
    CsvTable table;
    CsvError error;
};

// Reads the bytes both ways: from memory and from a file.
Reading fromMemory(const std::string& bytes) {
    Reading r;
    r.ok = parseCsv(bytes, "mem.csv", r.table, r.error);
    return r;
}
Reading fromFile(const std::string& bytes, const std::string& name = "data.csv") {
    Reading r;
    const std::string path = writeBytes(name, bytes);
    r.ok = readCsvFile(path, r.table, r.error);
    std::remove(path.c_str());
    return r;
}

TEST(GzipFiles, AreReadAsTheTextTheyHold) {
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        const std::string text = "a,b\n1,2.5\n3,x\n";
        const std::string whole = format.compress(text);
        // Two members, as `cat a.gz b.gz` makes: the rows of both.
        const std::string twoMembers = format.compress("a,b\n1,2.5\n") + format.compress("3,x\n");
        // Zero padding after the last member, as a block device or a fixed-size transfer leaves
        // it (the formats' own tools ignore it too), also beyond the first read chunk.
        const std::string padded = whole + std::string(4096, '\0');
        const std::string longPadded = twoMembers + std::string((std::size_t{1} << 18) + 17, '\0');
        for (const std::string& bytes : {whole, twoMembers, padded, longPadded}) {
            for (const Reading& r : {fromMemory(bytes), fromFile(bytes, "data.csv.gz")}) {
                ASSERT_TRUE(r.ok) << r.error.number << " " << r.error.where;
                ASSERT_EQ(r.table.cases, 2u);
                EXPECT_EQ(r.table.columns[0].numbers, (std::vector<double>{1, 3}));
                EXPECT_EQ(r.table.columns[1].stringValue(0), "2.5");
                EXPECT_EQ(r.table.columns[1].stringValue(1), "x");
            }
        }
    }
    // Text that starts like a bzip2 stream's name is still text.
    const Reading r = fromMemory("BZh91AY,b\n1,2\n");
    EXPECT_TRUE(r.ok) << r.error.number;
}

TEST(GzipFiles, ALargeFileIsInflatedAcrossManyChunks) {
    // Random digits compress poorly, so the compressed file spans many read chunks and the
    // text many inflate calls.
    std::mt19937_64 engine(7);
    std::string text = "i,v\n";
    std::vector<double> expected;
    for (int i = 0; i < 150000; ++i) {
        const double v = static_cast<double>(engine() % 1000000) / 1000.0;
        char line[64];
        std::snprintf(line, sizeof line, "%d,%.3f\n", i, v);
        text += line;
        expected.push_back(v);
    }
    const std::string bytes = gzipped(text);
    ASSERT_GT(bytes.size(), std::size_t{3} << 18) << "the file must span several chunks";
    const Reading r = fromFile(bytes);
    ASSERT_TRUE(r.ok) << r.error.where;
    ASSERT_EQ(r.table.cases, expected.size());
    EXPECT_EQ(r.table.columns[1].numbers, expected);
    EXPECT_EQ(r.table.columns[0].numbers.back(), 149999.0);
}

// A small file that inflates to much text (here 64 MB of repeated rows from about 100 KB) is
// polled for Ctrl-C while it inflates, at least once every 4 MB of text, from a file and from
// memory alike.
TEST(GzipFiles, CtrlCEndsTheInflatingOfAFileThatInflatesBig) {
    std::string text = "a,b\n";
    while (text.size() < (64u << 20)) text += "1,2\n3,4\n5,6\n7,8\n";
    const std::string bytes = gzipped(text);
    ASSERT_LT(bytes.size(), std::size_t{1} << 20);
    // The 8th poll: inflating has reached 32 MB at most, half the text.
    for (bool file : {true, false}) {
        scheduleInterrupt(8);
        const Reading r = file ? fromFile(bytes, "big.csv.gz") : fromMemory(bytes);
        scheduleInterrupt(0);
        EXPECT_FALSE(r.ok) << file;
        EXPECT_EQ(r.error.number, kErrUseInterrupted) << file;
    }
}

// The case store's files grow in the temporary folder; a small gzip file that inflates big
// (64 MB of numbers from a gzip file of a few hundred KB) is stopped before the folder fills,
// with about how much room it needs: 4,194,304 rows of two numbers, 8 bytes each, 64 MB. A
// file of a text column is stopped in the same way by the scan of its texts: 2,097,151 values
// of 3 bytes and their ends, 8 bytes each, 22 MB.
TEST(GzipFiles, ABombIsStoppedBeforeTheTemporaryFolderFills) {
    std::string numbers = "a,b\n", texts = "s\n";
    while (numbers.size() < (16u << 20) + 4) numbers += "1,2\n";
    while (texts.size() < (8u << 20)) texts += "abc\n";
    struct Case {
        const char* fault;
        std::string bytes;
        std::int64_t spare;
        std::string said;  // "" when the file opens
    };
    const Case cases[] = {
        {"a gzip bomb filled the temporary folder", gzipped(numbers), 1 << 20,
         ": its case store needs about 64 MB in the temporary folder "},
        {"a text column filled the temporary folder", texts, 1 << 20,
         ": its case store needs about 22 MB in the temporary folder "},
        {"a file that fits refused", gzipped(numbers), std::int64_t{1} << 30, ""},
    };
    // The text stays in memory here: the store's writes are the ones checked (the text's own
    // are checked by the test after this one).
    setSpillTextBytes(std::size_t{1} << 30);
    for (const Case& c : cases) {
        const std::string path = writeBytes("bomb.csv", c.bytes);
        setSpareTemporaryRoom(c.spare);
        CsvOptions options;
        options.caseStore = true;
        CsvTable table;
        CsvError error;
        const bool ok = readCsvFile(path, options, table, error);
        setSpareTemporaryRoom(-1);
        std::remove(path.c_str());
        if (c.said.empty()) {
            EXPECT_TRUE(ok) << c.fault << ": " << error.where;
            EXPECT_EQ(table.cases, 4194304u) << c.fault;
            continue;
        }
        EXPECT_FALSE(ok) << c.fault;
        EXPECT_EQ(error.number, kErrTemporaryFolderFull) << c.fault;
        EXPECT_NE(error.where.find(path + c.said), std::string::npos)
            << c.fault << ": " << error.where;
        EXPECT_EQ(error.integer, 1) << c.fault;  // a tenth of the 1 MB free, in whole MB
    }
    setSpillTextBytes(0);
}

// Read for a case store, a compressed file's text goes to a temporary file as it inflates once
// it passes the spill size (here 256 KB), and that file is mapped: the text reads the same,
// from a buffer that no longer grows with it. Its room in the temporary folder is checked as
// it is written, and a bomb is stopped with about how much room its text needs.
TEST(GzipFiles, TheTextOfALargeFileGoesToATemporaryFileAsItInflates) {
    std::string text = "a,b\n";
    for (int i = 0; text.size() < (4u << 20); ++i) text += std::to_string(i) + ",7\n";
    setSpillTextBytes(256u << 10);
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        const std::string path = writeBytes("spill.csv.z", format.compress(text));
        for (bool spill : {false, true}) {
            FileContent content;
            CsvError error;
            ASSERT_TRUE(readFileContent(path, content, error, spill)) << error.where;
            EXPECT_EQ(content.mapped(), spill);
            EXPECT_TRUE(content.view() == text) << content.view().size() << " bytes";
        }
        std::remove(path.c_str());
    }
    std::string bomb = "a,b\n";
    while (bomb.size() < (64u << 20)) bomb += "1,2\n3,4\n5,6\n7,8\n";
    const std::string path = writeBytes("bomb.csv.gz", gzipped(bomb));
    setSpareTemporaryRoom(8u << 20);
    FileContent content;
    CsvError error;
    EXPECT_FALSE(readFileContent(path, content, error, true));
    setSpareTemporaryRoom(-1);
    setSpillTextBytes(0);
    std::remove(path.c_str());
    EXPECT_EQ(error.number, kErrTemporaryFolderFull);
    EXPECT_NE(error.where.find(path + ": its inflated text needs about "), std::string::npos)
        << error.where;
    // Scaled by the share of the compressed file read, the need is near the 64 MB of text.
    const std::size_t at = error.where.find("about ") + 6;
    const double megabytes = std::stod(error.where.substr(at));
    EXPECT_GT(megabytes, 32) << error.where;
    EXPECT_LT(megabytes, 128) << error.where;
}

TEST(GzipFiles, DamagedOnesAreRefused) {
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        const std::string good = format.compress("a,b\n1,2\n3,4\n");
        std::string flipped = good;
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
        struct Case {
            const char* fault;
            std::string bytes;
            int number;
        };
        const Case cases[] = {
            {"a cut-short file read as far as it goes", good.substr(0, good.size() - 6),
             format.damaged},
            {"a changed byte not noticed", flipped, format.damaged},
            {"bytes after the last member ignored", good + "garbage", format.damaged},
            {"bytes after zero padding ignored", good + std::string(300000, '\0') + "x",
             format.damaged},
            {"a NUL inside the inflated text not refused",
             format.compress(std::string("a\n1\n\0\n", 6)), kErrControlByte},
        };
        for (const Case& c : cases) {
            for (const Reading& r : {fromMemory(c.bytes), fromFile(c.bytes)}) {
                EXPECT_FALSE(r.ok) << c.fault;
                EXPECT_EQ(r.error.number, c.number) << c.fault;
            }
        }
    }
    for (const Reading& r : {fromMemory("\x1F\x8B"), fromFile("\x1F\x8B")})
        EXPECT_EQ(r.error.number, kErrDamagedGzip)
            << "the magic bytes alone taken for an empty file";
}

TEST(FileKinds, FilesThatAreNotTextAreNamed) {
    auto fixture = [](const char* name) {
        std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/writers/" + name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    struct Case {
        const char* fault;
        std::string bytes;
        int number;
    };
    const Case cases[] = {
        {"a workbook called bytes that are not text", fixture("workbook.xlsx"), kErrExcelWorkbook},
        {"a zip archive called a workbook", fixture("archive.zip"), kErrZipArchive},
        {"an empty zip archive not named", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
         kErrZipArchive},
        {"an old workbook not named", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest",
         kErrOldExcelWorkbook},
        {"a Parquet file not named", std::string("PAR1\x15\x04", 6) + "PAR1", kErrParquetFile},
        {"UTF-16 text not named",
         std::string("\xFF\xFE"
                     "a\0,\0b\0",
                     8),
         kErrUtf16Text},
        {"UTF-16LE text without a byte-order mark called binary",
         std::string("a\0,\0b\0\n\0"
                     "1\0,\0"
                     "2\0\n\0",
                     16),
         kErrUtf16Text},
        {"UTF-16BE text without a byte-order mark called binary", std::string("\0a\0,\0b\0\n", 8),
         kErrUtf16Text},
    };
    for (const Case& c : cases) {
        for (const Reading& r : {fromMemory(c.bytes), fromFile(c.bytes, "data.xlsx")}) {
            EXPECT_FALSE(r.ok) << c.fault;
            EXPECT_EQ(r.error.number, c.number) << c.fault;
        }
    }
    // Text that only starts like those files is still text.
    for (const std::string text : {"PKG,x\n1,2\n", "PAR,x\n1,2\n"}) {
        const Reading r = fromMemory(text);
        EXPECT_TRUE(r.ok) << text;
    }
    // A NUL that is no UTF-16 (one byte of text, then zeros) stays a binary file.
    for (const std::string& bytes : {std::string("a\0\0\0", 4), std::string("ab\0\0", 4)}) {
        const Reading r = fromMemory(bytes);
        EXPECT_EQ(r.error.number, kErrBinaryFile) << r.error.where;
    }
}

}  // namespace
}  // namespace orv::kernel
