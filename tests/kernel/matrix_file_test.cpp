// The matrix file of SAVE: the checks of the target, the CSV it writes (matrix and case rows,
// by-groups), reading it back as a data file, and the guarantee that a failed save leaves an
// earlier file at the target untouched and no temporary file behind.
#include "kernel/matrix_file/matrix_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

namespace fs = std::filesystem;
// The kernel's entry points take their arguments by address, so the file and unit numbers are
// named objects that can be pointed at.
constexpr int kFile = 1;
constexpr int kUnit = 1;
// The missing value in short form, so that the triangles below stay readable. In a saved row it
// becomes an empty field: {0.1, 1, M} ends in "0.1,1,".
constexpr double M = kMissingCode;

// Lays the names end to end, each padded with blanks to kNameWidth, with no separator or
// terminator. A name must not be longer than kNameWidth: the subtraction is unsigned and would
// wrap to a huge count of blanks.
std::string nameSlots(const std::vector<std::string>& names) {
    std::string buffer;
    for (const std::string& name : names)
        buffer += name + std::string(kNameWidth - name.size(), ' ');
    return buffer;
}

// Reads in binary mode, so that line ends and stray bytes are compared exactly as written. A file
// that cannot be opened gives an empty string, just like an empty file.
std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a folder of its own and captured output, and wraps the entry points so that
// their status comes back as a return value. The members are public because the lambdas in
// MisusedCallsAreRefused reach them through a plain MatrixFileTest reference, which protected
// access would not allow.
class MatrixFileTest : public testing::Test {
public:
    // Settings, output stream, open data file, pending SAVE and pending error belong to the
    // process and not to the fixture, so whatever an earlier test left in them is cleared first.
    void SetUp() override {
        settings() = Settings{};
        settings().terminal = 0;
        setOutputStream(&out_);
        closeDataFile();
        cancelSave();
        clearPendingError();
        // The process number keeps test processes that run at the same time out of each other's
        // folders.
        folder_ = fs::temp_directory_path() / ("orv-matrix-test-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The SAVE and the data file are ended while the folder still exists, because both may
        // refer to files in it.
        cancelSave();
        closeDataFile();
        // The kernel holds a pointer to out_, which dies with the fixture, so it has to be
        // detached here.
        setOutputStream(nullptr);
        // The overloads with an error code do not throw, so a failed clean-up cannot hide the
        // result of the test.
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    // The stream is a temporary that is destroyed at the end of its statement, so the text is
    // flushed and closed before the path is returned. An existing file of that name is replaced.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    std::string output() const { return out_.str(); }
    void clearOutput() { out_.str(""); }
    // Names of the folder's entries: a temporary file left behind shows up here.
    std::set<std::string> entries() const {
        // A sorted set makes the comparison independent of the order in which the directory lists
        // its entries.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Starts the matrix file with n variables of the given matrix type. The number of by-groups is
    // asked for at the moment of the call, so BY variables have to be set beforehand. n is passed
    // apart from the names so that a test can ask for 0 variables.
    int header(int n, int type, const std::vector<std::string>& names) {
        const std::string slots = nameSlots(names);
        const int groups = INQNRT_EX(&kUnit);
        // Starts at -1, so a call that returns without setting its status counts as a failure.
        int status = -1;
        SAVEHEADER_EX(&kUnit, &n, &type, &groups, slots.data(), &status);
        return status;
    }
    // Writes one row. No length travels with the pointer, so once a header is written the vector
    // must hold as many values as it has variables; for a triangle the places right of the
    // diagonal are filled with M.
    int row(const std::vector<double>& values) {
        int status = -1;
        WORV_EX(nullptr, values.data(), &kUnit, &status);
        return status;
    }
    int close() {
        int status = -1;
        SCLOSE_EX(&kUnit, &status);
        return status;
    }

    std::ostringstream out_;
    fs::path folder_;
};

// ----- the target -----

TEST_F(MatrixFileTest, RefusesTargetsThatCannotBeWrittenSafely) {
    const std::string data = write("data.csv", "a,b\n1,2\n");
    ASSERT_TRUE(useDataFile(data));
    fs::create_directories(folder_ / "sub");
    fs::create_symlink(data, folder_ / "link.csv");
    struct Case {
        // Names the defect that a failing case would reveal, not the behaviour expected.
        const char* fault;
        std::string target;
        std::string message;
    };
    // Each message repeats the target as it was typed, even where the check had to resolve it:
    // "sub/../data.csv" and the link are recognised as data.csv but reported under their own
    // spelling.
    const Case cases[] = {
        {"empty name accepted", "", "Error: SAVE needs a file name.\n"},
        {"missing folder accepted", path("none/m.csv"),
         "Error: Cannot save to " + path("none/m.csv") + ": its folder does not exist.\n"},
        {"folder accepted as the file", path("sub"),
         "Error: Cannot save to " + path("sub") + ": it is a folder.\n"},
        {"open data file accepted", data,
         "Error: Cannot save to " + data + ": it is the open data file.\n"},
        {"data file under another spelling accepted", path("sub/../data.csv"),
         "Error: Cannot save to " + path("sub/../data.csv") + ": it is the open data file.\n"},
        {"data file through a link accepted", path("link.csv"),
         "Error: Cannot save to " + path("link.csv") + ": it is the open data file.\n"},
    };
    for (const Case& c : cases) {
        clearOutput();
        EXPECT_FALSE(requestSave(c.target, false)) << c.fault;
        EXPECT_EQ(output(), c.message) << c.fault;
        // -1 means that no SAVE is pending: a refused request must not leave one behind for the
        // next command.
        EXPECT_EQ(INQKZ_EX(), -1) << c.fault;
    }
}

TEST_F(MatrixFileTest, RefusesAFolderThatIsNotWritable) {
    // Permission bits do not stop a privileged user; then a folder of a pseudo file system
    // that refuses new files serves.
    std::string folder = path("locked");
    if (::geteuid() != 0) {
        fs::create_directories(folder);
        // Read and execute let the folder be entered and listed but not written to, so the refusal
        // can only come from the missing write permission.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
        folder = "/sys";
        std::string probe = folder + "/.probe.XXXXXX";
        // Really tries to create a file, since permission bits say little for a privileged user.
        // If that works, the probe is removed again and the test is skipped. mkstemp writes the
        // chosen name into the buffer, which is why probe is not const.
        const int fd = ::mkstemp(probe.data());
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            GTEST_SKIP() << "no unwritable folder available";
        }
    }
    const std::string target = folder + "/m.csv";
    EXPECT_FALSE(requestSave(target, false));
    EXPECT_EQ(output(), "Error: Cannot save to " + target + ": its folder is not writable.\n");
    EXPECT_EQ(INQKZ_EX(), -1);
}

TEST_F(MatrixFileTest, PendingSaveIsReportedAndEnded) {
    ASSERT_TRUE(useDataFile(write("d.csv", "g,x\n1,1\n2,2\n2,3\n")));
    EXPECT_EQ(INQKZ_EX(), -1);
    EXPECT_EQ(INQSAV_EX(), 0);
    ASSERT_TRUE(requestSave(path("m.csv"), false));
    EXPECT_EQ(INQKZ_EX(), 1);
    EXPECT_EQ(INQSAV_EX(), 0);
    EXPECT_EQ(INQNRT_EX(&kUnit), 1) << "one by-group without BY";
    ASSERT_TRUE(setByVariables({"G"}));
    // Three cases but two distinct values of G (1, 2, 2), hence two by-groups.
    EXPECT_EQ(INQNRT_EX(&kUnit), 2);
    const int none = -1, zero = 0;
    // A SAVE can be ended in two ways: -1 through SETKZ_EX, as here, or 0 through SETSAV_EX, as
    // below. Both must bring the two inquiries back to their idle values of -1 and 0.
    SETKZ_EX(&none);
    EXPECT_EQ(INQKZ_EX(), -1);
    ASSERT_TRUE(requestSave(path("m.csv"), true));
    // The second argument of requestSave asks for case rows; the inquiry then gives 99, where a
    // matrix request left it at 0.
    EXPECT_EQ(INQSAV_EX(), 99);
    SETSAV_EX(&zero);
    EXPECT_EQ(INQKZ_EX(), -1);
    EXPECT_EQ(INQSAV_EX(), 0);
    EXPECT_FALSE(savePending());
}

// ----- the file written -----

TEST_F(MatrixFileTest, WritesEachMatrixTypeWithItsRowWord) {
    // The type number handed to the header selects the word in ROWTYPE_. Type 1 is not listed
    // because it goes with case rows, which have no ROWTYPE_ column.
    const struct {
        int type;
        const char* word;
    } cases[] = {{2, "SSCP"}, {3, "COV"}, {4, "CORR"}, {5, "DISS"}, {6, "SIM"}};
    for (const auto& c : cases) {
        const std::string target = path("m.csv");
        ASSERT_TRUE(requestSave(target, false));
        ASSERT_EQ(header(3, c.type, {"A", "B", "C"}), 0);
        EXPECT_FALSE(fs::exists(target)) << "nothing may appear at the target before the close";
        // The rows form a lower triangle, and the M entries must come out as empty fields, so the
        // first row ends in "1,,".
        ASSERT_EQ(row({1, M, M}), 0);
        ASSERT_EQ(row({0.1, 1, M}), 0);
        ASSERT_EQ(row({1.0 / 3.0, -0.25, 1}), 0);
        ASSERT_EQ(close(), 0);
        const std::string w = c.word;
        // 1/3 in its shortest exact form, as Python's repr(1/3) prints it.
        EXPECT_EQ(contentOf(target), "ROWTYPE_,VARNAME_,A,B,C\n" + w + ",A,1,,\n" + w +
                                         ",B,0.1,1,\n" + w + ",C,0.3333333333333333,-0.25,1\n")
            << "type " << c.type;
        EXPECT_EQ(entries(), (std::set<std::string>{"m.csv"}));
        // Without this removal the file of one type would still be there when the next type checks
        // that nothing exists before the close.
        fs::remove(target);
        cancelSave();
    }
}

TEST_F(MatrixFileTest, ByGroupsComeFirstAndRowNamesRestartInEachGroup) {
    // The quoted "a,b" checks that a value holding a comma is quoted again on output, and "."
    // gives a by-group whose G is missing. The groups come in the order 1, 2, missing, not in the
    // order of the data.
    ASSERT_TRUE(useDataFile(write("d.csv", "g,s,x\n2,\"a,b\",1\n1,\"a,b\",2\n.,c,3\n")));
    ASSERT_TRUE(setByVariables({"G", "S"}));
    const std::string target = path("m.csv");
    ASSERT_TRUE(requestSave(target, false));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(header(2, 3, {"X", "Y"}), 0);
    // GETBY_EX has already moved to the first group, so the rows are written before NEXTBY_EX is
    // asked for another. Order 2 allows two rows in each group, so the row count must start again:
    // three groups give six rows.
    do {
        ASSERT_EQ(row({4, M}), 0);
        ASSERT_EQ(row({-1, 5}), 0);
    } while (NEXTBY_EX(&kFile));
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(contentOf(target),
              "G,S,ROWTYPE_,VARNAME_,X,Y\n"
              "1,\"a,b\",COV,X,4,\n"
              "1,\"a,b\",COV,Y,-1,5\n"
              "2,\"a,b\",COV,X,4,\n"
              "2,\"a,b\",COV,Y,-1,5\n"
              ",c,COV,X,4,\n"
              ",c,COV,Y,-1,5\n");
}

TEST_F(MatrixFileTest, DataModeWritesOneCasePerRow) {
    ASSERT_TRUE(useDataFile(write("d.csv", "g,x\n1,1\n2,2\n")));
    ASSERT_TRUE(setByVariables({"G"}));
    const std::string target = path("cases.csv");
    ASSERT_TRUE(requestSave(target, true));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(header(2, 1, {"X", "Z"}), 0);
    // The header names 2 variables, but three cases are written (0.5, 1.5, 2.5). The limit of one
    // row per variable holds for matrices and must not apply here.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(row({k + 0.5, M}), 0);  // no limit of n rows
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(contentOf(target), "G,X,Z\n1,0.5,\n1,1.5,\n1,2.5,\n");
}

TEST_F(MatrixFileTest, RepeatedNamesAreMadeUniqueSoTheFileReadsBack) {
    // The default variable list includes a numeric BY variable.
    ASSERT_TRUE(useDataFile(write("d.csv", "g,x\n1,1\n")));
    ASSERT_TRUE(setByVariables({"G"}));
    const std::string target = path("m.csv");
    ASSERT_TRUE(requestSave(target, false));
    // The fixed columns G, ROWTYPE_ and VARNAME_ come first and keep their names, so the clashing
    // variables give way: G becomes G_2 and ROWTYPE_ becomes ROWTYPE__2. The entry in VARNAME_
    // must use the new name too, or the row would not match its column.
    ASSERT_EQ(header(3, 4, {"G", "X", "ROWTYPE_"}), 0);
    ASSERT_EQ(row({1, M, M}), 0);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(contentOf(target), "G,ROWTYPE_,VARNAME_,G_2,X,ROWTYPE__2\n1,CORR,G_2,1,,\n");
    EXPECT_TRUE(useDataFile(target)) << output();
}

TEST_F(MatrixFileTest, SavedMatrixReadsBackExactly) {
    ASSERT_TRUE(useDataFile(write("d.csv", "g,x\n7,1\n")));
    ASSERT_TRUE(setByVariables({"G"}));
    const std::string target = path("m.csv");
    ASSERT_TRUE(requestSave(target, false));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // Values that lose something if too few digits are written: 1/3 has no finite decimal form,
    // 5e-324 is the smallest subnormal double, and 123456789.125 needs twelve digits. The M
    // entries must read back as the missing code.
    const std::vector<std::vector<double>> rows = {
        {0.1, M, M}, {1.0 / 3.0, 1e-300, M}, {-2.5e17, 5e-324, 123456789.125}};
    ASSERT_EQ(header(3, 2, {"A", "B", "C"}), 0);
    for (const auto& r : rows) ASSERT_EQ(row(r), 0);
    ASSERT_EQ(close(), 0);

    ASSERT_TRUE(useDataFile(target)) << output();
    ASSERT_EQ(INQFNV_EX(&kFile), 6);
    // Six variables: G, ROWTYPE_, VARNAME_, A, B, C. Type 2 marks the two text columns and 1 the
    // numeric ones; variables are numbered from 1, hence types[v - 1].
    const int types[] = {1, 2, 2, 1, 1, 1};
    for (int v = 1; v <= 6; ++v)
        EXPECT_EQ(VARTYPE_EX(&v, &kFile), types[v - 1]) << "variable " << v;
    EXPECT_EQ(variableName(2), "ROWTYPE_");
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    // Both buffers have a place for every variable of the file, text or numeric. ROWTYPE_ is
    // variable 2 and so starts at kNameWidth in the text, while A, variable 4, is values[3].
    char text[kMaxVariables * kNameWidth];
    double values[kMaxVariables];
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RORVC_EX(text, values, &kFile), 1);
        ASSERT_EQ(INQEOF_EX(&kFile), 0);
        EXPECT_EQ(values[0], 7.0);
        EXPECT_EQ(std::string(text + kNameWidth, 12), "SSCP        ");
        EXPECT_EQ(std::string(text + 2 * kNameWidth, 12),
                  std::string(names[i]) + std::string(11, ' '));
        // Plain equality instead of a tolerance: the file must give back the very same doubles.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(values[3 + j], rows[i][j]) << "row " << i << " column " << j;
    }
}

// ----- failures -----

// Caps the size of files this process may write, so that a write fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write that passes the limit
        // return an error, which the code under test can then report.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        // A copy of the saved limits with just the soft limit lowered. The hard limit stays as it
        // was, so an unprivileged process can raise the soft one again.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal handling is put back, so no write can meet the cap
    // while the default action would end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(MatrixFileTest, FailedSaveLeavesTheEarlierFileAndNoTemporaryFile) {
    const std::string target = write("m.csv", "EARLIER\n");
    // 0.3333333333333333 takes 18 characters and a comma, so 200 of them make 3,800 bytes.
    const std::vector<double> wide(200, 1.0 / 3.0);  // about 3.8 KB per row
    const std::string cannotWrite = "Error: Cannot write the matrix file " + target +
                                    " (File too large: the file-size limit of this process (ulimit "
                                    "-f) was reached); the earlier file there, if any, is "
                                    "unchanged.\n";
    struct Case {
        const char* fault;
        rlim_t limit;
        int rows;       // rows written before the close
        bool rowFails;  // the failure shows at a row (else at the close)
    };
    // Rows of 3,800 bytes pass 64 KiB at about the 18th, so 600 rows are far more than enough to
    // fail while writing. In the second case the limit is just 16 bytes, but two rows make so
    // little text that it is still buffered until the close, which is where the failure has to
    // show.
    const Case cases[] = {
        {"failure at a row replaced the earlier file", 64 * 1024, 600, true},
        {"failure at the close replaced the earlier file", 16, 2, false},
    };
    for (const Case& c : cases) {
        clearOutput();
        ASSERT_TRUE(requestSave(target, true));
        int status = 0;
        {
            // The cap covers the writing alone: the scope ends before the files are inspected and
            // messages compared.
            FileSizeLimit limit(c.limit);
            ASSERT_EQ(header(200, 1, std::vector<std::string>(200, "V")), 0);
            bool rowFailed = false;
            // Once a row has failed, the short circuit skips the remaining calls, so the message
            // is produced by one failing row.
            for (int k = 0; k < c.rows; ++k) rowFailed = rowFailed || row(wide) != 0;
            EXPECT_EQ(rowFailed, c.rowFails) << c.fault;
            status = close();
        }
        EXPECT_NE(status, 0) << c.fault;
        EXPECT_EQ(contentOf(target), "EARLIER\n") << c.fault;
        EXPECT_EQ(entries(), (std::set<std::string>{"m.csv"})) << c.fault;
        if (c.rowFails) {
            EXPECT_EQ(output(), cannotWrite) << c.fault;
        }
        // The command's report of the failure: said once, when it happened or else here.
        clearOutput();
        IOERR_EX();
        // A failure at a row was already reported there, so nothing may follow; a failure at the
        // close is reported here for the first time.
        EXPECT_EQ(output(), c.rowFails ? std::string() : cannotWrite) << c.fault;
        EXPECT_TRUE(savePending()) << "a failed close leaves the SAVE pending";
        cancelSave();
    }
}

TEST_F(MatrixFileTest, RepeatedHeaderNamesGetNumberedSuffixes) {
    // The 200 names "V" of the failure test above really are distinct in the file.
    ASSERT_TRUE(requestSave(path("v.csv"), true));
    ASSERT_EQ(header(3, 1, {"V", "V", "V"}), 0);
    ASSERT_EQ(row({1, 2, 3}), 0);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(contentOf(path("v.csv")), "V,V_2,V_3\n1,2,3\n");
}

TEST_F(MatrixFileTest, AbandonedSaveRemovesItsTemporaryFile) {
    const std::string target = write("m.csv", "EARLIER\n");
    ASSERT_TRUE(requestSave(target, false));
    ASSERT_EQ(header(1, 4, {"A"}), 0);
    ASSERT_EQ(row({1}), 0);
    EXPECT_EQ(entries().size(), 2u) << "the rows go to a temporary file beside the target";
    // A halted command never closes; the next one writes its header afresh.
    ASSERT_EQ(header(1, 4, {"B"}), 0);
    EXPECT_EQ(entries().size(), 2u) << "the first temporary file must be gone";
    const int none = -1;
    SETKZ_EX(&none);
    EXPECT_EQ(contentOf(target), "EARLIER\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"m.csv"}));
}

// An embedding whose call may still fail after the command (Python: a signal handler that
// raised) holds the commit: the closed file waits under its temporary name, through the end of
// the SAVE the module makes (SETKZ), until it is released into place or removed.
TEST_F(MatrixFileTest, AHeldFileTakesTheTargetsPlaceOnlyWhenReleased) {
    struct Case {
        const char* what;
        bool commit;
        const char* content;  // of the target afterwards
    };
    const Case cases[] = {{"released", true, "ROWTYPE_,VARNAME_,A\nCOV,A,1\n"},
                          {"dropped", false, "EARLIER\n"}};
    for (const Case& c : cases) {
        // Written anew for each case, because the released case has replaced it.
        const std::string target = write("m.csv", "EARLIER\n");
        ASSERT_TRUE(requestSave(target, false));
        // The hold has to be on when the file is closed. Switching it off afterwards does not
        // release the file that is already waiting; releaseHeldSave alone decides that.
        holdSaveCommit(true);
        ASSERT_EQ(header(1, 3, {"A"}), 0);
        ASSERT_EQ(row({1}), 0);
        EXPECT_EQ(close(), 0) << c.what << ": a held close succeeds";
        holdSaveCommit(false);
        const int none = -1;
        SETKZ_EX(&none);  // the module ends the SAVE as after any successful close
        EXPECT_TRUE(heldSaveWaiting()) << c.what;
        EXPECT_EQ(contentOf(target), "EARLIER\n") << c.what << ": nothing in place yet";
        EXPECT_EQ(entries().size(), 2u) << c.what << ": the complete file waits beside it";
        // Dropping the file counts as success as well, so the result is true for either choice.
        EXPECT_TRUE(releaseHeldSave(c.commit)) << c.what;
        EXPECT_FALSE(heldSaveWaiting()) << c.what;
        EXPECT_EQ(contentOf(target), c.content) << c.what;
        EXPECT_EQ(entries(), (std::set<std::string>{"m.csv"})) << c.what;
    }
}

TEST_F(MatrixFileTest, RenameFailureRemovesTheTemporaryFile) {
    const std::string target = path("m.csv");
    ASSERT_TRUE(requestSave(target, false));
    ASSERT_EQ(header(1, 4, {"A"}), 0);
    ASSERT_EQ(row({1}), 0);
    // A file cannot be renamed onto a folder, so the rows are written without trouble and the last
    // step of the close fails.
    fs::create_directories(fs::path(target) / "inside");  // the target became a folder
    EXPECT_NE(close(), 0);
    // The one entry left is the folder that now has the name m.csv.
    EXPECT_EQ(entries(), (std::set<std::string>{"m.csv"}));
    EXPECT_TRUE(fs::is_directory(target));
    IOERR_EX();
    EXPECT_EQ(output(), "Error: Cannot write the matrix file " + target +
                            " (Is a directory); the earlier file there, if any, is unchanged.\n");
}

TEST_F(MatrixFileTest, FolderRemovedAfterTheRequestIsReported) {
    fs::create_directories(folder_ / "gone");
    const std::string target = path("gone/m.csv");
    ASSERT_TRUE(requestSave(target, false));
    // fs::remove deletes a folder only if it is empty, so this also shows that the request alone
    // put no file there. The header must therefore check the folder again.
    fs::remove(folder_ / "gone");
    EXPECT_NE(header(1, 4, {"A"}), 0);
    const std::string message = "Error: Cannot save to " + target +
                                ": its folder does not exist.\n";
    EXPECT_EQ(output(), message);
    EXPECT_NE(close(), 0) << "nothing was opened";
    clearOutput();
    IOERR_EX();
    EXPECT_EQ(output(), "") << "the header's error, said when it happened, was said again";
}

TEST_F(MatrixFileTest, MisusedCallsAreRefused) {
    struct Case {
        const char* fault;
        // A plain function pointer: the lambdas capture nothing and get the fixture as their
        // argument. Each returns the status of the call that must be refused, and the steps
        // leading up to it are checked inside.
        int (*call)(MatrixFileTest&);
        std::string message;
    };
    ASSERT_TRUE(useDataFile(write("d.csv", "a\n1\n")));
    const std::string data = dataFilePath();
    const Case cases[] = {
        {"row without a header accepted",
         [](MatrixFileTest& t) {
             EXPECT_TRUE(requestSave(t.path("m.csv"), false));
             return t.row({1});
         },
         "Error: The matrix file is not open.\n"},
        {"row beyond the order of the matrix accepted",
         [](MatrixFileTest& t) {
             EXPECT_TRUE(requestSave(t.path("m.csv"), false));
             EXPECT_EQ(t.header(1, 4, {"A"}), 0);
             EXPECT_EQ(t.row({1}), 0);
             return t.row({1});
         },
         "Error: A matrix of 1 variable has 1 row in each by-group; no more can be written.\n"},
        {"header without a pending SAVE accepted",
         [](MatrixFileTest& t) { return t.header(1, 4, {"A"}); }, "Error: No SAVE is pending.\n"},
        {"zero variables accepted",
         [](MatrixFileTest& t) {
             EXPECT_TRUE(requestSave(t.path("m.csv"), false));
             return t.header(0, 4, {});
         },
         "Error: A matrix file holds 1 to 4,096 variables, not 0.\n"},
        {"invalid name accepted",
         [](MatrixFileTest& t) {
             EXPECT_TRUE(requestSave(t.path("m.csv"), false));
             return t.header(1, 4, {"A B"});
         },
         "Error: A B cannot be a variable name in the matrix file.\n"},
    };
    for (const Case& c : cases) {
        // Ends the request left by the case before. The case without a pending SAVE depends on it.
        cancelSave();
        clearOutput();
        EXPECT_NE(c.call(*this), 0) << c.fault;
        EXPECT_EQ(output(), c.message) << c.fault;
    }
    // The data file opened at the target after the request.
    cancelSave();
    clearOutput();
    ASSERT_TRUE(requestSave(path("later.csv"), false));
    // The target was acceptable when requested and became the open data file afterwards, so the
    // header must repeat the check instead of relying on the earlier answer.
    ASSERT_TRUE(useDataFile(write("later.csv", "a\n1\n")));
    EXPECT_NE(header(1, 4, {"A"}), 0);
    EXPECT_EQ(output(),
              "Error: Cannot save to " + path("later.csv") + ": it is the open data file.\n");
    EXPECT_EQ(contentOf(path("later.csv")), "a\n1\n");
}

TEST_F(MatrixFileTest, NewFileTakesTheUsualPermissions) {
    // Fixes the mask so that the result does not depend on the caller's: 0666 without the bits of
    // 022 is 0644.
    const mode_t mask = ::umask(022);
    const std::string target = path("m.csv");
    ASSERT_TRUE(requestSave(target, false));
    ASSERT_EQ(header(1, 4, {"A"}), 0);
    ASSERT_EQ(row({1}), 0);
    ASSERT_EQ(close(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "not the 0600 of a temporary file";
    ::umask(mask);
}

}  // namespace
}  // namespace orv::kernel
