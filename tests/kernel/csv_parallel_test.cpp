// Reading the records in parallel: cut into stretches at line feeds, some of which lie inside
// quoted fields, the file must give exactly what one thread reading it in one go gives (values,
// types, texts, the reasons for text columns, and every refusal with its place).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_messages.h"

namespace orv::kernel {
namespace {

// Threads and stretch size for one reading, restored afterwards.
class ReadingMode {
public:
    ReadingMode(int threads, std::size_t stretchBytes) {
        setPoolThreads(threads);
        setReadStretchBytes(stretchBytes);
    }
    ~ReadingMode() {
        setPoolThreads(0);
        setReadStretchBytes(0);
    }
    ReadingMode(const ReadingMode&) = delete;
    ReadingMode& operator=(const ReadingMode&) = delete;
};

struct Reading {
    bool ok = false;
    CsvTable table;
    CsvError error;
};

Reading readWith(const std::string& csv, int threads, std::size_t stretchBytes,
                 const CsvOptions& options = {}) {
    ReadingMode mode(threads, stretchBytes);
    Reading r;
    r.ok = parseCsv(csv, "p.csv", options, r.table, r.error);
    return r;
}

// Bit for bit: a missing code, -0 and every value compared as bytes, wherever they are held
// (on the heap or in the case store).
bool sameBits(const CsvColumn& a, const CsvColumn& b, std::size_t cases) {
    return cases == 0 || std::memcmp(a.values(), b.values(), cases * sizeof(double)) == 0;
}

void expectSameReading(const Reading& want, const Reading& got, const std::string& what) {
    ASSERT_EQ(got.ok, want.ok) << what << ": " << got.error.where << " / " << want.error.where;
    if (!want.ok) {
        EXPECT_EQ(got.error.number, want.error.number) << what;
        EXPECT_EQ(got.error.where, want.error.where) << what;
        EXPECT_EQ(got.error.integer, want.error.integer) << what;
        return;
    }
    ASSERT_EQ(got.table.cases, want.table.cases) << what;
    ASSERT_EQ(got.table.columns.size(), want.table.columns.size()) << what;
    for (std::size_t c = 0; c < want.table.columns.size(); ++c) {
        const CsvColumn& w = want.table.columns[c];
        const CsvColumn& g = got.table.columns[c];
        const std::string where = what + ", column " + w.name;
        ASSERT_EQ(g.isString, w.isString) << where;
        if (!w.isString) {
            EXPECT_TRUE(sameBits(g, w, want.table.cases)) << where;
        }
        if (w.isString) {
            for (std::size_t i = 0; i < want.table.cases; ++i)
                ASSERT_EQ(g.stringValue(i), w.stringValue(i)) << where << ", case " << i;
        }
        if (!got.table.store) {  // on the heap: laid out as by one thread
            EXPECT_EQ(g.text, w.text) << where;
            EXPECT_EQ(g.offsets, w.offsets) << where;
        } else {  // in the store: nothing left on the heap
            EXPECT_TRUE(g.text.empty() && g.offsets.empty() && g.numbers.empty()) << where;
        }
        EXPECT_EQ(g.reason.line, w.reason.line) << where;
        EXPECT_EQ(g.reason.cell, w.reason.cell) << where;
        EXPECT_EQ(g.reason.numberCells, w.reason.numberCells) << where;
        EXPECT_EQ(g.reason.textCells, w.reason.textCells) << where;
    }
}

// Every file in every mode: stretches of one byte make each line feed a cut (inside quotes
// too), a few bytes put cuts in the middle of records, and threads from 2 to 8; then the same
// into a case store (numbers and texts), on 1, 2 and 8 threads, against the heap in one go.
void expectParallelMatchesSerial(const std::string& csv, const std::string& what,
                                 const CsvOptions& options = {}) {
    const Reading serial = readWith(csv, 1, 0, options);
    for (int threads : {2, 3, 8})
        for (std::size_t bytes : {1, 5, 23, 200})
            expectSameReading(serial, readWith(csv, threads, bytes, options),
                              what + " (" + std::to_string(threads) + " threads, stretches of " +
                                  std::to_string(bytes) + " bytes)");
    CsvOptions stored = options;
    stored.caseStore = true;
    for (int threads : {1, 2, 8})
        for (std::size_t bytes : {0, 1, 23})  // 0: the usual stretches, the file in one
            expectSameReading(serial, readWith(csv, threads, bytes, stored),
                              what + " (stored, " + std::to_string(threads) +
                                  " threads, stretches of " + std::to_string(bytes) + " bytes)");
}

std::string repeated(const std::string& record, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += record;
    return text;
}

struct ParallelCase {
    const char* fault;  // what a difference would mean
    std::string csv;
};

TEST(CsvParallel, ReadsEveryFileAsOneThreadDoes) {
    const ParallelCase cases[] = {
        {"numbers lost or doubled at a cut", "a,b\n" + repeated("1.5,-2\n3,.\n", 40)},
        {"CR LF ends split between stretches", "a,b\r\n" + repeated("1,2\r\n\r\n", 30)},
        {"lone CR line ends (no line feed to cut at)", "a,b\r" + repeated("1,2\r", 30)},
        {"empty lines at cuts counted as records or lines lost",
         "x\n" + repeated("\n\n7\n", 25) + "\n\n"},
        {"a quoted line break taken for a record boundary",
         "s,n\n" + repeated("\"one\ntwo\nthree\",1\n\"a,b\",2\n", 20)},
        {"a quoted field of only line breaks and quotes misread",
         "s,n\n" + repeated("\"\n\n\"\"\n\",3\n", 20)},
        {"a record that looks like one inside quotes taken for one",
         "a,b\n" + repeated("\"x\n1,2\n3,4\",5\n", 20)},
        {"a quote inside an unquoted field read as quoting", "s,n\n" + repeated("ab\"c,1\n", 30)},
        {"a column turning to text late keeps numbers or the wrong reason",
         "n,s\n" + repeated("1,2\n", 40) + "3,abc\n" + repeated("4,5\n", 40)},
        {"the reserved code refused in a column that later turns to text",
         "n,s\n" + repeated("1,2\n", 30) + "2,-1e300\n" + repeated("3,4\n", 30) + "4,x\n"},
        {"the reserved code accepted when a later stretch holds it",
         "n\n" + repeated("1\n", 60) + "-1e300\n" + repeated("2\n", 10)},
        {"the first reserved code not the one reported",
         "a,b\n" + repeated("1,2\n", 30) + "1,-1e300\n" + repeated("1,2\n", 30) + "-1e300,1\n"},
        {"a short record far from the start at the wrong line",
         "a,b\n" + repeated("1,2\n\"q\nq\",3\n", 30) + "4\n" + repeated("1,2\n", 10)},
        {"a long record at the wrong place", "a,b\n" + repeated("1,2\n", 50) + "1,2,3\n"},
        {"a fault after stretches of empty lines at an early line",
         "A,B\n" + std::string(30, '\n') + "1,2,3\n"},
        {"a record after empty lines and one record at the wrong line",
         "A,B\n1,2\n" + std::string(40, '\n') + "1,2,3\n"},
        {"a fault behind the first one reported instead",
         "a,b\n" + repeated("1,2\n", 20) + "1\n" + repeated("1,2\n", 20) + "1,2,3\n"},
        {"an unterminated quote at the end accepted",
         "a,b\n" + repeated("1,2\n", 40) + "1,\"x\n2,3\n"},
        {"a control byte's line wrong",
         "a\n" + repeated("1\n", 40) + "x\x01y\n" + repeated("1\n", 5)},
        {"a NUL on a later line called a binary file",
         "a\n" + repeated("1\n", 40) + std::string("\0\n", 2)},
        {"text after a closing quote accepted", "a,b\n" + repeated("1,2\n", 40) + "\"x\"y,1\n"},
        {"a row-name column read as numbers", ",v\n" + repeated("1,2\n", 40)},
        {"a header only file with blank lines given cases", "a,b\n\n\n\n\n\n"},
        {"string columns' texts and counts lost at cuts",
         "s,t\n" + repeated("\"a\nb\",1\nx,y\n,\"\"\"\"\n", 20)},
        {"UTF-8, long or missing texts cut, shifted or merged",
         "id,label,n\n" +
             repeated("id123456,\"caf\xC3\xA9 \xE2\x82\xAC, \xF0\x9F\x99\x82\",1\nid2," +
                          std::string(5000, 'w') + ",NA\nNA,,2\n",
                      12)},
        {"a row-name column of missing texts only given bytes",
         ",v\n" + repeated("NA,1\n,2\n", 30)},
    };
    for (const ParallelCase& c : cases) expectParallelMatchesSerial(c.csv, c.fault);
}

TEST(CsvParallel, KeepsTheFilesOwnRulesInEveryStretch) {
    CsvOptions semicolon;
    semicolon.delimiter = ';';
    semicolon.decimalMark = ',';
    semicolon.missingCodes = {"-9", "none"};
    expectParallelMatchesSerial("a;b\n" + repeated("1,5;-9\nnone;\"2,5\"\n-9,0;3\n", 30),
                                "delimiter, decimal comma or missing codes lost in a stretch",
                                semicolon);
}

// Random files of quoted fields with line breaks, doubled quotes, delimiters and blank lines,
// where every cut may fall anywhere.
TEST(CsvParallel, ReadsRandomlyQuotedFilesAsOneThreadDoes) {
    std::mt19937 engine(20261224);
    const char* pieces[] = {"1", "-2.5", "x", "\n", "\r\n", ",", "\"\"", " ", "NA", "7e3"};
    for (int file = 0; file < 40; ++file) {
        std::string csv = "a,b,c\n";
        for (int record = 0; record < 60; ++record) {
            for (int field = 0; field < 3; ++field) {
                if (field > 0) csv += ',';
                const bool quoted = engine() % 3 == 0;
                if (quoted) csv += '"';
                const int length = static_cast<int>(engine() % 4);
                for (int k = 0; k < length; ++k) {
                    const char* piece = pieces[engine() % std::size(pieces)];
                    // Outside quotes a delimiter, quote or line break would change the shape.
                    if (!quoted && (std::strchr(piece, ',') || std::strchr(piece, '"') ||
                                    std::strchr(piece, '\n')))
                        continue;
                    csv += piece;
                }
                if (quoted) csv += '"';
            }
            csv += engine() % 5 == 0 ? "\n\n" : "\n";
        }
        expectParallelMatchesSerial(csv, "random quoted file " + std::to_string(file));
    }
}

TEST(CsvParallel, ReportsAFaultFarIntoALargeFileAtItsTrueLine) {
    // Nine million records read in stretches of the default size: the fault's line is known
    // from how the file was made, not from any reading of it.
    constexpr int kBadLine = 9'000'000;
    std::string csv = "a,b\n";
    csv.reserve(static_cast<std::size_t>(kBadLine) * 4 + 16);
    for (int line = 2; line < kBadLine; ++line) csv += line % 1000 == 0 ? "\"7\",8\n" : "1,2\n";
    csv += "3,4,5\n1,2\n";
    for (int threads : {1, 2, 8}) {
        ReadingMode mode(threads, 0);
        CsvTable table;
        CsvError error;
        EXPECT_FALSE(parseCsv(csv, "big.csv", table, error)) << threads << " threads";
        EXPECT_EQ(error.number, kErrTooManyFields) << threads << " threads";
        EXPECT_EQ(error.where, "big.csv:" + std::to_string(kBadLine) + ":3")
            << threads << " threads";
    }
}

}  // namespace
}  // namespace orv::kernel
