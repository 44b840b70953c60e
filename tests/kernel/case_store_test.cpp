// The case store: numbers written through the file read back through the map, also after their
// pages were let go; its temporary file never shows up in the temporary folder; a folder where
// no store can be made is an error of USE that keeps the open file.
#include "kernel/data/case_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/variable_summary.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kFile = 1;

// A value no reading of the file could get by accident: it depends on case and column.
double expectedValue(std::size_t caseIndex, std::size_t column) {
    return static_cast<double>(caseIndex) * 0.25 - static_cast<double>(column) * 1000.5;
}

TEST(CaseStore, ReadsBackWhatWasWrittenAlsoAfterItsPagesWentOut) {
    constexpr std::size_t kColumns = 3, kCapacity = 100000;
    int code = 0;
    auto store = CaseStore::create(kColumns, kCapacity, code);
    ASSERT_TRUE(store) << std::strerror(code);
    // Written in pieces of odd sizes, as stretches of a file are.
    for (std::size_t c = 0; c < kColumns; ++c) {
        for (std::size_t first = 0; first < kCapacity; first += 7919) {
            const std::size_t count = std::min<std::size_t>(7919, kCapacity - first);
            std::vector<double> piece(count);
            for (std::size_t k = 0; k < count; ++k) piece[k] = expectedValue(first + k, c);
            ASSERT_TRUE(store->write(c, first, piece.data(), count));
        }
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t c = 0; c < kColumns; ++c)
            for (std::size_t i = 0; i < kCapacity; i += 13)
                ASSERT_EQ(store->column(c)[i], expectedValue(i, c)) << "round " << round;
        store->releaseCases(0, kCapacity);  // the next round reads them from the file again
    }
}

// A text no reading could get by accident: its length and bytes depend on the case (every
// seventh empty, as a missing value is).
std::string expectedText(std::size_t caseIndex) {
    if (caseIndex % 7 == 0) return {};
    std::string text = "c";
    text.append(std::to_string(caseIndex)).append(caseIndex % 13, 'x');
    return text;
}

TEST(CaseStore, TextsReadBackAlsoAfterTheirPagesWentOut) {
    constexpr std::size_t kColumns = 2, kCases = 200000, kText = 1;
    int code = 0;
    auto store = CaseStore::create(kColumns, kCases, code);
    ASSERT_TRUE(store) << std::strerror(code);
    store->discard(kText);  // a string column has no numbers
    // Appended in pieces of odd sizes (ends counted from each piece's start), as the stretches of
    // a file are.
    for (std::size_t first = 0; first < kCases; first += 7919) {
        const std::size_t count = std::min<std::size_t>(7919, kCases - first);
        std::string piece;
        std::vector<std::uint32_t> ends;
        for (std::size_t k = 0; k < count; ++k) {
            piece += expectedText(first + k);
            ends.push_back(static_cast<std::uint32_t>(piece.size()));
        }
        ASSERT_TRUE(store->appendText(kText, piece, ends.data(), count));
    }
    ASSERT_TRUE(store->finishText(kText));
    const char* bytes = store->textBytes(kText);
    const std::uint64_t* ends = store->textEnds(kText);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < kCases; i += 11)
            ASSERT_EQ(std::string_view(bytes + ends[i], ends[i + 1] - ends[i]), expectedText(i))
                << "round " << round << ", case " << i;
        store->releaseCases(0, kCases);  // the next round reads them from the files again
    }
}

std::size_t openFileCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A store large enough to be emptied on several threads when it goes, and a small one: either
// way every one of its files is closed, and the values read back until then.
TEST(CaseStore, GoesWithAllItsFilesSmallOrLarge) {
    for (const std::size_t capacity : {std::size_t{1000}, std::size_t{3} << 20}) {
        const std::size_t before = openFileCount();
        {
            int code = 0;
            auto store = CaseStore::create(4, capacity, code);
            ASSERT_TRUE(store) << std::strerror(code);
            EXPECT_EQ(openFileCount(), before + 4);
            for (std::size_t c = 0; c < 4; ++c) {
                const double value = expectedValue(capacity - 1, c);
                ASSERT_TRUE(store->write(c, capacity - 1, &value, 1));
                EXPECT_EQ(store->column(c)[capacity - 1], value);
            }
        }
        EXPECT_EQ(openFileCount(), before) << capacity << " cases";
    }
}

// A store of many columns keeps them in a few files (a file of 100,000 columns must open under
// the common limit on descriptors): every column reads back its own values, also its last
// case and after its neighbour in the same file became a string column, whose part of the
// file is given back. Up to 256 columns, one file each, as before.
TEST(CaseStore, ManyColumnsShareAFewFilesAndKeepTheirOwnValues) {
    struct Case {
        std::size_t columns;
        std::size_t files;  // descriptors the store holds
    };
    // 257 columns: 2 a file; 20,000: 79 a file (20,000 / 256 rounded up), 254 files.
    const Case cases[] = {{256, 256}, {257, 129}, {20000, 254}};
    constexpr std::size_t kCapacity = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::size_t before = openFileCount();
        int code = 0;
        auto store = CaseStore::create(c.columns, kCapacity, code);
        ASSERT_TRUE(store) << std::strerror(code);
        EXPECT_EQ(openFileCount(), before + c.files);
        for (std::size_t col = 0; col < c.columns; ++col) {
            const double values[] = {expectedValue(0, col), expectedValue(kCapacity - 1, col)};
            ASSERT_TRUE(store->write(col, 0, values, 1));
            ASSERT_TRUE(store->write(col, kCapacity - 1, values + 1, 1));
        }
        const std::size_t text = c.columns / 2;
        store->discard(text);
        for (std::size_t col = 0; col < c.columns; ++col) {
            if (col == text) continue;
            ASSERT_EQ(store->column(col)[0], expectedValue(0, col)) << col;
            ASSERT_EQ(store->column(col)[kCapacity - 1], expectedValue(kCapacity - 1, col)) << col;
        }
        const std::uint32_t ends[] = {2};
        ASSERT_TRUE(store->appendText(text, "ab", ends, 1));
        ASSERT_TRUE(store->finishText(text));
        EXPECT_EQ(std::string_view(store->textBytes(text), 2), "ab");
        EXPECT_EQ(store->column(text + 1)[0], expectedValue(0, text + 1));
    }
}

class StoredDataFileTest : public testing::Test {
protected:
    void SetUp() override {
        settings() = Settings{};
        settings().terminal = 0;
        setOutputStream(&out_);
        closeDataFile();
        const char* before = std::getenv("TMPDIR");
        savedTmpdir_ = before ? std::optional<std::string>(before) : std::nullopt;
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv-store-test-" + std::to_string(::getpid()));
        storeFolder_ = folder_ / "tmp";
        std::filesystem::create_directories(storeFolder_);
        ::setenv("TMPDIR", storeFolder_.c_str(), 1);
    }
    void TearDown() override {
        closeDataFile();
        setOutputStream(nullptr);
        setPoolThreads(0);
        if (savedTmpdir_)
            ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string write(const std::string& name, const std::string& csv) {
        const std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary) << csv;
        return path;
    }
    bool storeFolderEmpty() const { return std::filesystem::is_empty(storeFolder_); }
    // The first variable of the open file's first case (NaN when none can be read).
    double firstValue() {
        char text[kMaxVariables * kNameWidth];
        double row[kMaxVariables];
        if (GETBY_EX(&kFile) != 1 || RORVC_EX(text, row, &kFile) != 1 || INQEOF_EX(&kFile))
            return std::nan("");
        return row[0];
    }

    std::ostringstream out_;
    std::filesystem::path folder_;
    std::filesystem::path storeFolder_;
    std::optional<std::string> savedTmpdir_;
};

TEST_F(StoredDataFileTest, DeliversEveryCaseOfALargeFileAndLeavesNoFileBehind) {
    // More cases than several release windows, so the reader lets pages go behind it and a
    // second pass reads them from the file again.
    constexpr std::size_t kCases = 3 * kReleaseWindowCases + 12345;
    std::string csv = "a,b\n";
    for (std::size_t i = 0; i < kCases; ++i) {
        csv += std::to_string(expectedValue(i, 0)) + "," + std::to_string(expectedValue(i, 1));
        csv += '\n';
    }
    const std::string path = write("large.csv", csv);
    for (int threads : {1, 4}) {
        setPoolThreads(threads);
        ASSERT_TRUE(useDataFile(path)) << out_.str();
        EXPECT_TRUE(storeFolderEmpty()) << "the store has a name in the temporary folder";
        char text[2 * kNameWidth];
        double row[2];
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(GETBY_EX(&kFile), 1);
            std::size_t i = 0;
            for (; RORVC_EX(text, row, &kFile) == 1 && !INQEOF_EX(&kFile); ++i) {
                ASSERT_EQ(row[0], expectedValue(i, 0)) << threads << " threads, case " << i;
                ASSERT_EQ(row[1], expectedValue(i, 1)) << threads << " threads, case " << i;
            }
            EXPECT_EQ(i, kCases) << threads << " threads, pass " << pass;
        }
        closeDataFile();
        EXPECT_TRUE(storeFolderEmpty());
    }
}

// Everything the kernel hands out of the open file, by-group by by-group: the group's values,
// every string variable's texts, each variable's summary, and every case's text slots and
// numbers as RORVC_EX delivers them.
std::string deliveredTranscript() {
    std::ostringstream t;
    const int variables = INQFNV_EX(&kFile);
    std::vector<char> text(static_cast<std::size_t>(variables) * kNameWidth);
    std::vector<double> row(static_cast<std::size_t>(variables));
    for (int g = 0; g < byGroupCount(); ++g) {
        if ((g == 0 ? GETBY_EX(&kFile) : NEXTBY_EX(&kFile)) != 1) return t.str() + "[no group]";
        t << "group";
        for (const GroupValue& v : currentGroupValues()) t << " [" << v.missing << v.text << "]";
        t << '\n';
        for (int v = 1; v <= variables; ++v) {
            if (isStringVariable(v))
                for (std::string_view s : currentGroupTexts(v)) t << '<' << s << '>';
            const VariableSummary summary = summarizeVariable(v);
            t << summary.name << ' ' << summary.valid << ' ' << summary.missing << ' '
              << summary.distinct << '\n';
        }
        while (RORVC_EX(text.data(), row.data(), &kFile) == 1 && !INQEOF_EX(&kFile)) {
            t.write(text.data(), static_cast<std::streamsize>(text.size()));
            for (double x : row) t << ' ' << std::hexfloat << x << std::defaultfloat;
            t << '\n';
        }
    }
    return t.str();
}

// String columns held in the store give what the same file held on the heap gives: missing,
// quoted, multi-line, UTF-8 and long texts, a row-name column, an ID and a by-group on a
// string variable, read in one and in many stretches on 1, 2 and 8 threads.
TEST_F(StoredDataFileTest, StringColumnsInTheStoreDeliverWhatTheHeapDelivers) {
    const char* groups[] = {"north",
                            "s\xC3\xBC"
                            "d",
                            "\"east, quoted\"", "NA", "\"\""};
    std::string csv = ",ID,G,LABEL,X\n";
    for (int i = 0; i < 3000; ++i) {
        csv.append("r").append(std::to_string(i)).append(",id");
        csv.append(std::to_string(123456 + i)).append(",");
        csv += groups[i % 5];
        csv += ',';
        switch (i % 6) {
            case 0: csv += "plain"; break;
            case 1: csv += "\"two\nlines, \"\"quoted\"\"\""; break;
            case 2: csv += "NA"; break;
            case 3: csv += "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x99\x82 \xC3\xA9t\xC3\xA9"; break;
            case 4: csv += std::string(300 + i % 7, 'L'); break;
            default: break;  // empty: missing
        }
        csv.append(",").append(std::to_string(i % 11)).append(".25\n");
    }
    const std::string path = write("texts.csv", csv);
    const auto prepare = [] {
        ASSERT_TRUE(setByVariables({"G"}));
        ASSERT_TRUE(setIdVariable("ID"));
    };
    CsvTable heap;
    CsvError error;
    setPoolThreads(1);
    ASSERT_TRUE(parseCsv(csv, path, heap, error)) << error.where;
    ASSERT_FALSE(heap.store);
    ASSERT_TRUE(useDataTable(std::move(heap), "heap")) << out_.str();
    prepare();
    const std::string want = deliveredTranscript();
    ASSERT_NE(want.find("caf\xC3\xA9"), std::string::npos);
    for (int threads : {1, 2, 8}) {
        for (std::size_t stretch : {std::size_t{0}, std::size_t{97}}) {  // 0: the file in one
            setPoolThreads(threads);
            setReadStretchBytes(stretch);
            const bool used = useDataFile(path);
            setReadStretchBytes(0);
            ASSERT_TRUE(used) << out_.str();
            prepare();
            EXPECT_EQ(deliveredTranscript(), want) << threads << " threads, stretches " << stretch;
            closeDataFile();
            EXPECT_TRUE(storeFolderEmpty());
        }
    }
}

// A temporary folder that cannot hold the store is named with where its name came from, so the
// message never reads as the data file missing ("No such file or directory" alone once did).
TEST_F(StoredDataFileTest, AFolderWithoutRoomForTheStoreIsNamedAndKeepsTheOpenFile) {
    const std::string good = write("good.csv", "x\n1\n2\n");
    ASSERT_TRUE(useDataFile(good));
    const std::string other = write("other.csv", "y\n5\n");
    const std::string missing = (folder_ / "no such folder").string();
    const struct Case {
        const char* fault;
        std::string folder;
        std::string said;
    } cases[] = {
        {"AMissingFolderReadsAsTheDataFileMissing", missing,
         " (the temporary folder " + missing + " (TMPDIR) does not exist)"},
        {"AFileAsTheFolderIsNotSaid", good,
         " (the temporary folder " + good + " (TMPDIR) is not a folder)"},
        // procfs takes no new file, for root too.
        {"AFolderThatRefusesFilesIsNotNamed", "/proc",
         " (no file can be created in the temporary folder /proc (TMPDIR): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ::setenv("TMPDIR", c.folder.c_str(), 1);
        out_.str("");
        EXPECT_FALSE(useDataFile(other));
        EXPECT_NE(out_.str().find(other + c.said), std::string::npos) << out_.str();
        EXPECT_EQ(dataFilePath(), good);
        EXPECT_EQ(firstValue(), 1.0);
    }
}

// The store's room on disk is taken as the numbers arrive: a file that outgrows the room the
// system allows (here a file size limit of 1 MB, so the first 4 MB step fails) is an error of
// USE naming the reason, the open file stays, and without the limit the same file opens.
TEST_F(StoredDataFileTest, RoomThatRunsOutWhileReadingKeepsTheOpenFile) {
    const std::string good = write("good.csv", "x\n1\n2\n");
    ASSERT_TRUE(useDataFile(good));
    std::string csv = "y\n";
    for (int i = 0; i < 300000; ++i) csv += std::to_string(i) + "\n";
    const std::string other = write("other.csv", csv);
    for (int threads : {1, 3}) {
        setPoolThreads(threads);
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit tight = old;
        tight.rlim_cur = 1 << 20;
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        out_.str("");
        const bool opened = useDataFile(other);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        EXPECT_FALSE(opened) << threads << " threads";
        EXPECT_NE(
            out_.str().find(other + " (the case store in the temporary folder: File too large: the "
                                    "file-size limit of this process (ulimit -f) was reached)"),
            std::string::npos)
            << out_.str();
        EXPECT_TRUE(storeFolderEmpty());
        EXPECT_EQ(dataFilePath(), good);
        EXPECT_EQ(firstValue(), 1.0);
    }
    EXPECT_TRUE(useDataFile(other)) << out_.str();
    EXPECT_EQ(N_FILE_CASES_EX(&kFile), 300000);
}

// The address space the process already uses (VmSize), in bytes.
std::size_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The store's map first takes a bound of the records from the text's size (here 8 times the
// 1,000,000 records); where a limit on the address space refuses that, the records are counted
// and the file opens all the same.
TEST_F(StoredDataFileTest, ALimitOnTheAddressSpaceFallsBackToCountingTheRecords) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    std::string csv = "a,b\n";
    for (int i = 0; i < 1000000; ++i) csv += "1234567,1234567\n";
    const std::string path = write("wide.csv", csv);
    setPoolThreads(1);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = addressSpaceInUse() + (std::size_t{80} << 20);  // the bound needs 128 MB
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const bool opened = useDataFile(path);
    ::setrlimit(RLIMIT_AS, &old);
    ASSERT_TRUE(opened) << out_.str();
    EXPECT_EQ(N_FILE_CASES_EX(&kFile), 1000000);
    EXPECT_EQ(firstValue(), 1234567.0);
#endif
}

// Written in order past several steps of room, every number reads back; past the store's
// capacity a write is refused, never a fault.
TEST(CaseStore, RoomGrowsWithTheWritesUpToTheCapacity) {
    constexpr std::size_t kCapacity = 1300000, kPiece = 262144;
    int code = 0;
    auto store = CaseStore::create(1, kCapacity, code);
    ASSERT_TRUE(store) << std::strerror(code);
    for (std::size_t first = 0; first < kCapacity; first += kPiece) {
        const std::size_t count = std::min(kPiece, kCapacity - first);
        std::vector<double> piece(count);
        for (std::size_t k = 0; k < count; ++k) piece[k] = expectedValue(first + k, 0);
        ASSERT_TRUE(store->write(0, first, piece.data(), count)) << std::strerror(errno);
    }
    for (std::size_t i = 0; i < kCapacity; i += 997)
        ASSERT_EQ(store->column(0)[i], expectedValue(i, 0));
    const double past = 1.0;
    EXPECT_FALSE(store->write(0, store->capacity(), &past, 1));
    EXPECT_EQ(errno, EFBIG);
}

TEST_F(StoredDataFileTest, CtrlCDuringUseKeepsTheOpenFileAndDropsThePartialStore) {
    const std::string good = write("good.csv", "x\n1\n2\n");
    ASSERT_TRUE(useDataFile(good));
    std::string csv = "y\n";
    for (int i = 0; i < 20000; ++i) csv += std::to_string(i) + "\n";
    const std::string other = write("other.csv", csv);
    // Small stretches make many waves; the interrupt comes between the first two.
    setReadStretchBytes(1000);
    for (int threads : {1, 3}) {
        setPoolThreads(threads);
        scheduleInterrupt(1);
        out_.str("");
        EXPECT_FALSE(useDataFile(other)) << threads << " threads";
        EXPECT_EQ(out_.str(),
                  "Error: Interrupted by the user: the analysis in progress was abandoned.\n");
        EXPECT_TRUE(storeFolderEmpty());
        EXPECT_EQ(dataFilePath(), good);
        EXPECT_EQ(firstValue(), 1.0);
    }
    scheduleInterrupt(0);
    setReadStretchBytes(0);
    // Without Ctrl-C the same reading opens the file.
    EXPECT_TRUE(useDataFile(other)) << out_.str();
    EXPECT_EQ(N_FILE_CASES_EX(&kFile), 20000);
}

}  // namespace
}  // namespace orv::kernel
