// The module's entry points: the host record, notifications, the command preamble and the
// common exit after a halt.
#include <gtest/gtest.h>

#include <cstring>

#include "module/module_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/memory.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::ModuleHarness;

TEST(InitEntry, FillsOnlyTheCommandTableFieldsOfTheHostRecord) {
    unsigned char record[kHostRecordSize];
    // The fill byte is a marker: the byte loop at the end takes a byte outside the table that no
    // longer holds 0xAB as one that InitEntry wrote.
    std::memset(record, 0xAB, sizeof record);
    int status = -1;
    EXPECT_EQ(InitEntry(&status, record), 0);
    EXPECT_EQ(status, 0);
    const char** names = nullptr;
    const std::int32_t* flags = nullptr;
    std::int32_t count = 0, zeros[3] = {1, 1, 1};
    // The record is a plain byte array, so its fields are copied out with memcpy; a cast pointer
    // could break the alignment and aliasing rules.
    std::memcpy(&names, record + kHostRecordNamesOffset, sizeof names);
    std::memcpy(&flags, record + kHostRecordFlagsOffset, sizeof flags);
    std::memcpy(&count, record + kHostRecordCountOffset, sizeof count);
    std::memcpy(zeros, record + kHostRecordZerosOffset, sizeof zeros);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0);
    // Index k belongs to command code k + 1: SPEARMAN at index 15 is code 16. Codes 15 and 20 must
    // hold an empty string, since EXPECT_STREQ tells it from a null pointer, and their flag is 0.
    const char* expected[20] = {"SSCP",     "COVARIANCE", "PEARSON",     "EUCLIDEAN",  "CITY",
                                "QSK",      "BC",         "TETRACHORIC", "S2",         "S3",
                                "S4",       "S5",         "S6",          "POLYCHORIC", "",
                                "SPEARMAN", "GAMMA",      "MU2",         "TAU",        ""};
    for (int k = 0; k < 20; ++k) {
        EXPECT_STREQ(names[k], expected[k]) << k + 1;
        EXPECT_EQ(flags[k], expected[k][0] != '\0' ? 1 : 0) << k + 1;
    }
    const std::size_t end = kHostRecordZerosOffset + sizeof zeros;
    for (std::size_t b = 0; b < sizeof record; ++b)
        if (b < kHostRecordTableOffset || b >= end) {
            ASSERT_EQ(record[b], 0xAB) << "byte " << b;
        }
    EXPECT_EQ(gModule.buffers.caseRow, nullptr);
    EXPECT_EQ(gModule.buffers.rowList, nullptr);
}

TEST(Notifications, ResetCodesClearTheSignificanceSettingsOthersDoNot) {
    ModuleHarness h;
    for (const int code :
         {kNotifyDataFileOpened, kNotifyDataFileClosed, kNotifyByChanged, kNotifyFrequencyChanged,
          kNotifyWeightChanged, kNotifyIdChanged, kNotifySettingsReset}) {
        // Set again for each code, or the zeros left by one reset would let the next code pass
        // without doing anything.
        gModule.prob = gModule.bonferroni = gModule.dunnSidak = 1;
        h.notify(code);
        EXPECT_EQ(gModule.prob + gModule.bonferroni + gModule.dunnSidak, 0) << code;
    }
    // With all three set to 1, a sum of 3 shows that none was cleared.
    for (const int code : {0, -1, -20, -44, -51}) {
        gModule.prob = gModule.bonferroni = gModule.dunnSidak = 1;
        h.notify(code);
        EXPECT_EQ(gModule.prob + gModule.bonferroni + gModule.dunnSidak, 3) << code;
    }
    // gModule outlives the test and the last loop leaves the settings on, so they are cleared for
    // the tests that follow.
    gModule.prob = gModule.bonferroni = gModule.dunnSidak = 0;
}

TEST(Preamble, CommandWithoutDataFilePrintsCommonError13Only) {
    ModuleHarness h;
    orv::kernel::closeDataFile();
    const auto lines = h.run("PEARSON A B");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(hasNumbered(lines, "error", 1, 13));
}

TEST(CommonExit, HaltFromTheKernelReleasesEverythingAndTheNextCommandRuns) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("halt.csv", "A,B\n1,2\n2,1\n3,5\n4,4\n").empty());
    orv::kernel::scheduleHalt(2);
    h.run("PEARSON A B");
    // Disarms the halt so that the second run below can go to its end.
    orv::kernel::scheduleHalt(0);
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
    // The pointer must be null as well as its memory released, or a later command could use or
    // free a stale block.
    EXPECT_EQ(gModule.buffers.caseMatrix, nullptr);
    orv::kernel::clearPendingError();
    const auto lines = h.run("PEARSON A B");
    EXPECT_EQ(orv::test::linesOf(lines, "matrix").size(), 1u);
    // No halt frame is left registered: a halt outside a command does nothing.
    EXPECT_FALSE(orv::kernel::haltCommand());
}

}  // namespace
