// No lost data: a SAVE puts its file in place only after the whole command has written it and
// the file was closed, so an interrupt, a kernel halt or a failed write at any moment of the
// command leaves an earlier file at the target as it was, leaves no temporary file behind once
// the next command has run, and the SAVE is still carried out by the next command.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/data/data_file.h"
#include "kernel/core/memory.h"
#include "kernel/core/interrupt.h"
#include "kernel/matrix_file/matrix_file.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/module_harness.h"

namespace {

using namespace orv::test;
using orv::test::linesOf;
using orv::test::ModuleHarness;

const std::string kEarlier = "ROWTYPE_,VARNAME_,X,Y\nCORR,X,1,\nCORR,Y,0.25,1\n";
const std::string kInterrupted = numberedPrefix(
    "error", kCommon, kCommonMsgInterrupted,
    "Interrupted by the user: the analysis in progress was abandoned.");
const std::string kSaved = orv::test::savedMessagePrefix();
constexpr int kGroups = 3;

// Three by-groups of 12 cases each.
std::string groupedCsv() {
    std::string csv = "G,X,Y\n";
    for (int g = 1; g <= kGroups; ++g)
        for (int i = 1; i <= 12; ++i)
            csv += std::to_string(g) + "," + std::to_string(i * g % 17) + "," +
                   std::to_string((i * 7 + g) % 11) + "\n";
    return csv;
}

struct SaveCase {
    const char* fault;
    const char* command;
    bool dataMode;  // SAVE ... / DATA (the EM case records)
};
const SaveCase kSaveCases[] = {
    {"blockwise command commits a file missing a group", "PEARSON X Y", false},
    {"whole-group rank command commits a file missing a group", "SPEARMAN X Y", false},
    {"HADI commits a file missing a group", "COVARIANCE X Y / HADI", false},
    {"EM case records committed without a group", "PEARSON X Y / EM", true},
};

class SaveHarness {
public:
    SaveHarness() {
        data_ = h_.use("grouped.csv", groupedCsv());
        target_ = h_.path("saved.csv");
        EXPECT_TRUE(orv::kernel::setByVariables({"G"}));
        h_.notify(kNotifyByChanged);
    }
    ~SaveHarness() {
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::scheduleHalt(0);
        orv::kernel::cancelSave();
    }
    ModuleHarness& h() { return h_; }
    const std::string& target() const { return target_; }
    std::vector<std::string> folder() {
        const auto entries = folderEntries(h_.path(""));
        return {entries.begin(), entries.end()};
    }
    // The folder once only the data file and the target are there.
    std::vector<std::string> cleanFolder() const { return {"grouped.csv", "saved.csv"}; }

private:
    ModuleHarness h_;
    std::string data_;
    std::string target_;
};

std::size_t firstIndex(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (startsWith(lines[i], prefix)) return i;
    return lines.size();
}

// The file the command writes without any interruption: kGroups matrices (or all cases).
std::string completeFile(SaveHarness& s, const SaveCase& c) {
    EXPECT_TRUE(orv::kernel::requestSave(s.target(), c.dataMode));
    const auto lines = s.h().run(c.command);
    EXPECT_EQ(countStartingWith(lines, kSaved), 1u) << joined(lines);
    EXPECT_FALSE(orv::kernel::savePending());
    return slurp(s.target());
}

// An interrupt at every poll of the command in turn: whenever it lands, the earlier file stays.
TEST(InterruptedSave, LeavesTheEarlierFileIntactAtEveryPoll) {
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.fault);
        SaveHarness s;
        const std::string complete = completeFile(s, c);
        ASSERT_FALSE(complete.empty());
        int interruptedRuns = 0, laterGroupRuns = 0;
        for (long poll = 1;; ++poll) {
            ASSERT_LT(poll, 100000) << "the command never ran to its end";
            writeFile(s.target(), kEarlier);
            ASSERT_TRUE(orv::kernel::requestSave(s.target(), c.dataMode));
            orv::kernel::scheduleInterrupt(poll);
            const auto lines = s.h().run(c.command);
            orv::kernel::scheduleInterrupt(0);
            EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
            if (countStartingWith(lines, kInterrupted) == 0) {
                // The interrupt came after the last poll: the command saved normally.
                EXPECT_EQ(countStartingWith(lines, kSaved), 1u) << joined(lines);
                EXPECT_EQ(slurp(s.target()), complete);
                break;
            }
            ++interruptedRuns;
            SCOPED_TRACE("interrupt at poll " + std::to_string(poll));
            EXPECT_EQ(countStartingWith(lines, kInterrupted), 1u) << joined(lines);
            EXPECT_EQ(countStartingWith(lines, kSaved), 0u) << joined(lines);
            EXPECT_EQ(slurp(s.target()), kEarlier) << "the earlier file was replaced";
            EXPECT_TRUE(orv::kernel::savePending());
            // Only the interrupted by-group is lost: the others still print.
            EXPECT_EQ(linesOf(lines, "group").size(), static_cast<std::size_t>(kGroups));
            if (firstIndex(lines, "{\"type\":\"matrix\"") < firstIndex(lines, kInterrupted))
                ++laterGroupRuns;
            // The next command carries the SAVE out and clears the abandoned temporary file.
            const auto next = s.h().run(c.command);
            EXPECT_EQ(countStartingWith(next, kSaved), 1u) << joined(next);
            EXPECT_EQ(slurp(s.target()), complete);
            EXPECT_EQ(s.folder(), s.cleanFolder());
        }
        EXPECT_GT(interruptedRuns, kGroups) << "the interrupt never landed inside the command";
        EXPECT_GT(laterGroupRuns, 0) << "no interrupt landed after a group had been written";
    }
}

// The kernel abandons the command through the halt frame at every poll in turn: the file is
// neither closed nor committed, the module holds no memory, and the next command saves.
TEST(HaltedSave, LeavesTheEarlierFileIntactAtEveryPoll) {
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.fault);
        SaveHarness s;
        const std::string complete = completeFile(s, c);
        int haltedRuns = 0;
        for (long poll = 1;; ++poll) {
            ASSERT_LT(poll, 100000) << "the command never ran to its end";
            writeFile(s.target(), kEarlier);
            ASSERT_TRUE(orv::kernel::requestSave(s.target(), c.dataMode));
            orv::kernel::scheduleHalt(poll);
            const auto lines = s.h().run(c.command);
            orv::kernel::scheduleHalt(0);
            EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
            if (countStartingWith(lines, kSaved) == 1) {
                EXPECT_EQ(slurp(s.target()), complete);
                break;
            }
            ++haltedRuns;
            SCOPED_TRACE("halt at poll " + std::to_string(poll));
            EXPECT_EQ(slurp(s.target()), kEarlier) << "the earlier file was replaced";
            EXPECT_TRUE(orv::kernel::savePending());
            const auto next = s.h().run(c.command);
            EXPECT_EQ(countStartingWith(next, kSaved), 1u) << joined(next);
            EXPECT_EQ(slurp(s.target()), complete);
            EXPECT_EQ(s.folder(), s.cleanFolder());
        }
        EXPECT_GT(haltedRuns, kGroups) << "the halt never landed inside the command";
    }
}

// A write that fails when the file is put in place (here: the file size limit) is reported,
// the earlier file stays, no temporary file is left, and the SAVE stays pending.
TEST(FailedSave, AWriteFailureLeavesTheEarlierFileIntact) {
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.fault);
        SaveHarness s;
        writeFile(s.target(), kEarlier);
        ASSERT_TRUE(orv::kernel::requestSave(s.target(), c.dataMode));
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit tight = old;
        tight.rlim_cur = 16;
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        const auto lines = s.h().run(c.command);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        const std::string expected = numberedPrefix(
            "error", kCommon, 246,
            "Cannot write the matrix file " + s.target() +
                " (File too large: the file-size limit of this process (ulimit -f) was reached); "
                "the earlier file there, if any, is unchanged.");
        EXPECT_EQ(countStartingWith(lines, expected), 1u) << joined(lines);
        EXPECT_EQ(countStartingWith(lines, kSaved), 0u) << joined(lines);
        EXPECT_EQ(slurp(s.target()), kEarlier);
        EXPECT_EQ(s.folder(), s.cleanFolder());
        EXPECT_TRUE(orv::kernel::savePending());
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
        const auto next = s.h().run(c.command);
        EXPECT_EQ(countStartingWith(next, kSaved), 1u) << joined(next);
        EXPECT_NE(slurp(s.target()), kEarlier);
    }
}

// USE of a bad file while a SAVE is pending keeps both the data file and the SAVE.
TEST(FailedUse, KeepsTheOpenFileAndThePendingSave) {
    SaveHarness s;
    const SaveCase& c = kSaveCases[0];
    const std::string complete = completeFile(s, c);
    writeFile(s.target(), kEarlier);
    ASSERT_TRUE(orv::kernel::requestSave(s.target(), false));
    const std::string bad = s.h().path("bad.csv");
    writeFile(bad, "G,X\n1,2,3\n");
    EXPECT_FALSE(orv::kernel::useDataFile(bad));
    EXPECT_TRUE(orv::kernel::savePending());
    EXPECT_EQ(orv::kernel::byVariables(), std::vector<int>{1}) << "the BY variables were lost";
    const auto lines = s.h().run(c.command);
    EXPECT_EQ(countStartingWith(lines, kSaved), 1u) << joined(lines);
    EXPECT_EQ(slurp(s.target()), complete);
}

}  // namespace
