// What a SAVE may replace, and when: a target that exists and is not a regular file one may
// write is refused before anything is written, a symbolic link is written through, a replaced
// file keeps its owner and group, and a command that gives no result leaves the earlier file
// alone and the SAVE pending.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/core/settings.h"
#include "kernel/data/data_messages.h"
#include "kernel/matrix_file/matrix_file.h"
#include "module/module_messages.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/module_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::test;
using orv::test::linesOf;
using orv::test::ModuleHarness;

const std::string kEarlier = "ROWTYPE_,VARNAME_,X,Y\nCORR,X,1,\nCORR,Y,0.25,1\n";
constexpr int kNothingSaved = orv::kernel::kWarnSaveNothingWritten;
const std::string kSaved = orv::test::savedMessagePrefix();

void makeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

bool isFifo(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

class SaveTargets : public testing::Test {
protected:
    void SetUp() override { h_.use("data.csv", kGoodCsv); }
    void TearDown() override {
        orv::kernel::cancelSave();
        orv::kernel::settings().graphics = false;
        orv::kernel::settings().graphicsPath.clear();
    }
    std::string refusal(int number, const std::string& path, const std::string& why) {
        return numberedPrefix("error", kCommon, number, "Cannot save to " + path + ": " + why);
    }
    ModuleHarness h_;
};

// Every target that exists and is not a regular file the user may write is refused when SAVE is
// given, and nothing is written there or beside it.
TEST_F(SaveTargets, RefusesWhatItMustNotReplace) {
    struct Case {
        const char* fault;
        std::function<std::string(SaveTargets&)> make;  // returns the path given to SAVE
        int number;
        const char* why;
        std::function<bool(const std::string&)> intact;
    };
    const std::string fifo = h_.path("pipe");
    const auto fifoIntact = [](const std::string& p) { return isFifo(p); };
    const auto earlierIntact = [](const std::string& p) { return slurp(p) == kEarlier; };
    const Case cases[] = {
        {"a FIFO replaced by a regular file",
         [&](SaveTargets&) {
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             return fifo;
         },
         orv::kernel::kErrSaveNotRegular, "it is not a regular file.", fifoIntact},
        {"a socket replaced by a regular file",
         [&](SaveTargets&) {
             makeSocket(h_.path("socket"));
             return h_.path("socket");
         },
         orv::kernel::kErrSaveNotRegular, "it is not a regular file.",
         [](const std::string& p) {
             struct stat info {};
             return ::lstat(p.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
         }},
        {"a link to a FIFO replaces the FIFO",
         [&](SaveTargets&) {
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             fs::create_symlink(fifo, h_.path("link"));
             return h_.path("link");
         },
         orv::kernel::kErrSaveNotRegular, "it is not a regular file.",
         [&](const std::string&) { return isFifo(fifo); }},
        {"a read-only file replaced",
         [&](SaveTargets&) {
             writeFile(h_.path("ro.csv"), kEarlier);
             ::chmod(h_.path("ro.csv").c_str(), 0444);
             return h_.path("ro.csv");
         },
         orv::kernel::kErrSaveReadOnly, "the file is read-only.", earlierIntact},
        {"the GRAPH file replaced by the matrix",
         [&](SaveTargets&) {
             writeFile(h_.path("plot.svg"), kEarlier);
             orv::kernel::settings().graphics = true;
             orv::kernel::settings().graphicsPath = h_.path("plot.svg");
             return h_.path("plot.svg");
         },
         orv::kernel::kErrSaveIsGraphFile, "it is the GRAPH file.", earlierIntact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string target = c.make(*this);
        const auto before = folderEntries(h_.path(""));
        std::ostringstream sink;
        orv::kernel::setOutputStream(&sink);
        EXPECT_FALSE(orv::kernel::requestSave(target, false));
        orv::kernel::setOutputStream(nullptr);
        EXPECT_FALSE(orv::kernel::savePending());
        EXPECT_TRUE(startsWith(sink.str(), refusal(c.number, target, c.why))) << sink.str();
        EXPECT_TRUE(c.intact(target));
        EXPECT_EQ(folderEntries(h_.path("")), before) << "something was written beside it";
        TearDown();
        for (const auto& name : folderEntries(h_.path("")))
            if (name != "data.csv") fs::remove(h_.path(name));
    }
}

// A target that becomes a FIFO between SAVE and the command is refused by the command, which
// still prints its results; the SAVE stays pending.
TEST_F(SaveTargets, RefusesATargetThatChangedSinceTheRequest) {
    const std::string target = h_.path("later.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    const auto lines = h_.run("PEARSON A B");
    EXPECT_EQ(countStartingWith(lines, refusal(orv::kernel::kErrSaveNotRegular, target,
                                               "it is not a regular file.")),
              1u)
        << joined(lines);
    EXPECT_EQ(countStartingWith(lines, kSaved), 0u) << joined(lines);
    EXPECT_TRUE(isFifo(target));
    EXPECT_TRUE(orv::kernel::savePending());
}

// A symbolic link stays a link and the file it names gets the matrix, also when that file does
// not exist yet.
TEST_F(SaveTargets, WritesThroughASymbolicLink) {
    for (const bool fileExists : {true, false}) {
        SCOPED_TRACE(fileExists ? "link to a file" : "link to a file not yet there");
        fs::create_directories(h_.path("real"));
        const std::string file = h_.path("real/m.csv");
        const std::string link = h_.path("m.csv");
        fs::remove(file);
        fs::remove(link);
        if (fileExists) writeFile(file, kEarlier);
        fs::create_symlink("real/m.csv", link);  // relative to the link's folder
        ASSERT_TRUE(orv::kernel::requestSave(link, false));
        const auto lines = h_.run("PEARSON A B");
        EXPECT_EQ(countStartingWith(lines, kSaved), 1u) << joined(lines);
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
        EXPECT_TRUE(startsWith(slurp(file), "ROWTYPE_,VARNAME_,A,B\nCORR,A,1,\n")) << slurp(file);
        EXPECT_EQ(folderEntries(h_.path("real")), std::set<std::string>{"m.csv"});
    }
}

// The replaced file keeps its owner, group and permissions (root makes a file of another user).
TEST_F(SaveTargets, ReplacedFileKeepsItsOwnerGroupAndMode) {
    const std::string target = h_.path("owned.csv");
    writeFile(target, kEarlier);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    uid_t owner = before.st_uid;
    gid_t group = before.st_gid;
    if (::geteuid() == 0) {
        owner = 4321;
        group = 8765;
        ASSERT_EQ(::chown(target.c_str(), owner, group), 0);
    }
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    const auto lines = h_.run("PEARSON A B");
    EXPECT_EQ(countStartingWith(lines, kSaved), 1u) << joined(lines);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced";
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// GRAPH onto the file of the pending SAVE is refused and leaves GRAPH as it was.
TEST_F(SaveTargets, GraphOntoThePendingSaveIsRefused) {
    const std::string target = h_.path("m.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    std::ostringstream sink;
    orv::kernel::setOutputStream(&sink);
    EXPECT_FALSE(orv::kernel::graphTargetAllowed(target));
    EXPECT_TRUE(orv::kernel::graphTargetAllowed(h_.path("other.svg")));
    EXPECT_TRUE(orv::kernel::graphTargetAllowed(h_.path("") + "/"));
    orv::kernel::setOutputStream(nullptr);
    EXPECT_TRUE(startsWith(
        sink.str(),
        numberedPrefix("error", kCommon, orv::kernel::kErrGraphIsSaveFile,
                       "Cannot draw to " + target + ": it is the file of the pending SAVE.")))
        << sink.str();
}

// A command that writes no matrix row and no case leaves the earlier file and the SAVE pending,
// says so, and the next command that gives a result saves.
TEST(NothingToSave, LeavesTheEarlierFileAndTheSavePending) {
    struct Case {
        const char* fault;
        std::string csv;
        std::vector<std::string> by;
        const char* command;
        bool dataMode;
        int catalog;
        int number;        // the warning or error that says why nothing was saved
        const char* good;  // a command on the same file that saves
    };
    const std::string tooFewForHadi = "G,X,Y\n1,1,2\n1,2,1\n1,3,5\n1,4,4\n2,1,1\n2,2,3\n";
    const Case cases[] = {
        {"header-only data file saved as a header",
         "X,Y\n",
         {},
         "PEARSON X Y",
         false,
         kModule,
         kModuleErrNoCases,
         nullptr},
        {"failed HADI search saved as a header",
         "X,Y\n1,2\n2,1\n3,5\n4,4\n",
         {},
         "COVARIANCE X Y / HADI",
         false,
         kCommon,
         kNothingSaved,
         "COVARIANCE X Y"},
        {"every by-group failing saved as a header",
         tooFewForHadi,
         {"G"},
         "COVARIANCE X Y / HADI",
         false,
         kCommon,
         kNothingSaved,
         "COVARIANCE X Y"},
        {"SAVE / DATA before a command that writes no cases",
         kGoodCsv,
         {},
         "PEARSON A B",
         true,
         kModule,
         kModuleWarnSaveDataWithoutEm,
         "PEARSON A B / EM"},
        {"EM that does not converge saved as a header",
         "X,Y\n1,2\n2,\n3,5\n,4\n5,7\n6,3\n7,\n8,9\n",
         {},
         "COVARIANCE X Y / EM ITER 1 CONVERGENCE 0.000001",
         true,
         kCommon,
         kNothingSaved,
         "COVARIANCE X Y / EM ITER 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        h.use("data.csv", c.csv);
        if (!c.by.empty()) {
            ASSERT_TRUE(orv::kernel::setByVariables(c.by));
            h.notify(kNotifyByChanged);
        }
        const std::string target = h.path("o.csv");
        writeFile(target, kEarlier);
        ASSERT_TRUE(orv::kernel::requestSave(target, c.dataMode));
        const auto lines = h.run(c.command);
        EXPECT_EQ(countStartingWith(lines, kSaved), 0u) << joined(lines);
        const std::string why = "{\"type\":\"" + std::string(c.number == 1 ? "error" : "warning") +
                                "\",\"catalog\":" + std::to_string(c.catalog) +
                                ",\"number\":" + std::to_string(c.number) + ",";
        EXPECT_GE(countStartingWith(lines, why), 1u) << joined(lines);
        EXPECT_EQ(slurp(target), kEarlier);
        EXPECT_TRUE(orv::kernel::savePending());
        EXPECT_EQ(folderEntries(h.path("")), (std::set<std::string>{"data.csv", "o.csv"}));
        if (c.good) {
            const auto next = h.run(c.good);
            EXPECT_EQ(countStartingWith(next, kSaved), 1u) << joined(next);
            EXPECT_NE(slurp(target), kEarlier);
            EXPECT_FALSE(orv::kernel::savePending());
        }
        orv::kernel::cancelSave();
    }
}

// The warning names the target and what stays as it was.
TEST(NothingToSave, WarningText) {
    ModuleHarness h;
    h.use("data.csv", "X,Y\n");
    const std::string target = h.path("o.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    const auto lines = h.run("PEARSON X Y");
    EXPECT_EQ(
        countStartingWith(lines, numberedPrefix("warning", kCommon, kNothingSaved,
                                                "Nothing was saved to " + target +
                                                    ": the command gave no result. The "
                                                    "earlier file there, if any, is "
                                                    "unchanged, and the SAVE stays pending.")),
        1u)
        << joined(lines);
    EXPECT_FALSE(fs::exists(target));
    orv::kernel::cancelSave();
}

}  // namespace
