// Data at the edges of what the commands can take: case totals beyond what a count can hold,
// frequencies of 0 or less, variables without a single value. Each gives one clear answer:
// an error and nothing else, or a missing value where no value exists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/data/data_file.h"
#include "module/module_messages.h"
#include "platform/kernel_services.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.substr(0, 300) + "\n";
    return out;
}

// Frequencies of 10^9 on three cases: a total of 3 x 10^9, beyond what a case count holds.
// Every command answers with the one error of the case total, and prints no result.
TEST(CaseTotalBeyondTheLimit, IsOneErrorAndNothingElse) {
    const char* commands[] = {
        "PEARSON X Y / PROB", "COVARIANCE X Y / PAIRWISE", "EUCLIDEAN X Y",      "S2 X Y",
        "SPEARMAN X Y",       "COVARIANCE X Y / EM",       "PEARSON X Y / HADI",
    };
    ModuleHarness h;
    h.use("f.csv", "X,Y,F\n1,0,1000000000\n0,1,1000000000\n1,1,1000000000\n");
    ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
    h.notify(kNotifyFrequencyChanged);
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const auto lines = h.run(command);
        const auto errors = linesOf(lines, "error");
        ASSERT_EQ(errors.size(), 1u) << joined(lines);
        EXPECT_TRUE(
            hasNumbered(lines, "error", orv::kernel::kCommonCatalog, kCommonErrCaseCountTooLarge))
            << joined(lines);
        EXPECT_TRUE(linesOf(lines, "matrix").empty()) << joined(lines);
        EXPECT_FALSE(hasNumbered(lines, "message", kModuleCatalog, kModuleMsgCaseCount))
            << joined(lines);
    }
}

// The same frequencies within the limit still count: 10^8 x 3 cases.
TEST(CaseTotalBeyondTheLimit, TotalsWithinItAreCounted) {
    ModuleHarness h;
    h.use("f.csv", "X,Y,F\n1,0,100000000\n0,1,100000000\n1,1,100000000\n");
    ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
    h.notify(kNotifyFrequencyChanged);
    const auto lines = h.run("PEARSON X Y");
    EXPECT_EQ(linesOf(lines, "message", "Number of cases: 300000000").size(), 1u) << joined(lines);
}

// S2 to S6 with frequencies of 0 or less: such cases take no part. Cases (A, B, F): (1,0,-7)
// (1,1,1) (0,1,2) (1,1,0); the kept table is a = 1, c = 2 over n = 3, so S2 = a/n = 1/3 and
// S4 = (a + d)/n = 1/3; the diagonal of A (present with 1 in the one kept case) is 1.
TEST(BinaryFrequencies, NonPositiveOnesTakeNoPart) {
    ModuleHarness h;
    h.use("b.csv", "A,B,F\n1,0,-7\n1,1,1\n0,1,2\n1,1,0\n");
    ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
    h.notify(kNotifyFrequencyChanged);
    struct Case {
        const char* command;
        double diagonalA;
        double offDiagonal;
    };
    const Case cases[] = {{"S2 A B", 1.0 / 3.0, 1.0 / 3.0}, {"S4 A B", 1.0, 1.0 / 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto lines = h.run(c.command);
        const auto matrices = linesOf(lines, "matrix");
        ASSERT_EQ(matrices.size(), 1u) << joined(lines);
        const auto values = matrixValues(matrices[0]);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_NEAR(values[0][0], c.diagonalA, 1e-15);
        EXPECT_NEAR(values[1][0], c.offDiagonal, 1e-15);
        for (const auto& line : linesOf(lines, "message", "Number of cases"))
            EXPECT_EQ(line.find("-"), std::string::npos) << line;
    }
}

// A variable that is never present: its row and column of a pairwise SSCP are missing, not 0,
// and EM refuses it by name.
TEST(VariableWithoutValues, HasNoSumsAndNoEmEstimate) {
    ModuleHarness h;
    h.use("z.csv", "X,Y,Z\n1,2,\n2,3,\n4,1,\n3,,\n");
    const auto sscp = h.run("SSCP X Y Z / PAIRWISE");
    const auto matrices = linesOf(sscp, "matrix", "\"statistic\":\"sscp\"");
    ASSERT_EQ(matrices.size(), 1u) << joined(sscp);
    const auto values = matrixValues(matrices[0]);
    ASSERT_EQ(values.size(), 3u);
    // X over its four cases: deviations from 2.5 are -1.5 -0.5 1.5 0.5, squares sum to 5.
    EXPECT_NEAR(values[0][0], 5.0, 1e-12);
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(std::isnan(values[2][j])) << "element (Z, " << j + 1 << ") is not missing";

    const auto em = h.run("COVARIANCE X Y Z / EM");
    const auto errors = linesOf(em, "error");
    ASSERT_EQ(errors.size(), 1u) << joined(em);
    EXPECT_NE(errors[0].find("EM cannot estimate Z: the variable has no value in this group."),
              std::string::npos)
        << errors[0];
    EXPECT_TRUE(linesOf(em, "matrix").empty()) << joined(em);
}

}  // namespace
