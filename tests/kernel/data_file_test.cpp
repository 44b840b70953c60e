// The data file as the module sees it: USE and its refusals, case delivery, by-groups, the
// frequency and weight values, the sample selection and the file state snapshot.
#include "kernel/data/data_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/command/command_line.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/data_sample.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/file_content.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// The kernel calls take the file number by address, so it must be an object that &kFile can point
// to, not a bare literal.
constexpr int kFile = 1;
// Missing values are checked with plain equality against this code. Such a check works because the
// code is an ordinary number; a NaN would compare unequal to itself.
constexpr double M = kMissingCode;
// Files of this size or more are mapped rather than read (file_content.cpp).
constexpr std::size_t kMappedTestBytes = (std::size_t{16} << 20) + 4096;

// Kernel settings, the open data file, the output stream and the pending error are global and
// outlive a test, so the fixture resets them before each test. Tests write small CSV files into
// folder_, open them with use(), read cases through the kernel calls into text_ and row_, and
// compare the messages caught in out_.
class DataFileTest : public testing::Test {
protected:
    // The output stream is set before the data file is closed, so whatever closing prints lands in
    // out_ and not elsewhere. The pending error is cleared after the closing steps, so an error
    // raised by them cannot show up in a later INQERR_EX check.
    void SetUp() override {
        settings() = Settings{};
        settings().terminal = 0;
        setOutputStream(&out_);
        closeDataFile();
        cancelSave();
        clearPendingError();
        // The process id keeps test processes that run at the same time out of each other's files.
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv-data-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    // The file is closed before its folder is removed, and the stream is detached because out_
    // dies with the fixture. The error_code overload keeps a failed removal from throwing out of
    // the teardown.
    void TearDown() override {
        closeDataFile();
        setOutputStream(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Binary mode keeps every byte as given, including the zero bytes of the binary-file case. The
    // temporary stream is destroyed at the end of its statement, so the text is flushed and closed
    // before the path is returned. Writing a name again replaces the earlier file.
    std::string write(const std::string& name, const std::string& csv) {
        const std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary) << csv;
        return path;
    }
    bool use(const std::string& name, const std::string& csv) {
        return useDataFile(write(name, csv));
    }
    std::string output() const { return out_.str(); }
    void clearOutput() { out_.str(""); }

    // Reads the rest of the current by-group and returns variable v of each case.
    std::vector<double> readRest(int v) {
        std::vector<double> values;
        // The bound turns a lost end-of-data flag into a failing test instead of an endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            EXPECT_EQ(RORVC_EX(text_, row_, &kFile), 1);
            // The end shows only after the read that finds no further case, and that read also
            // returns 1. The flag must therefore be tested after the read and before the value is
            // stored, or a value that belongs to no case would be added.
            if (INQEOF_EX(&kFile)) break;
            values.push_back(row_[v - 1]);
        }
        return values;
    }
    // Every group's values of variable v, group after group (GETBY_EX first).
    std::vector<std::vector<double>> readAllGroups(int v) {
        std::vector<std::vector<double>> groups;
        // GETBY_EX returns 0 when there is no file or no group to stand on; the caller then sees
        // an empty list rather than one empty group.
        if (!GETBY_EX(&kFile)) return groups;
        // GETBY_EX already stands on the first group, so the body runs once before NEXTBY_EX moves
        // on. Testing NEXTBY_EX first would skip group 1.
        do groups.push_back(readRest(v));
        while (NEXTBY_EX(&kFile));
        return groups;
    }

    std::ostringstream out_;
    std::filesystem::path folder_;
    // Holds one slot of kNameWidth characters per variable, side by side and with no terminator,
    // so the buffer is read through slot() and not as a C string.
    char text_[kMaxVariables * kNameWidth];
    // Holds one number per variable; the value of variable v, counted from 1, is at index v - 1.
    double row_[kMaxVariables];
};

// Variables count from 1: with 12-byte slots, v = 3 starts at byte 24. The padding blanks are
// kept, so a comparison also checks the padding.
std::string slot(const char* text, int v) {
    return std::string(text + (v - 1) * kNameWidth, kNameWidth);
}

// ----- USE -----

TEST_F(DataFileTest, NotesTheColumnsReadAsTextThatHoldMostlyNumbers) {
    struct Case {
        const char* fault;
        std::string csv;
        std::string notes;
    };
    const Case cases[] = {
        {"a column of numbers with one odd cell vanished without a word",
         "id,q3\n1,4\n2,5\n3,n/a-\n4,\n", "Q3 is read as text: line 4 holds 'n/a-'.\n"},
        {"half numbers not noted", "q\n1\nx\n", "Q is read as text: line 3 holds 'x'.\n"},
        {"a text column noted", "name,x\nann,1\nbob,2\n7,3\n", ""},
        {"a long cell quoted whole", "q\n1\n2\n" + std::string(50, 'z') + "\n",
         "Q is read as text: line 4 holds '" + std::string(40, 'z') + "...'.\n"},
        {"short rows filled without a word", "a,b,c\n1,2,3\n4\n\n5,6\n",
         "2 rows had fewer fields than the header line (the first on line 3): the fields missing "
         "at the end of a row are read as missing values.\n"},
        {"one short row counted as rows", "a,b\n1,2\n3\n",
         "1 row had fewer fields than the header line (the first on line 3): the fields missing "
         "at the end of a row are read as missing values.\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(use("t.csv", c.csv)) << c.fault;
        // Only the text of printDataFileNotes is compared, so anything USE printed is dropped
        // first.
        clearOutput();
        printDataFileNotes();
        EXPECT_EQ(output(), c.notes) << c.fault;
    }
}

TEST_F(DataFileTest, ADetectedDecimalCommaIsSaidAndThousandsGroupingAbove) {
    const std::string chosen =
        "The decimal comma was chosen: numbers in the first rows are written with a comma and "
        "none with a point, so 1,5 is read as 1.5 (USE ... / DECIMAL POINT chooses the point).\n";
    // The message quotes a cell as an example. With several candidates in the file it is the first
    // one, here 1,234 ahead of 5,678.
    auto grouped = [](const std::string& cell) {
        return "The decimal comma was chosen, but every number written with a comma has three "
               "digits after it ('" +
               cell +
               "'), as when thousands are grouped: if they are, "
               "1,234 is not 1.234. USE reads no grouping mark: write the file without it, or "
               "open it with / DECIMAL POINT (such cells are then text).\n";
    };
    struct Case {
        const char* fault;
        std::string csv;
        char decimalMark;  // given with / DECIMAL, 0: detected
        std::string notes;
    };
    // The warning about grouping needs every comma number to look like a thousands group: one to
    // three digits without a leading zero, then exactly three digits. A single 0,5, 0,125 or
    // 1,2345 rules that out and leaves the plain note. The files separate fields by tab or
    // semicolon, which frees the comma for use inside numbers. A mark given by the caller produces
    // no note.
    const Case cases[] = {
        {"counts with thousands grouping read as decimals without a word",
         "count_a\tcount_b\n1,234\t5,678\n12,000\t-999,999\n", 0, grouped("1,234")},
        {"a detected decimal comma not said", "x;y\n1,5;2\n-0,25;3\n", 0, chosen},
        {"a decimal with three digits taken for grouping", "x;y\n1,234;2\n0,5;3\n", 0, chosen},
        {"a leading zero taken for a thousands group", "x;y\n0,125;2\n", 0, chosen},
        {"four digits after the comma taken for grouping", "x;y\n1,2345;2\n", 0, chosen},
        {"a given decimal comma noted", "x;y\n1,234;2\n", ',', ""},
        {"a point file noted", "x;y\n1.5;2\n", 0, ""},
    };
    for (const Case& c : cases) {
        CsvOptions options;
        options.decimalMark = c.decimalMark;
        ASSERT_TRUE(useDataFile(write("t.csv", c.csv), options)) << c.fault;
        clearOutput();
        printDataFileNotes();
        EXPECT_EQ(output(), c.notes) << c.fault;
    }
}

TEST_F(DataFileTest, RefusedFileLeavesThePreviousOneOpenAndUnchanged) {
    const std::string good = write("good.csv", "g,x\n1,10\n2,20\n1,30\n");
    // The good file gets a BY list and a weight variable before the refusals, so that the checks
    // below cover the state attached to the file as well as its data.
    ASSERT_TRUE(useDataFile(good));
    ASSERT_TRUE(setByVariables({"g"}));
    ASSERT_TRUE(setWeightVariable("x"));
    struct Case {
        const char* fault;
        std::string csv;
        std::string message;  // after the file's path
    };
    // After the path come the line and a position in it. For the rows that are too long the
    // position is the field: in 3,4,5 the third field is the first one over the header's two,
    // although it starts at character 5. The binary text is built with an explicit length of 4,
    // because a plain literal would end at its first zero byte.
    const Case cases[] = {
        {"ragged row half-loaded", "a,b\n1,2\n3,4,5\n",
         ":3:3: the row has more fields than the 2 of the header line."},
        {"unterminated quote half-loaded", "a\n\"x\n",
         ":2:1: the quoted field that starts here has no closing quote."},
        {"binary file half-loaded", std::string("a\n\0\0", 4),
         ":2:1: byte 0 is not text; the data file must be a text (CSV) file."},
        {"ragged semicolon file half-loaded", "a;b\n1;2\n3;4;5\n",
         ":3:3: the row has more fields than the 2 of the header line."},
    };
    for (const Case& c : cases) {
        clearOutput();
        const std::string bad = write("bad.csv", c.csv);
        EXPECT_FALSE(useDataFile(bad)) << c.fault;
        EXPECT_EQ(output(), "Error: " + bad + c.message + "\n") << c.fault;
        // Path, variable count, weight variable and group contents are each compared with the good
        // file. Reading the groups again shows that the BY list and the numbers survived: group 1
        // holds 10 and 30, group 2 holds 20. The loop goes on without reopening the file, so each
        // refusal is tested on what the one before it left.
        EXPECT_EQ(dataFilePath(), good) << c.fault;
        EXPECT_EQ(INQFNV_EX(&kFile), 2) << c.fault;
        EXPECT_EQ(INQIWT_EX(&kFile), 2) << c.fault;
        EXPECT_EQ(readAllGroups(2), (std::vector<std::vector<double>>{{10, 30}, {20}})) << c.fault;
    }
}

// The size the mapped-file hook cuts the file to, and whether its child did so in time.
off_t gCutTo = 0;
bool gCutDone = false;

// Waits for a child up to a deadline; kills it when the deadline passes. True when it ended
// with status 0.
bool waitWithDeadline(pid_t child, int seconds) {
    // One poll every 10 ms makes 100 polls a second, so a limit of 10 seconds is 1000 polls.
    for (int k = 0; k < seconds * 100; ++k) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs, and the child's id once it
        // has ended. A child that ended with another status, or by a signal, gives false at once
        // without using up the deadline.
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been killed and then waited for without WNOHANG, so no zombie process is left
    // behind.
    return false;
}

// Another process shortens the file once USE has mapped it and before it reads the text, as a
// program writing the file anew would.
void shortenMappedFile(const std::string& path) {
    // The hook receives only the path, so the size to cut to and the result travel through gCutTo
    // and gCutDone.
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips exit handlers and stream flushing; with a normal
    // exit the copied test process would run the parent's cleanup and could print its buffered
    // output twice.
    if (child == 0) _exit(::truncate(path.c_str(), gCutTo) == 0 ? 0 : 1);
    // Waiting here holds USE up until the cut has taken place. A failed fork gives -1 and leaves
    // gCutDone false, which the test reports separately.
    gCutDone = child > 0 && waitWithDeadline(child, 10);
}

// A file shortened while USE maps it (reads past its new end raise SIGBUS) ends neither the
// session nor the file that was open: USE says the file changed, on one thread and on several.
TEST_F(DataFileTest, AFileShortenedWhileItIsMappedIsRefusedAndTheSessionGoesOn) {
    // Each round of the loop adds 16 bytes until the text reaches kMappedTestBytes. A smaller file
    // would be read instead of mapped and would not exercise the mapped path.
    std::string big = "a,b\n";
    while (big.size() < (kMappedTestBytes)) big += "1,2\n3,4\n5,6\n7,8\n";
    const std::string small = write("small.csv", "x,y\n1,2\n2,5\n");
    struct Case {
        const char* fault;
        off_t cutTo;
        int threads;
    };
    // A cut to 0 leaves no byte of the text readable, while a cut to half lets reading start and
    // fail later. The last case repeats the half cut with four threads, so that the failing read
    // can happen away from the calling thread.
    const Case cases[] = {
        {"a file cut to nothing killed the session", 0, 1},
        {"a file cut in the middle killed the session", static_cast<off_t>(big.size() / 2), 1},
        {"a file cut in the middle killed a pool thread", static_cast<off_t>(big.size() / 2), 4},
    };
    for (const Case& c : cases) {
        setPoolThreads(c.threads);
        // The small file is opened anew in each round: it is the file that must still be open
        // after the refusal.
        ASSERT_TRUE(useDataFile(small)) << output();
        // The previous round shortened big.csv, so it has to be written in full again.
        const std::string path = write("big.csv", big);
        gCutTo = c.cutTo;
        gCutDone = false;
        setMappedFileHook(shortenMappedFile);
        clearOutput();
        const bool opened = useDataFile(path);
        // The hook and the thread count are put back before the first ASSERT that follows, because
        // a failing ASSERT leaves the test at once and would carry both settings into later tests.
        setMappedFileHook(nullptr);
        setPoolThreads(0);
        // Without this check a child that did nothing would look like a USE that wrongly accepted
        // a shortened file.
        ASSERT_TRUE(gCutDone) << c.fault << ": the child did not shorten the file";
        EXPECT_FALSE(opened) << c.fault;
        EXPECT_NE(output().find("The data file " + path + " changed while it was read"),
                  std::string::npos)
            << c.fault << ": " << output();
        EXPECT_EQ(dataFilePath(), small) << c.fault;
        ASSERT_EQ(variableCount(), 2) << c.fault;
        ASSERT_TRUE(GETBY_EX(&kFile));
        // The values are read, not just the path compared, so the old file must still be able to
        // deliver its cases.
        EXPECT_EQ(readRest(2), (std::vector<double>{2, 5})) << c.fault;
    }
}

TEST_F(DataFileTest, RefusesAMissingFileWithItsReason) {
    EXPECT_FALSE(useDataFile("/nonexistent/none.csv"));
    EXPECT_EQ(output(),
              "Error: Cannot read the data file /nonexistent/none.csv (No such file or "
              "directory).\n");
    // INQKS_EX answers -1 while no data file is open and 1 once one is.
    EXPECT_EQ(INQKS_EX(), -1);
}

// A string value in the 12-byte slot of the case text (the case label of HADI and EM): whole
// UTF-8 characters only, a tab as a blank.
TEST_F(DataFileTest, TextSlotsHoldWholeCharactersAndNoTabs) {
    struct Case {
        const char* fault;
        std::string value;
        std::string slot;
    };
    const std::string ae = "\xC3\x84";  // A with diaeresis, two bytes
    // Eleven letters and a two-byte character make 13 bytes; the character does not fit in byte 12
    // alone, so a blank takes its place. Six two-byte characters fill the 12 bytes exactly and the
    // seventh is dropped whole.
    const Case cases[] = {
        {"a two-byte character cut in two at byte 12", "abcdefghijk" + ae, "abcdefghijk "},
        {"six two-byte characters and the start of a seventh", ae + ae + ae + ae + ae + ae + ae,
         ae + ae + ae + ae + ae + ae},
        {"a tab kept, shifting the table", "a\tb", "a b         "},
        {"a short value not padded", "xy", "xy          "},
    };
    // The numeric column N comes first so that the text is variable 2, whose slot starts
    // kNameWidth bytes into text_. Without BY variables the cases come in file order, which lets
    // the loop below walk the table in step with the reads.
    std::string csv = "N,S\n";
    for (std::size_t k = 0; k < std::size(cases); ++k)
        csv += std::to_string(k) + ",\"" + cases[k].value + "\"\n";
    ASSERT_TRUE(use("labels.csv", csv)) << output();
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    for (const Case& c : cases) {
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        EXPECT_EQ(std::string(text_ + kNameWidth, kNameWidth), c.slot) << c.fault;
    }
}

TEST_F(DataFileTest, HeaderOnlyFileIsAFileOfNoCases) {
    // Without BY the whole file is one group even when it is empty, so GETBY_EX succeeds, the
    // count is 0 and the first read already reports the end of the data.
    ASSERT_TRUE(use("empty.csv", "a,b\n"));
    EXPECT_EQ(INQKS_EX(), 1);
    EXPECT_EQ(GETBY_EX(&kFile), 1);
    EXPECT_EQ(N_FILE_CASES_EX(&kFile), 0);
    EXPECT_EQ(RORVC_EX(text_, row_, &kFile), 1);
    EXPECT_EQ(INQEOF_EX(&kFile), 1);
    // With BY variables there is no group at all: GETBY_EX says so through the pending error.
    ASSERT_TRUE(setByVariables({"A"}));
    EXPECT_EQ(GETBY_EX(&kFile), 0);
    EXPECT_EQ(INQERR_EX(), kErrNoCasesForGroups);
}

TEST_F(DataFileTest, ReadsIrisIntoItsSpeciesGroups) {
    // Fisher's iris data (Fisher 1936; R's datasets::iris), from the project's shared data
    // sets. The species means of the sepal length are the published 5.006, 5.936 and 6.588.
    ASSERT_TRUE(useDataFile(std::string(ORV_TEST_DATA_DIR) + "/iris.csv")) << output();
    ASSERT_EQ(INQFNV_EX(&kFile), 5);
    // The lookup ignores case: the column is found as 'species' here and as 'SPECIES' in the BY
    // list.
    const int species = findVariable("species");
    ASSERT_EQ(VARTYPE_EX(&species, &kFile), 2);
    ASSERT_TRUE(setByVariables({"SPECIES"}));
    // The rows must stay in ascending order of the name, because the loop pairs them with the
    // groups in the order of delivery.
    const struct {
        const char* name;
        double mean;
    } groups[] = {{"setosa", 5.006}, {"versicolor", 5.936}, {"virginica", 6.588}};
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    for (const auto& g : groups) {
        EXPECT_EQ(currentGroupValues().at(0).text, g.name);
        EXPECT_EQ(N_FILE_CASES_EX(&kFile), 50);
        const std::vector<double> lengths = readRest(findVariable("SEPALLEN"));
        double sum = 0;
        for (double x : lengths) sum += x;
        // Dividing by the known group size of 50 also catches a lost case. The means are exact to
        // three decimals, so the tolerance has to cover rounding only.
        EXPECT_NEAR(sum / 50, g.mean, 1e-12) << g.name;
        // The result is not needed: the loop ends with the table, and the call after the third
        // group finds none left.
        NEXTBY_EX(&kFile);
    }
}

// ----- delivery -----

// A batch of cases by columns gives what RORVC_EX gives case by case: the values of the listed
// variables (a text one as missing, a 0 leaving its column alone), frequencies and weights, by
// by-group (cases scattered in the file), batches that end inside and exactly at a group's end,
// and the end of the data only for the read after the last case.
TEST_F(DataFileTest, ColumnBatchesAreTheCasesOneByOne) {
    // The 23 rows mix the awkward values: g cycles through 0, 1, 2 and scatters the groups, y is
    // empty in each fourth row, f runs from 0 to 4 and w starts at 0. Rows of frequency or weight
    // 0 must still be delivered, since the reader decides what to do with them.
    std::string csv = "g,x,t,y,f,w\n";
    for (int k = 0; k < 23; ++k)
        csv += std::to_string(k % 3) + "," + std::to_string(k) + ".5,t" + std::to_string(k) + "," +
               (k % 4 == 0 ? std::string() : std::to_string(100 - k)) + "," +
               std::to_string(k % 5) + "," + std::to_string(0.25 * k) + "\n";
    ASSERT_TRUE(use("batch.csv", csv));
    ASSERT_TRUE(setFrequencyVariable("f"));
    ASSERT_TRUE(setWeightVariable("w"));
    // The run over the whole file comes first because the BY list, once set, stays in force.
    for (const bool byGroups : {false, true}) {
        SCOPED_TRACE(byGroups ? "by g" : "whole file");
        if (byGroups) {
            ASSERT_TRUE(setByVariables({"g"}));
        }
        // Case by case: x, t, y, frequency and weight of every group.
        std::vector<std::vector<double>> expected;
        ASSERT_EQ(GETBY_EX(&kFile), 1);
        do {
            expected.emplace_back();
            for (;;) {
                ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
                if (INQEOF_EX(&kFile)) break;
                // Both readers flatten a case into the same five numbers, so whole groups can be
                // compared with one equality. The text variable t contributes the missing code.
                for (const double v :
                     {row_[1], row_[2], row_[3], static_cast<double>(INQIFRVAL_EX(&kFile)),
                      DNQIWTVAL_EX(&kFile)})
                    expected.back().push_back(v);
            }
        } while (NEXTBY_EX(&kFile));
        // A row of x (1-based 2), t (3), nothing (0) and y (4): the third column stays as it was.
        const int variables[] = {2, 3, 0, 4};
        const int count = 4;
        // The groups hold 8, 8 and 7 cases. A batch of 8 ends exactly at the end of the first two
        // groups and beyond the end of the third, 4 ends inside a group and at its end, and 23
        // takes the ungrouped file in one call.
        for (const int batch : {1, 4, 8, 23}) {
            SCOPED_TRACE(batch);
            ASSERT_EQ(GETBY_EX(&kFile), 1);
            std::size_t group = 0;
            do {
                std::vector<double> got;
                for (int guard = 0; guard < 100; ++guard) {
                    // The stride is the distance between columns and is made larger than the batch
                    // on purpose; code that mixed up the two would put the values in the wrong
                    // rows.
                    const std::int64_t stride = batch + 2;
                    // The block holds the four columns one after another. The filler -7 occurs
                    // nowhere in the data, so a write into the column listed as 0 becomes visible.
                    std::vector<double> columns(4 * static_cast<std::size_t>(stride), -7.0);
                    std::vector<double> frequency(static_cast<std::size_t>(batch));
                    std::vector<double> weight(static_cast<std::size_t>(batch));
                    const int n = RORVCOLS_EX(&kFile, variables, &count, columns.data(), &stride,
                                              &batch, frequency.data(), weight.data());
                    // A batch that ends exactly at the group's last case does not report the end
                    // yet; one more call, returning 0 cases, does.
                    EXPECT_EQ(INQEOF_EX(&kFile), n == 0 ? 1 : 0);
                    if (n == 0) break;
                    for (int k = 0; k < n; ++k) {
                        EXPECT_EQ(columns[2 * static_cast<std::size_t>(stride) + k], -7.0);
                        // Column c starts at c times the stride: for a batch of 4 the stride is 6,
                        // so y, the fourth column, occupies elements 18 to 21. These are the same
                        // five numbers, in the same order, as in the reading case by case.
                        for (const double v : {columns[static_cast<std::size_t>(k)],
                                               columns[static_cast<std::size_t>(stride + k)],
                                               columns[static_cast<std::size_t>(3 * stride + k)],
                                               frequency[static_cast<std::size_t>(k)],
                                               weight[static_cast<std::size_t>(k)]})
                            got.push_back(v);
                    }
                    // The frequency asked for after the batch is its last case's.
                    EXPECT_EQ(INQIFRVAL_EX(&kFile), frequency[static_cast<std::size_t>(n - 1)]);
                }
                // This must stop the test before expected is indexed, or an extra group would read
                // past its end.
                ASSERT_LT(group, expected.size());
                EXPECT_EQ(got, expected[group]) << "group " << group;
                ++group;
            } while (NEXTBY_EX(&kFile));
            // Comparing group by group would not notice groups missing at the end, so the count is
            // checked too.
            EXPECT_EQ(group, expected.size());
        }
    }
}

TEST_F(DataFileTest, DeliversNumbersTextsAndIdLabels) {
    ASSERT_TRUE(use("d.csv",
                    "id,x,name,y\n"
                    "7,1.5,alpha,\n"
                    "0.1,,\"a long name here\",-2\n"
                    "1234567890123456,3,,1e-3\n"));
    // A numeric variable fills its text slot only when it is the ID variable. The rows below
    // therefore expect text in slot 1 and blanks in slots 2 and 4.
    ASSERT_TRUE(setIdVariable("ID"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    struct Expected {
        double x, y;
        const char* idSlot;
        const char* nameSlot;
    };
    // An empty field gives the missing code in a numeric column and a blank slot in a text column.
    // The third row has no expected ID text because its number does not fit into 12 characters; it
    // is checked by value after the loop.
    const Expected cases[] = {
        {1.5, M, "7           ", "alpha       "},
        {M, -2, "0.1         ", "a long name "},
        {3, 1e-3, nullptr, "            "},
    };
    for (const Expected& e : cases) {
        // Filling the buffer with '#' shows each slot the read failed to write, which blanks left
        // over from an earlier case would hide.
        std::memset(text_, '#', sizeof text_);
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        ASSERT_EQ(INQEOF_EX(&kFile), 0);
        EXPECT_EQ(row_[1], e.x);
        EXPECT_EQ(row_[3], e.y);
        EXPECT_EQ(row_[2], M) << "a string variable's row value must be missing";
        EXPECT_EQ(MISD_EX(&row_[2]), 1) << "the kernel's own test must recognise it";
        EXPECT_EQ(slot(text_, 2), std::string(12, ' ')) << "a numeric non-ID slot is blank";
        EXPECT_EQ(slot(text_, 4), std::string(12, ' '));
        EXPECT_EQ(slot(text_, 3), e.nameSlot);
        if (e.idSlot) {
            EXPECT_EQ(slot(text_, 1), e.idSlot);
        }
    }
    // A number too long for the slot is shortened to fit, not cut.
    const std::string wide = slot(text_, 1);
    // The padding is removed because only the digits should be parsed. If the slot were blank,
    // find_last_not_of would return npos, used would wrap to 0, back would stay 0 and the
    // comparison would fail.
    const std::size_t used = wide.find_last_not_of(' ') + 1;
    double back = 0;
    std::from_chars(wide.data(), wide.data() + used, back);
    // Twelve characters cannot hold all 16 digits, so a small relative error is allowed. Simply
    // cutting the text would leave 123456789012, too small by a factor of about 10000.
    EXPECT_NEAR(back, 1234567890123456.0, 1234567890123456.0 * 1e-6);
}

// A file of numbers only: every slot blank whatever the buffer held, each case's values in
// order; naming a numeric ID (or opening another file) must bring its slot back, and dropping it
// must blank the slot again.
TEST_F(DataFileTest, AllNumericFileDeliversBlankSlotsAndFollowsTheIdVariable) {
    ASSERT_TRUE(use("n.csv", "a,b,c\n1,2,3\n4,,6\n7,8,9\n"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // The second row has a missing B, so the numeric values are checked for a gap as well as for
    // order.
    const double expected[3][3] = {{1, 2, 3}, {4, M, 6}, {7, 8, 9}};
    for (const auto& values : expected) {
        std::memset(text_, '#', sizeof text_);
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        for (int v = 1; v <= 3; ++v) {
            EXPECT_EQ(row_[v - 1], values[v - 1]) << "variable " << v;
            EXPECT_EQ(slot(text_, v), std::string(12, ' ')) << "variable " << v;
        }
    }
    // Turning the ID variable on, off and on again shows that the slot follows the current setting
    // and not the one in force when the file was opened.
    struct Step {
        const char* id;
        const char* slotOfB;
    } steps[] = {{"B", "2           "}, {"", "            "}, {"B", "2           "}};
    for (const Step& step : steps) {
        ASSERT_TRUE(setIdVariable(step.id));
        // Each step starts again at the first case, whose B is 2. A, which is not the ID in these
        // steps, must stay blank throughout.
        ASSERT_EQ(GETBY_EX(&kFile), 1);
        std::memset(text_, '#', sizeof text_);
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        EXPECT_EQ(slot(text_, 2), step.slotOfB) << "ID \"" << step.id << "\"";
        EXPECT_EQ(slot(text_, 1), std::string(12, ' ')) << "ID \"" << step.id << "\"";
    }
    // Another file of the same shape: its own values, not the first file's.
    ASSERT_TRUE(use("m.csv", "a,b,c\n10,20,30\n"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
    EXPECT_EQ(row_[1], 20.0);
    // B was still the ID variable when this file was opened; its blank slot shows that opening a
    // file drops the earlier choice.
    EXPECT_EQ(slot(text_, 2), std::string(12, ' '));
}

TEST_F(DataFileTest, EndOfDataIsSeenOnlyByTheReadAfterTheLastCase) {
    // Both cases have frequency 0, so a frequency of 1 after the last one can only come from the
    // end-of-data state and not from a value left over.
    ASSERT_TRUE(use("e.csv", "f,x\n0,1\n0,2\n"));
    ASSERT_TRUE(setFrequencyVariable("F"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        EXPECT_EQ(INQEOF_EX(&kFile), 0) << "the last case must not be lost";
        EXPECT_EQ(INQIFRVAL_EX(&kFile), 0);
    }
    // The end is read twice to show that it persists: a further read neither fails nor starts the
    // group over.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(RORVC_EX(text_, row_, &kFile), 1) << "the end-of-data read is served";
        EXPECT_EQ(INQEOF_EX(&kFile), 1);
        // A reader that drops cases of frequency 0 would loop for ever at the end otherwise.
        EXPECT_EQ(INQIFRVAL_EX(&kFile), 1);
        EXPECT_EQ(DNQIWTVAL_EX(&kFile), 1.0);
    }
}

TEST_F(DataFileTest, FrequencyAndWeightValuesAndReplicatedCount) {
    ASSERT_TRUE(use("fw.csv",
                    "id,f,w\n1,2.7,1\n2,-1,1\n3,.,1\n4,0,1\n5,3,0\n6,3,.\n7,3,-1\n8,1,0.5\n"
                    "9,4,2\n10,-2.9,3\n"));
    ASSERT_TRUE(setFrequencyVariable("f"));
    ASSERT_TRUE(setWeightVariable("w"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // Frequencies are cut toward zero, so 2.7 gives 2 and -2.9 gives -2, and a missing one gives
    // 0. Negative values are delivered as they are; leaving them out is a matter for the count,
    // not for the reading.
    const int frequencies[] = {2, -1, 0, 0, 3, 3, 3, 1, 4, -2};
    // A missing weight arrives as 0, as in case 6, while the -1 of case 7 is passed on unchanged.
    const double weights[] = {1, 1, 1, 1, 0, 0, -1, 0.5, 2, 3};
    for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
        EXPECT_EQ(INQIFRVAL_EX(&kFile), frequencies[k]) << "case " << k + 1;
        EXPECT_EQ(DNQIWTVAL_EX(&kFile), weights[k]) << "case " << k + 1;
    }
    struct Case {
        const char* fault;
        const char* frequency;
        const char* weight;
        int ncases;
    };
    const Case cases[] = {
        // Positive truncated frequencies of positive-weight cases: 2 + 1 + 4.
        {"weights or frequencies ignored", "F", "W", 7},
        // Positive truncated frequencies: 2 + 3 + 3 + 3 + 1 + 4.
        {"frequencies not truncated or negatives counted", "F", "", 16},
        // Cases with positive weight: 1, 2, 3, 4, 8, 9, 10.
        {"non-positive or missing weights counted", "", "W", 7},
        {"plain count wrong", "", "", 10},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(setFrequencyVariable(c.frequency));
        ASSERT_TRUE(setWeightVariable(c.weight));
        // The replicated count follows the two special variables as soon as they change, with no
        // GETBY_EX in between. The plain count next to it must stay at 10 in all four cases.
        EXPECT_EQ(NCASES_EX(&kFile), c.ncases) << c.fault;
        EXPECT_EQ(N_FILE_CASES_EX(&kFile), 10) << c.fault;
    }
    ASSERT_TRUE(setFrequencyVariable(""));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
    ASSERT_EQ(INQEOF_EX(&kFile), 0);
    EXPECT_EQ(INQIFRVAL_EX(&kFile), 1) << "without a frequency variable every case counts once";
}

TEST_F(DataFileTest, ReplicatedCountBeyondTheIntegerRangeIsReported) {
    // Each frequency fits an int by itself, but their sum of 4000000000 does not. The count must
    // therefore be added up in a wider type and then limited to INT_MAX, with the error telling
    // the two meanings of that value apart.
    ASSERT_TRUE(use("big.csv", "f\n2e9\n2e9\n"));
    ASSERT_TRUE(setFrequencyVariable("F"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    EXPECT_EQ(NCASES_EX(&kFile), INT_MAX);
    EXPECT_EQ(INQERR_EX(), kErrCaseCountTooLarge);
    EXPECT_EQ(output(),
              "Error: The by-group counts more than 2147483647 cases after replication by "
              "frequency.\n");
}

TEST_F(DataFileTest, SpecialVariablesRefuseUnsuitableNames) {
    ASSERT_TRUE(use("s.csv", "x,label\n1,a\n"));
    struct Case {
        const char* fault;
        // The setters share one signature, so a plain function pointer lets a single loop test
        // them all.
        bool (*set)(const std::string&);
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"string frequency accepted", setFrequencyVariable, "label",
         "Error: LABEL is a string variable; the frequency variable must be numeric.\n"},
        {"string weight accepted", setWeightVariable, "Label",
         "Error: LABEL is a string variable; the weight variable must be numeric.\n"},
        {"unknown frequency accepted", setFrequencyVariable, "zz",
         "Error: There is no variable ZZ in the data file.\n"},
        {"unknown ID accepted", setIdVariable, "zz",
         "Error: There is no variable ZZ in the data file.\n"},
    };
    for (const Case& c : cases) {
        clearOutput();
        EXPECT_FALSE(c.set(c.name)) << c.fault;
        EXPECT_EQ(output(), c.message) << c.fault;
    }
    // A value of 0 means that no such variable is set: the refused names above must not have left
    // a half-made choice.
    EXPECT_EQ(INQIFR_EX(&kFile), 0);
    EXPECT_EQ(INQIWT_EX(&kFile), 0);
    EXPECT_TRUE(setIdVariable("label")) << "a string ID variable is fine";
    EXPECT_EQ(INQIID_EX(&kFile), 2);
    clearOutput();
    // The first name is valid and the second is not, so a setter that stored names while checking
    // them would keep X.
    EXPECT_FALSE(setByVariables({"x", "nope"}));
    EXPECT_EQ(output(), "Error: There is no variable NOPE in the data file.\n");
    EXPECT_TRUE(byVariables().empty()) << "a refused BY list must change nothing";
}

// ----- by-groups -----

// A group described as "name=value ..." and the ID variable's values of its cases.
struct GroupSeen {
    std::string values;
    std::vector<double> ids;
    // The comparison covers both the description and the ids, in order, and lets EXPECT_EQ compare
    // whole lists of groups.
    bool operator==(const GroupSeen&) const = default;
};

std::string describeGroup(const std::vector<GroupValue>& values) {
    std::string text;
    for (const GroupValue& v : values) {
        if (!text.empty()) text += ' ';
        text += v.name + "=";
        // Missing is tested first because it applies to numeric and text values alike; both are
        // written as a point.
        if (v.missing) {
            text += ".";
        } else if (v.numeric) {
            char buffer[32];
            // to_chars writes the shortest text that reads back as the same number, such as 2.5 or
            // -1, and no terminator, so the append ends at the returned pointer. The 32 characters
            // are enough for any double in this form.
            text.append(buffer, std::to_chars(buffer, buffer + 32, v.number).ptr);
        } else {
            text += v.text;
        }
    }
    return text;
}

TEST_F(DataFileTest, GroupsComeInAscendingOrderOfTheirValuesWithMissingLast) {
    struct Case {
        const char* fault;
        std::string csv;
        std::vector<std::string> by;
        std::vector<GroupSeen> groups;
    };
    // Group values are ordered by number or by byte: in a text column 10 comes before 9, and B
    // before a. With two BY variables the first decides and the second orders within it, with
    // missing last at both levels. The values 0 and -0 form one group, shown as G=0. Within a
    // group the cases keep the order of the file.
    const Case cases[] = {
        {"numbers not ordered numerically (or -0 apart from 0)",
         "g,id\n3,1\n-1,2\n.,3\n0,4\n3,5\n-0,6\n10,7\n2.5,8\n",
         {"G"},
         {{"G=-1", {2}},
          {"G=0", {4, 6}},
          {"G=2.5", {8}},
          {"G=3", {1, 5}},
          {"G=10", {7}},
          {"G=.", {3}}}},
        {"texts not ordered bytewise",
         "s,id\nb,1\na,2\nB,3\n,4\n10,5\n9,6\na,7\n",
         {"s"},
         {{"S=10", {5}}, {"S=9", {6}}, {"S=B", {3}}, {"S=a", {2, 7}}, {"S=b", {1}}, {"S=.", {4}}}},
        {"second BY variable ignored",
         "g,h,id\n2,x,1\n1,y,2\n2,w,3\n1,y,4\n.,a,5\n1,.,6\n",
         {"G", "H"},
         {{"G=1 H=y", {2, 4}},
          {"G=1 H=.", {6}},
          {"G=2 H=w", {3}},
          {"G=2 H=x", {1}},
          {"G=. H=a", {5}}}},
        {"no BY is not one group of the whole file", "g,id\n2,1\n1,2\n", {}, {{"", {1, 2}}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(use("g.csv", c.csv)) << c.fault;
        ASSERT_TRUE(setByVariables(c.by)) << c.fault;
        // The position of ID differs from file to file, 2 in most and 3 in the one with two BY
        // variables, so it is looked up again each time.
        const int id = findVariable("ID");
        std::vector<GroupSeen> seen;
        ASSERT_EQ(GETBY_EX(&kFile), 1) << c.fault;
        do {
            // The count is taken before any case is read, so it has to come from the prepared
            // group and not from the progress of the reading.
            const int announced = N_FILE_CASES_EX(&kFile);
            seen.push_back({describeGroup(currentGroupValues()), readRest(id)});
            EXPECT_EQ(announced, static_cast<int>(seen.back().ids.size())) << c.fault;
        } while (NEXTBY_EX(&kFile));
        EXPECT_EQ(seen, c.groups) << c.fault;
        // Without BY variables this count is 1, for the single group made of the whole file.
        EXPECT_EQ(byGroupCount(), static_cast<int>(c.groups.size())) << c.fault;
    }
}

TEST_F(DataFileTest, GroupsAreAnnouncedOnlyWithBy) {
    ASSERT_TRUE(use("a.csv", "g,x\n2,1\n-1,2\n"));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    DISPBY_EX(&kFile);
    EXPECT_EQ(output(), "") << "no announcement without BY variables";
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    DISPBY_EX(&kFile);
    EXPECT_NE(output().find("G = -1"), std::string::npos) << output();
    EXPECT_EQ(currentByGroup(), 1);
    // The whole column of the current group is available without reading a case. The group G = -1
    // comes first although it is the second row of the file, so its x is 2.
    EXPECT_EQ(currentGroupColumn(2), (std::vector<double>{2}));
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    EXPECT_EQ(currentGroupColumn(2), (std::vector<double>{1}));
    EXPECT_EQ(NEXTBY_EX(&kFile), 0) << "only two groups";
}

TEST_F(DataFileTest, ReadingNeverPreparesTheGroupsAgain) {
    // Delivery is an index lookup into the lists GETBY_EX built; no read rebuilds or searches.
    std::string csv = "g,x\n";
    // 7919 and 50 have no common factor, so the remainders run through all 50 values before
    // repeating: 50 groups of 60 cases each, scattered over the file.
    for (int i = 0; i < 3000; ++i)
        csv += std::to_string((i * 7919) % 50) + "," + std::to_string(i) + "\n";
    ASSERT_TRUE(use("many.csv", csv));
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // The counter is read after GETBY_EX, so that preparation done up to that point is not charged
    // to the reading.
    const long prepared = groupPreparations();
    std::size_t cases = 0;
    int groups = 0;
    do {
        cases += readRest(2).size();
        ++groups;
    } while (NEXTBY_EX(&kFile));
    EXPECT_EQ(cases, 3000u);
    EXPECT_EQ(groups, 50);
    EXPECT_EQ(groupPreparations(), prepared);
    ASSERT_TRUE(setByVariables({"X"}));
    // No GETBY_EX has been called since the new list was set, so the lists must have been built by
    // setByVariables itself.
    EXPECT_EQ(groupPreparations(), prepared + 1) << "a new BY list prepares the lists once";
    EXPECT_EQ(byGroupCount(), 3000);
}

// ----- sample selection -----

class SampleTest : public DataFileTest {
protected:
    // The base setup must run first: it creates the folder and resets the kernel before the file
    // is written and opened. The ten cases carry their own number as id, and g is 0 for the even
    // ones and 1 for the odd.
    void SetUp() override {
        DataFileTest::SetUp();
        std::string csv = "id,g\n";
        for (int i = 1; i <= 10; ++i) csv += std::to_string(i) + "," + std::to_string(i % 2) + "\n";
        ASSERT_TRUE(use("ten.csv", csv));
    }
    void TearDown() override {
        int id = kFile;
        // The selection is global too, so it is cleared here, while its file is still open. The
        // call takes a pointer to a non-const int, hence the local copy of kFile.
        clear_sample(&id);
        DataFileTest::TearDown();
    }
    // Parses a SAMPLE clause; the ids selected, or nothing on failure.
    bool sample(const std::string& text) {
        // parse_sample takes its text from the command line and not from an argument, so the
        // clause is placed there first. A result of 0 means that it was refused.
        setCommandLine(text);
        int id = kFile;
        return parse_sample(&id) != 0;
    }
    std::vector<double> selected() {
        std::vector<double> all;
        for (const auto& group : readAllGroups(1))
            all.insert(all.end(), group.begin(), group.end());
        // With BY variables the cases arrive group by group; sorting makes the result depend only
        // on which cases were selected.
        std::sort(all.begin(), all.end());
        return all;
    }
};

TEST_F(SampleTest, CaseRangesInEverySpelling) {
    struct Case {
        const char* fault;
        const char* text;
        std::vector<double> ids;
    };
    // The bounds are case numbers and both are included, so 5-5 selects one case. A last bound
    // beyond the file is reduced to it: 8-100 selects 8 to 10 of the ten cases.
    const Case cases[] = {
        {"dash form", "2-4", {2, 3, 4}},
        {"TO form", "2 TO 4", {2, 3, 4}},
        {"lower-case to", "2 to 4", {2, 3, 4}},
        {"dash between blanks", "2 - 4", {2, 3, 4}},
        {"minus kept with the last bound", "2 -4", {2, 3, 4}},
        {"one-case range", "5-5", {5}},
        {"last bound not cut to the file", "8-100", {8, 9, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sample(c.text)) << c.fault << ": " << output();
        EXPECT_EQ(selected(), c.ids) << c.fault;
        EXPECT_EQ(N_FILE_CASES_EX(&kFile), static_cast<int>(c.ids.size())) << c.fault;
    }
}

TEST_F(SampleTest, RefusesBadClausesAndKeepsTheEarlierSelection) {
    struct Case {
        const char* fault;
        const char* text;
        int error;
    };
    // A range whose first case lies beyond the file is refused, unlike one that only ends beyond
    // it. The last row also shows that the short forms RA and SE are understood, since the error
    // reported is the one for the seed.
    const Case cases[] = {
        {"range from case 0 accepted", "0-3", kErrSampleRange},
        {"backward range accepted", "5-2", kErrSampleRange},
        {"range beyond the file accepted", "11-12", kErrSampleRange},
        {"nothing after SAMPLE accepted", "", kErrSampleSyntax},
        {"unknown word accepted", "FOO", kErrSampleSyntax},
        {"single number accepted", "3", kErrSampleSyntax},
        {"TO without a bound accepted", "3 TO", kErrSampleSyntax},
        {"RANDOM without a count accepted", "RANDOM", kErrSampleCount},
        {"RANDOM 0 accepted", "RANDOM 0", kErrSampleCount},
        {"negative RANDOM accepted", "RANDOM -2", kErrSampleCount},
        {"FRACTION 0 accepted", "FRACTION 0", kErrSampleFraction},
        {"FRACTION above 1 accepted", "FRACTION 1.5", kErrSampleFraction},
        {"SEED without a number accepted", "RANDOM 3 SEED", kErrSampleSeed},
        {"SEED with a word accepted", "RA 3 SE x", kErrSampleSeed},
    };
    ASSERT_TRUE(sample("2-4"));
    for (const Case& c : cases) {
        // The pending error would otherwise remain from the clause before, and a clause that set
        // none could pass on the old value.
        clearPendingError();
        EXPECT_FALSE(sample(c.text)) << c.fault;
        EXPECT_EQ(INQERR_EX(), c.error) << c.fault;
        // The refused clause must not touch the selection made before the loop, so the same three
        // cases are expected each time.
        EXPECT_EQ(selected(), (std::vector<double>{2, 3, 4})) << c.fault;
    }
    clearOutput();
    EXPECT_FALSE(sample("11-12"));
    EXPECT_EQ(output(),
              "Error: The SAMPLE case range must run from a first case of 1 or more to a later "
              "last case; the data file has 10 cases.\n");
}

TEST_F(SampleTest, LeavesTheRestOfTheLineUnread) {
    // The parser has to look at the word after the count or the range to see whether it belongs to
    // the clause. Where it does not, the word must be left for the command that called, as
    // PAIRWISE is; SEED 5, in contrast, is used up.
    const struct {
        const char* text;
        const char* rest;
    } cases[] = {
        {"RANDOM 2 PAIRWISE", "PAIRWISE"},
        {"RANDOM 2 SEED 5 PROB", "PROB"},
        {"FRACTION 0.5 / PROB", "/ PROB"},
        {"2-4 LISTWISE", "LISTWISE"},
        {"2 TO 4", ""},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sample(c.text)) << c.text;
        EXPECT_EQ(remainingCommandLine(), c.rest) << c.text;
    }
}

TEST_F(SampleTest, RandomSelectionIsExactAndReproducible) {
    ASSERT_TRUE(sample("RANDOM 4"));
    const std::vector<double> first = selected();
    EXPECT_EQ(first.size(), 4u);
    // selected() returns sorted ids, so a case drawn twice would stand next to itself and
    // comparing neighbours is enough.
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end()) << "a case twice";
    ASSERT_TRUE(sample("RANDOM 4"));
    EXPECT_EQ(selected(), first) << "the default seed must give the same cases";
    ASSERT_TRUE(sample("RANDOM 4 SEED 20250101"));
    EXPECT_EQ(selected(), first) << "the default seed is kDefaultSampleSeed";
    ASSERT_TRUE(sample("RANDOM 40"));
    EXPECT_EQ(selected().size(), 10u) << "k above the file size takes every case";
    ASSERT_TRUE(sample("FRACTION 1"));
    EXPECT_EQ(selected().size(), 10u);
}

TEST_F(SampleTest, SelectionAppliesToEveryGroupAndEndsWithClearSample) {
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_TRUE(sample("3-6"));
    // The range counts cases of the whole file and not of each group: 3 to 6 leaves 4 and 6 in the
    // group of even ids and 3 and 5 in the other.
    EXPECT_EQ(readAllGroups(1), (std::vector<std::vector<double>>{{4, 6}, {3, 5}}));
    int id = kFile;
    clear_sample(&id);
    // The BY list is untouched by clear_sample: both groups come back with all their cases.
    EXPECT_EQ(readAllGroups(1),
              (std::vector<std::vector<double>>{{2, 4, 6, 8, 10}, {1, 3, 5, 7, 9}}));
}

TEST(SampleAlgorithms, TheEngineSequenceIsTheStandardOne) {
    // The C++ standard fixes the 10000th output of a default-seeded mt19937_64; the selections
    // rely on it being the same everywhere.
    std::mt19937_64 engine;
    // Skipping 9999 outputs makes the next call the 10000th.
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ull);
    EXPECT_EQ(uniformFromBits(0), 0.0);
    // The top of the range is the delicate end: converted directly to double, the largest 64-bit
    // number rounds up to 2 to the power 64, and dividing by that power would give exactly 1. The
    // top bit alone stands for one half.
    EXPECT_LT(uniformFromBits(~0ull), 1.0);
    EXPECT_EQ(uniformFromBits(1ull << 63), 0.5);
}

TEST(SampleAlgorithms, RandomCasesAreUniformAndExact) {
    // Over many seeds each of 20 cases must be drawn in about k/N of the draws: a biased
    // algorithm (the first k, or the last) fails by thousands.
    constexpr std::size_t N = 20, k = 5, draws = 4000;
    std::vector<int> count(N, 0);
    for (std::uint64_t seed = 0; seed < draws; ++seed) {
        // The cases returned are positions counted from 0, in ascending order, so they can index
        // count directly. The seeds are the fixed numbers 0 to 3999, which makes the test give the
        // same result on each run.
        const auto cases = selectRandomCases(N, k, seed);
        ASSERT_EQ(cases.size(), k);
        ASSERT_TRUE(std::is_sorted(cases.begin(), cases.end()));
        ASSERT_EQ(std::adjacent_find(cases.begin(), cases.end()), cases.end());
        for (auto c : cases) ++count[c];
    }
    // Binomial(draws, k/N): mean 1000, standard deviation sqrt(4000 * 0.25 * 0.75) = 27.4.
    for (std::size_t c = 0; c < N; ++c) EXPECT_NEAR(count[c], 1000, 5 * 27.4) << "case " << c;
    // Different seeds must lead to different selections; a generator that ignored its seed would
    // pass the checks on size and order above.
    EXPECT_NE(selectRandomCases(1000, 100, 1), selectRandomCases(1000, 100, 2));
}

TEST(SampleAlgorithms, FractionSelectsEachCaseWithItsProbability) {
    constexpr std::size_t N = 100000;
    const auto cases = selectCaseFraction(N, 0.3, 7);
    // Binomial(N, 0.3): standard deviation sqrt(N * 0.3 * 0.7) = 144.9.
    EXPECT_NEAR(static_cast<double>(cases.size()), 30000.0, 5 * 144.9);
    // Counting the first half separately catches a selection of the right size that favours one
    // end of the file.
    std::size_t firstHalf = 0;
    for (auto c : cases) firstHalf += c < N / 2;
    // The half has 50000 cases, so 15000 are expected with a standard deviation of sqrt(50000 *
    // 0.3 * 0.7), about 102.5.
    EXPECT_NEAR(static_cast<double>(firstHalf), 15000.0, 5 * 102.5);
    EXPECT_EQ(selectCaseFraction(N, 0.3, 7), cases);
}

// ----- file state -----

TEST_F(DataFileTest, SnapshotRestoresTheCursorOfItsOwnFileOnly) {
    // Group 1 holds the ids 1 and 3, group 2 the ids 2, 4 and 5. The cursor saved below stands
    // after id 2, so a correct restore leaves 4 and 5 to be read.
    ASSERT_TRUE(use("st.csv", "g,id\n1,1\n2,2\n1,3\n2,4\n2,5\n"));
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    EXPECT_EQ(readRest(2).size(), 3u);  // exhaust group 2 ...
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);  // ... and stand after its first case
    unsigned char snapshot[kFileStateSnapshotBytes];
    INQSTATE_EX(&kFile, snapshot);

    struct Case {
        const char* fault;
        void (*disturb)(unsigned char*);
        std::vector<double> restOfGroup;
    };
    // An intact snapshot moves the cursor past the first case. With one bit changed the snapshot
    // must be ignored as a whole, so the cursor stays at the start of the group and 2 is read
    // again.
    const Case cases[] = {
        {"cursor not restored", [](unsigned char*) {}, {4, 5}},
        {"corrupted snapshot applied", [](unsigned char* s) { s[14] ^= 0x40; }, {2, 4, 5}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(GETBY_EX(&kFile), 1);
        ASSERT_EQ(NEXTBY_EX(&kFile), 1);  // group 2, from its start
        unsigned char copy[kFileStateSnapshotBytes];
        // The bit is flipped in a copy, since the original snapshot is used again after the loop.
        std::memcpy(copy, snapshot, sizeof copy);
        c.disturb(copy);
        SETSTATE_EX(&kFile, copy);
        EXPECT_EQ(currentByGroup(), 2) << c.fault;
        EXPECT_EQ(readRest(2), c.restOfGroup) << c.fault;
    }

    // The same file opened again is another file: the old snapshot must not move its cursor.
    ASSERT_TRUE(useDataFile(dataFilePath()));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(RORVC_EX(text_, row_, &kFile), 1);
    SETSTATE_EX(&kFile, snapshot);
    // The cursor stands after the first case and stays there. The remaining cases come in file
    // order as one group, because opening the file again also dropped the BY list.
    EXPECT_EQ(readRest(2), (std::vector<double>{2, 3, 4, 5}));
}

TEST_F(DataFileTest, SnapshotAfterTheGroupsChangedRewindsToTheFirstGroup) {
    ASSERT_TRUE(use("st.csv", "g,id\n1,1\n2,2\n1,3\n"));
    ASSERT_TRUE(setByVariables({"G"}));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    unsigned char snapshot[kFileStateSnapshotBytes];
    INQSTATE_EX(&kFile, snapshot);
    // The selection drops id 1 and leaves id 3 in group 1 and id 2 in group 2. There are still two
    // groups, so the number of groups alone would not reveal that the snapshot no longer fits.
    setCommandLine("2-3");
    int id = kFile;
    ASSERT_EQ(parse_sample(&id), 1);
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // Standing in group 2 before the restore makes the rewind visible; from group 1 a restore that
    // did nothing would look the same.
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    SETSTATE_EX(&kFile, snapshot);
    EXPECT_EQ(currentByGroup(), 1);
    EXPECT_EQ(readRest(2), (std::vector<double>{3}));
    // This fixture's teardown does not clear the selection, so the test does it itself.
    clear_sample(&id);
}

// ----- small entry points -----

TEST_F(DataFileTest, NamesTypesAndLabelChecks) {
    // The setup closed any open file, so these calls see the kernel without one: GETBY_EX returns
    // 0 and names the reason in the pending error.
    EXPECT_EQ(INQKS_EX(), -1);
    EXPECT_EQ(GETBY_EX(&kFile), 0);
    EXPECT_EQ(INQERR_EX(), kCommonErrNoDataFile);
    ASSERT_TRUE(use("n.csv", "height,label_long_1\n1,a\n"));
    EXPECT_EQ(INQKS_EX(), 1);
    const int one = 1, two = 2, three = 3, width = 12;
    // The type is 1 for a numeric variable, 2 for a string and 0 for a number beyond the last
    // variable.
    EXPECT_EQ(VARTYPE_EX(&one, &kFile), 1);
    EXPECT_EQ(VARTYPE_EX(&two, &kFile), 2);
    EXPECT_EQ(VARTYPE_EX(&three, &kFile), 0);
    char name[16];
    std::memset(name, '#', sizeof name);
    INQVARNAME_EX(&one, name, &width, &one, &kFile);
    EXPECT_EQ(std::string(name, 13), "HEIGHT      #") << "blank padded to the width, no more";
    NULLTERM_EX(name, &width);
    EXPECT_STREQ(name, "HEIGHT");
    INQVARNAME_EX(&two, name, &width, &one, &kFile);
    NULLTERM_EX(name, &width);
    // The name has exactly 12 characters, so the terminator goes into the byte after the width; a
    // buffer passed to NULLTERM_EX needs room for width + 1 characters.
    EXPECT_STREQ(name, "LABEL_LONG_1") << "a name filling the width is terminated after it";
    std::memset(name, '#', sizeof name);
    // Unlike INQVARNAME_EX, this call returns the length of the name and neither pads nor
    // terminates it: the byte after HEIGHT still holds the filler.
    EXPECT_EQ(CVARNAME(&one, name, &width, &one, &kFile), 6);
    EXPECT_EQ(std::string(name, 7), "HEIGHT#");

    // The answer is 1 only with a first argument of 1 and a file that has no more variables than
    // the maximum. The limit itself is allowed: 256 of 256 passes and 257 does not.
    const struct {
        int host5, fileVariables, maxVariables, expected;
    } labels[] = {{1, 2, 256, 1}, {1, 256, 256, 1}, {1, 257, 256, 0}, {2, 2, 256, 0}};
    for (const auto& c : labels) {
        const int zero = 0;
        EXPECT_EQ(
            GETLABC_EX(&c.host5, &zero, &zero, &zero, &c.fileVariables, &c.maxVariables, &kFile),
            c.expected);
    }
}

}  // namespace
}  // namespace orv::kernel
