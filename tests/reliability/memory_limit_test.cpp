// Running out of memory: with the kernel's limit on module allocations set to every size from
// nothing up to what the command needs, each allocation of each command family fails in turn.
// Every run either completes normally or stops with common error 43 alone; no run crashes,
// prints a partial result after the error, or keeps memory; and after the limit is lifted the
// same command gives the full result again.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstddef>
#include <string>
#include <vector>

#include "kernel/core/settings.h"
#include "kernel/core/memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/module_messages.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/module_harness.h"

namespace {

using namespace orv::test;
using orv::test::linesOf;
using orv::test::ModuleHarness;

const std::string kNoMemory = numberedPrefix("error", kCommon, kCommonErrNoMemory,
                                             "Not enough memory for this command.");

// A rank command whose rank plan is refused takes the direct form, says so in a note, and gives
// the same results: its output without that note is the complete output.
std::vector<std::string> withoutDirectFormNote(std::vector<std::string> lines) {
    const std::string note = "{\"type\":\"message\",\"catalog\":" + std::to_string(kModule) +
                             ",\"number\":" + std::to_string(kModuleMsgRanksDirectForm) + ",";
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return startsWith(l, note); }),
                lines.end());
    return lines;
}

// 40 cases of three variables; B and C are 0/1 for the binary measures, A has missing values
// for PAIRWISE and EM, ID labels the HADI and EM cases. Small enough for the quick plot.
std::string familyCsv() {
    std::string csv = "A,B,C,D,ID\n";
    for (int i = 0; i < 40; ++i) {
        const std::string a = i % 9 == 4 ? "" : std::to_string((i * 37) % 23);
        csv += a + "," + std::to_string(i % 2) + "," + std::to_string((i / 3) % 2) + "," +
               std::to_string((i * 11) % 17) + ",case" + std::to_string(i) + "\n";
    }
    return csv;
}

struct Family {
    const char* fault;
    const char* command;
};
const Family kFamilies[] = {
    {"moments: a buffer used after a failed allocation", "COVARIANCE A B D"},
    {"moments with the probabilities: the significance copy unchecked", "PEARSON A B D / PROB"},
    {"pairwise: pair means used after a failed allocation", "PEARSON A B D / PAIRWISE"},
    {"distances: a buffer used after a failed allocation", "EUCLIDEAN A B D"},
    {"binary: the 2x2 tables used after a failed allocation", "S2 B C"},
    {"tetrachoric: the whole-group block unchecked", "TETRACHORIC B C"},
    {"ranks with ordering: an ordering array unchecked", "SPEARMAN A B D"},
    {"ranks without ordering: a scratch array unchecked", "GAMMA A B D"},
    {"tau: a scratch array unchecked", "TAU A B D / PAIRWISE"},
    {"HADI: the single-precision work array unchecked", "PEARSON A B D / HADI"},
    {"EM: the pattern arrays unchecked", "PEARSON A B D / EM"},
    {"EM with the t model: a work array unchecked", "COVARIANCE A B D / EM T 4"},
};

// The smallest limit under which `command` gives `complete`: doubling, then bisection.
std::size_t neededBytes(ModuleHarness& h, const std::string& command,
                        const std::vector<std::string>& complete) {
    auto fits = [&](std::size_t limit) {
        orv::kernel::settings().memoryLimitBytes = limit;
        const bool same = withoutDirectFormNote(h.run(command)) == complete;
        orv::kernel::settings().memoryLimitBytes = 0;
        return same;
    };
    std::size_t high = 1024;
    while (!fits(high)) {
        high *= 2;
        if (high > (std::size_t{1} << 30)) return 0;
    }
    std::size_t low = 1;
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (fits(middle) ? high : low) = middle;
    }
    return high;
}

// Every limit in steps of 4 bytes (the smallest element) up to the need, so that every
// allocation, however small, is the one that fails for some limit.
std::vector<std::size_t> limitsUpTo(std::size_t need) {
    std::vector<std::size_t> out;
    for (std::size_t b = 4; b < need; b += 4) out.push_back(b);  // 0 means no limit
    out.push_back(need);
    return out;
}

TEST(MemoryLimit, EveryAllocationFailureGivesCommonError43AndNothingElse) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.fault);
        ModuleHarness h;
        ASSERT_FALSE(h.use("family.csv", familyCsv()).empty());
        ASSERT_TRUE(orv::kernel::setIdVariable("ID"));
        h.notify(kNotifyIdChanged);
        const auto complete = h.run(f.command);
        ASSERT_TRUE(linesOf(complete, "error").empty()) << joined(complete);
        ASSERT_FALSE(linesOf(complete, "matrix").empty()) << joined(complete);

        const std::size_t need = neededBytes(h, f.command, complete);
        ASSERT_GT(need, 0u) << "the command never completed under a limit";
        int failedRuns = 0;
        bool completed = false;
        for (const std::size_t limit : limitsUpTo(need)) {
            orv::kernel::settings().memoryLimitBytes = limit;
            const auto lines = withoutDirectFormNote(h.run(f.command));
            orv::kernel::settings().memoryLimitBytes = 0;
            SCOPED_TRACE("limit " + std::to_string(limit));
            EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
            if (lines == complete) {
                completed = true;
                break;
            }
            ++failedRuns;
            // The error stops the command: whatever came before it (results of an earlier
            // by-group, the HADI report) is complete, nothing follows it.
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(startsWith(lines.back(), kNoMemory)) << joined(lines);
            EXPECT_EQ(linesOf(lines, "error").size(), 1u) << joined(lines);
            for (std::size_t i = 0; i + 1 < lines.size() && i < complete.size(); ++i)
                EXPECT_EQ(lines[i], complete[i]) << "the output before the error differs";
        }
        EXPECT_TRUE(completed) << "the command did not complete at its own need";
        EXPECT_GT(failedRuns, 3) << "the limit never made an allocation fail";
        EXPECT_EQ(h.run(f.command), complete) << "the command does not recover";
    }
}

// With BY groups the failure can come in a later group: the earlier groups' results stand.
TEST(MemoryLimit, AFailureInALaterGroupStopsTheCommandThere) {
    ModuleHarness h;
    std::string csv = "G,X,Y\n";
    for (int i = 0; i < 30; ++i)
        csv += std::to_string(i < 5 ? 1 : 2) + "," + std::to_string(i % 7) + "," +
               std::to_string((i * 5) % 9) + "\n";
    ASSERT_FALSE(h.use("groups.csv", csv).empty());
    ASSERT_TRUE(orv::kernel::setByVariables({"G"}));
    h.notify(kNotifyByChanged);
    const auto complete = h.run("SPEARMAN X Y");
    ASSERT_EQ(linesOf(complete, "matrix").size(), 2u) << joined(complete);
    bool sawLaterGroupFailure = false;
    for (const std::size_t limit : limitsUpTo(neededBytes(h, "SPEARMAN X Y", complete))) {
        orv::kernel::settings().memoryLimitBytes = limit;
        const auto lines = withoutDirectFormNote(h.run("SPEARMAN X Y"));
        orv::kernel::settings().memoryLimitBytes = 0;
        if (lines == complete) break;
        ASSERT_TRUE(startsWith(lines.back(), kNoMemory)) << joined(lines);
        if (linesOf(lines, "matrix").size() == 1) sawLaterGroupFailure = true;
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
    }
    EXPECT_TRUE(sawLaterGroupFailure)
        << "the larger second group never met the limit after the first succeeded";
}

// Under a limit that refuses the rank plan but leaves room for the direct form, SPEARMAN says
// that it takes the slow form, once, and gives the same matrix.
TEST(MemoryLimit, TheSlowDirectFormIsAnnounced) {
    ModuleHarness h;
    std::string csv = "X,Y,Z\n";
    for (int i = 0; i < 400; ++i)
        csv += std::to_string(i % 7) + "," + std::to_string((i * 5) % 9) + "," +
               std::to_string((i * 3) % 11) + "\n";
    ASSERT_FALSE(h.use("ranks.csv", csv).empty());
    const auto complete = h.run("SPEARMAN X Y Z");
    const std::string note = "{\"type\":\"message\",\"catalog\":" + std::to_string(kModule) +
                             ",\"number\":" + std::to_string(kModuleMsgRanksDirectForm) + ",";
    ASSERT_EQ(countStartingWith(complete, note), 0u) << "the note without a limit";
    bool announced = false;
    for (const std::size_t limit : limitsUpTo(neededBytes(h, "SPEARMAN X Y Z", complete))) {
        orv::kernel::settings().memoryLimitBytes = limit;
        const auto lines = h.run("SPEARMAN X Y Z");
        orv::kernel::settings().memoryLimitBytes = 0;
        if (countStartingWith(lines, note) == 0) continue;
        EXPECT_EQ(countStartingWith(lines, note), 1u) << joined(lines);
        if (!linesOf(lines, "error").empty()) continue;  // the direct form's memory refused too
        EXPECT_EQ(withoutDirectFormNote(lines), complete);
        announced = true;
    }
    EXPECT_TRUE(announced) << "no limit took the direct form to its end";
}

}  // namespace
