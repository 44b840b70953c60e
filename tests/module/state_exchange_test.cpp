// The states a command hands out and takes in (a distributed run): the parts of a file reduced
// with the exchange out and merged give, finished with the exchange in, every line the command
// prints on the whole file; the commands and data that cannot exchange states say so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/core/state_exchange.h"
#include "kernel/data/data_file.h"
#include "measures/group_state.h"
#include "module/module_messages.h"
#include "tests/support/module_harness.h"

namespace {

using orv::kernel::GroupState;
using orv::kernel::StateBytes;
using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::ModuleHarness;

constexpr int kModule = kModuleCatalog;

// Group 3 has no complete case in the first part; G = 4 only in the second. Large offsets in A.
const std::string kHeader = "G,A,B,C,F\n";
const std::string kFirst =
    "1,1000000.25,2,3,1\n2,1000001.5,.,4,2\n1,999999.75,5,1,3\n3,.,1,2,1\n2,1000002,7,3,1\n"
    "1,1000000.5,0.5,2,2\n";
const std::string kSecond =
    "2,999998.5,1,1,1\n3,1000000,2,6,2\n4,5,6,7,1\n1,1000003,.,2,1\n3,1000001,5,5,1\n"
    "2,1000000.125,3,3,4\n4,6,5,9,1\n";

// The states of one part, by group ordinal (the part's own groups).
std::vector<GroupState> statesOut(ModuleHarness& h, const std::string& name,
                                  const std::string& rows, const std::string& command,
                                  bool frequency) {
    EXPECT_FALSE(h.use(name, kHeader + rows).empty());
    orv::kernel::setByVariables({"G"});
    if (frequency) orv::kernel::setFrequencyVariable("F");
    orv::kernel::beginStatesOut();
    const auto lines = h.run(command);
    EXPECT_TRUE(linesOf(lines, "error").empty()) << lines.size();
    EXPECT_TRUE(linesOf(lines, "matrix").empty()) << "states out print no result";
    return orv::kernel::endStateExchange();
}

StateBytes merged(const StateBytes& a, const StateBytes& b) {
    StateBytes out;
    EXPECT_EQ(MergeGroupStates(a.data(), a.size(), b.data(), b.size(), out),
              GroupMergeOutcome::Merged);
    return out;
}

TEST(StateExchange, MergedPartsFinishIntoEveryLineOfTheWholeFile) {
    struct Case {
        const char* command;
        bool frequency;
    };
    const Case cases[] = {
        {"PEARSON A B C / PROB", false},  {"COVARIANCE A B C", true},
        {"SSCP A B C / PAIRWISE", false}, {"PEARSON A B C / PAIRWISE PROB", false},
        {"EUCLIDEAN A B C", false},       {"CITY A B C", true},
        {"QSK A B C / PAIRWISE", true},   {"BC A B C / PAIRWISE", false},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        const auto first = statesOut(h, "first.csv", kFirst, c.command, c.frequency);
        const auto second = statesOut(h, "second.csv", kSecond, c.command, c.frequency);
        // Groups 1-3 in the first part, 1-4 in the second: the whole file's groups 1-4.
        ASSERT_EQ(first.size(), 3u) << c.command;
        ASSERT_EQ(second.size(), 4u) << c.command;
        std::vector<StateBytes> whole;
        for (std::size_t g = 0; g < 3; ++g)
            whole.push_back(merged(second[g].second, first[g].second));
        whole.push_back(second[3].second);

        ASSERT_FALSE(h.use("whole.csv", kHeader + kFirst + kSecond).empty());
        orv::kernel::setByVariables({"G"});
        if (c.frequency) orv::kernel::setFrequencyVariable("F");
        const auto expected = h.run(c.command);
        ASSERT_GE(linesOf(expected, "matrix").size(), 4u) << c.command;  // one per group at least
        orv::kernel::beginStatesIn(whole);
        const auto finished = h.run(c.command);
        orv::kernel::endStateExchange();
        EXPECT_EQ(finished, expected) << c.command;
    }
}

TEST(StateExchange, WhatCannotExchangeStatesSaysSo) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("data.csv", kHeader + kFirst).empty());
    struct Case {
        const char* command;
        const char* data;  // the file's rows, or none: the file in use
        int error;
    };
    const Case cases[] = {
        {"SPEARMAN A B", nullptr, kModuleErrNoStateExchange},
        {"PEARSON A B / HADI", nullptr, kModuleErrNoStateExchange},
        {"COVARIANCE A B / EM", nullptr, kModuleErrNoStateExchange},
        // Values from 1e-300 to 1e300, which no exact sum holds, with a weight or not.
        {"PEARSON A B / PAIRWISE", "G,A,B,C,F\n1,1e-300,1,1,1\n1,1e300,2,2,2\n1,3,4,5,1\n",
         kModuleErrStateNotExact},
        {"COVARIANCE A B", "G,A,B,C,F\n1,1e-300,1,1,1\n1,1e300,2,2,2\n1,3,4,5,1\n",
         kModuleErrStateNotExact},
    };
    for (const Case& c : cases) {
        if (c.data != nullptr) {
            ASSERT_FALSE(h.use("wide.csv", c.data).empty());
            orv::kernel::setWeightVariable("F");
        }
        orv::kernel::beginStatesOut();
        const auto lines = h.run(c.command);
        EXPECT_TRUE(orv::kernel::endStateExchange().empty()) << c.command;
        EXPECT_TRUE(hasNumbered(lines, "error", kModule, c.error)) << c.command;
        EXPECT_TRUE(linesOf(lines, "matrix").empty()) << c.command;
    }
    orv::kernel::setWeightVariable("");
    // A state that is damaged, of another pass, or missing for the group.
    const auto states = statesOut(h, "data.csv", kFirst, "PEARSON A B C", false);
    ASSERT_EQ(states.size(), 3u);
    StateBytes cut = states[0].second;
    cut.pop_back();
    const std::vector<std::vector<StateBytes>> bad = {
        {cut, states[1].second, states[2].second},
        {states[0].second, states[1].second},  // none for group 3
    };
    for (const auto& in : bad) {
        orv::kernel::beginStatesIn(in);
        const auto lines = h.run("PEARSON A B C");
        orv::kernel::endStateExchange();
        EXPECT_TRUE(hasNumbered(lines, "error", kModule, kModuleErrBadStateIn));
    }
    orv::kernel::beginStatesIn({states[0].second, states[1].second, states[2].second});
    const auto lines = h.run("PEARSON A B C / PAIRWISE");
    orv::kernel::endStateExchange();
    EXPECT_TRUE(hasNumbered(lines, "error", kModule, kModuleErrBadStateIn)) << "listwise state";
}

}  // namespace
