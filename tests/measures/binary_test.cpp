// Tests of the binary similarity coefficients S2 to S6 and the tetrachoric correlation, calling
// AccumulateBinary on case blocks built here and EstimateTetrachoric directly.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numbers>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/interrupt.h"
#include "kernel/output/output.h"
#include "measures/binary.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"
#include "tests/support/json_output_test.h"
#include "tests/support/module_harness.h"

namespace {

using orv::kernel::kMissingCode;
constexpr double M = kMissingCode;  // a missing value in a case, or an undefined coefficient

const char* const kSelectorNames[] = {"", "TETRACHORIC", "S2", "S3", "S4", "S5", "S6"};

// Captures the kernel's output as JSON lines and clears the pending error around each test.
class BinaryTest : public orv::test::JsonOutputTest {
protected:
    bool printedError(int catalog, int number) const {
        const std::string key = "\"catalog\":" + std::to_string(catalog) +
                                ",\"number\":" + std::to_string(number) + ",";
        return output_.str().find(key) != std::string::npos;
    }
    std::string output() const { return output_.str(); }
};

// One block of cases: column-major, leading dimension = capacity, columns 1..nvar the
// variables, nvar + 1 the frequency, nvar + 2 the weight (never read by these measures).
struct CaseBlock {
    int capacity;
    int rows;
    int nvar;
    std::vector<double> values;

    // variables[v][r]: value of variable v + 1 in row r + 1; capacity may exceed the rows.
    static CaseBlock of(const std::vector<std::vector<double>>& variables,
                        const std::vector<double>& frequencies = {}, int extraCapacity = 2) {
        CaseBlock b;
        b.nvar = static_cast<int>(variables.size());
        b.rows = static_cast<int>(variables[0].size());
        b.capacity = b.rows + extraCapacity;
        // Unused rows hold a value no check accepts: reading past the rows is a fault.
        b.values.assign(static_cast<std::size_t>(b.capacity) * (b.nvar + 2), 7.0);
        for (int v = 0; v < b.nvar; ++v)
            for (int r = 0; r < b.rows; ++r)
                b.values[columnMajorIndex(r + 1, v + 1, b.capacity)] = variables[v][r];
        for (int r = 0; r < b.rows; ++r) {
            b.values[columnMajorIndex(r + 1, b.nvar + 1, b.capacity)] = frequencies.empty()
                                                                            ? 1.0
                                                                            : frequencies[r];
            b.values[columnMajorIndex(r + 1, b.nvar + 2, b.capacity)] = 1000.0;  // weight
        }
        return b;
    }
};

// The arrays the run driver hands over for one by-group, zero-filled at its start.
struct Accumulation {
    int nvar;
    int npack;
    std::vector<double> result, aux, tables;

    explicit Accumulation(int n)
        : nvar(n),
          npack(n * (n + 1) / 2),
          result(npack, -12345.0),
          aux(2 * npack, 0.0),
          tables(4 * npack, 0.0) {}

    void add(const CaseBlock& block, int selector, int blockState, int frequencyFlag = 0) {
        AccumulateBinary(result.data(), block.values.data(), aux.data(), tables.data(), blockState,
                         block.capacity, npack, block.rows, nvar, frequencyFlag, selector);
    }
    double at(int i, int j) const { return result[packedIndexAny(i, j)]; }
    double total(int i, int j) const { return aux[packedIndexAny(i, j)]; }
    // Cell c (0 a, 1 b, 2 c, 3 d) of pair (i, j), i >= j.
    double cell(int i, int j, int c) const { return tables[packedIndex(i, j) + c * npack]; }
};

Accumulation runOneBlock(const CaseBlock& block, int selector, int frequencyFlag = 0) {
    Accumulation acc(block.nvar);
    acc.add(block, selector, kBlockLast, frequencyFlag);
    return acc;
}

void expectCoefficient(double actual, double expected, const std::string& what) {
    if (expected == M)
        EXPECT_EQ(actual, M) << what << " should be the MissingCode";
    else
        EXPECT_NEAR(actual, expected, 1e-14) << what;
}

// ---------------------------------------------------------------------------------------------
// S2 to S6 on one pair: the two variables as columns, the coefficients computed by hand from the
// proportions a, b, c, d of the table.
// ---------------------------------------------------------------------------------------------
struct PairCase {
    const char* fault;
    std::vector<double> x, y;
    double s2, s3, s4, s5, s6;
};

const PairCase kPairCases[] = {
    // a = d = 0.5: S6 = 1 / (2 - 0.5 + 0.5).
    {"two identical half-ones variables", {1, 1, 0, 0}, {1, 1, 0, 0}, 0.5, 1.0, 1.0, 1.0, 0.5},
    // d = 1: 1 - d = 0 and a + 2(b + c) = 0; S6 = 1/3.
    {"all joint cases 0-0 (d = 1): undefined S3 and S5",
     {0, 0, 0},
     {0, 0, 0},
     0.0,
     M,
     1.0,
     M,
     1.0 / 3.0},
    // a = .1, b = .2, c = .3, d = .4: S3 = .1/.6, S5 = .1/(.1 + 1.0), S6 = .5/(2 - .1 + .4).
    {"cells mixed up (every cell a different share)",
     {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
     {1, 0, 0, 1, 1, 1, 0, 0, 0, 0},
     0.1,
     0.1 / 0.6,
     0.5,
     0.1 / 1.1,
     0.5 / 2.3},
    // a = .25, b = .25, d = .5: S6 = .75/2.25 = 1/3, where 2 - a - d would give .6.
    {"S6 denominator 2 - a - d instead of 2 - a + d",
     {1, 1, 0, 0},
     {1, 0, 0, 0},
     0.25,
     0.5,
     0.75,
     0.25 / 0.75,
     1.0 / 3.0},
    // a = 0: every coefficient but S4 and S6 is 0, none undefined.
    {"no 1-1 cases",
     {1, 0, 0},
     {0, 1, 0},
     0.0,
     0.0,
     1.0 / 3.0,
     0.0,
     (1.0 / 3.0) / (2.0 + 1.0 / 3.0)},
};

TEST_F(BinaryTest, SimilarityCoefficientsOfOnePair) {
    for (const auto& c : kPairCases) {
        const double expected[] = {0, 0, c.s2, c.s3, c.s4, c.s5, c.s6};
        for (int s = kS2; s <= kS6; ++s) {
            const auto acc = runOneBlock(CaseBlock::of({c.x, c.y}), s);
            expectCoefficient(acc.at(2, 1), expected[s],
                              std::string(c.fault) + " " + kSelectorNames[s]);
        }
    }
    EXPECT_EQ(orv::kernel::pendingError(), 0);
}

// The diagonal for a variable with a share a of ones: S2 = a, S3 = S5 = 1 (MissingCode when
// a = 0), S4 = 1, S6 = 1 / (3 - 2a).
TEST_F(BinaryTest, DiagonalFollowsTheSameFormulas) {
    const struct {
        const char* fault;
        std::vector<double> x;
        double a;
    } cases[] = {
        {"a quarter of ones", {1, 0, 0, 0}, 0.25},
        {"all ones", {1, 1, 1}, 1.0},
        {"all zeros: S3 and S5 undefined", {0, 0, 0, 0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        const double s35 = c.a == 0.0 ? M : 1.0;
        const double expected[] = {0, 0, c.a, s35, 1.0, s35, 1.0 / (3.0 - 2.0 * c.a)};
        for (int s = kS2; s <= kS6; ++s) {
            const auto acc = runOneBlock(CaseBlock::of({c.x}), s);
            expectCoefficient(acc.at(1, 1), expected[s],
                              std::string(c.fault) + " " + kSelectorNames[s]);
        }
    }
}

TEST_F(BinaryTest, TablesHoldProportionsInTheirColumnsAndAuxTheTotals) {
    // Pair (2, 1): row variable 2, column variable 1. a: x2 = 1, x1 = 1; b: x2 = 1, x1 = 0 ...
    const auto acc = runOneBlock(
        CaseBlock::of({{1, 0, 0, 1, 0, 0, 0, 1, 1, 1}, {1, 1, 1, 0, 0, 0, 0, 1, 1, 0}}), kS2);
    EXPECT_EQ(acc.total(2, 1), 10.0);
    EXPECT_NEAR(acc.cell(2, 1, 0), 0.3, 1e-15) << "a";
    EXPECT_NEAR(acc.cell(2, 1, 1), 0.2, 1e-15) << "b";
    EXPECT_NEAR(acc.cell(2, 1, 2), 0.2, 1e-15) << "c";
    EXPECT_NEAR(acc.cell(2, 1, 3), 0.3, 1e-15) << "d";
    EXPECT_EQ(acc.total(1, 1), 10.0);
    EXPECT_NEAR(acc.cell(1, 1, 0), 0.5, 1e-15);
    EXPECT_EQ(acc.cell(1, 1, 1), 0.0);
}

TEST_F(BinaryTest, TableOrientationRowIsTheLaterVariable) {
    // x1 = 1 and x2 = 0 in 3 cases, x1 = 0 and x2 = 1 in 1 case: in pair (2, 1) that is c = 3, b
    // = 1.
    const auto acc = runOneBlock(CaseBlock::of({{1, 1, 1, 0}, {0, 0, 0, 1}}), kS2);
    EXPECT_NEAR(acc.cell(2, 1, 1), 0.25, 1e-15);
    EXPECT_NEAR(acc.cell(2, 1, 2), 0.75, 1e-15);
}

// ---------------------------------------------------------------------------------------------
// Frequencies.
// ---------------------------------------------------------------------------------------------
TEST_F(BinaryTest, FrequenciesCountCasesThatManyTimesNonPositiveOnesTakeNoPart) {
    // Rows (x, y, f): (1,1,3) (0,1,0) (1,0,-1) (0,0,2) (1,0,2). The cases of frequency 0 and -1
    // take no part: a = 3, b = 2, c = 0, d = 2, n = 7.
    const auto block = CaseBlock::of({{1, 0, 1, 0, 1}, {1, 1, 0, 0, 0}}, {3, 0, -1, 2, 2});
    for (int s = kS2; s <= kS6; ++s) {
        const auto weighted = runOneBlock(block, s, 1);
        EXPECT_EQ(weighted.total(2, 1), 7.0) << kSelectorNames[s];
        // The same table by replicating the cases.
        const auto replicated = runOneBlock(
            CaseBlock::of({{1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 0, 0, 0, 0}}), s);
        EXPECT_NEAR(weighted.at(2, 1), replicated.at(2, 1), 1e-15) << kSelectorNames[s];
    }
    EXPECT_NEAR(runOneBlock(block, kS2, 1).at(2, 1), 3.0 / 7.0, 1e-15);
    EXPECT_NEAR(runOneBlock(block, kS4, 1).at(2, 1), 5.0 / 7.0, 1e-15);
}

TEST_F(BinaryTest, FrequencyColumnIsIgnoredWithoutAFrequencyVariable) {
    const auto block = CaseBlock::of({{1, 0, 1, 0}, {1, 0, 0, 0}}, {5, 9, -2, 0});
    const auto acc = runOneBlock(block, kS2, 0);
    EXPECT_EQ(acc.total(2, 1), 4.0);
    EXPECT_NEAR(acc.at(2, 1), 0.25, 1e-15);
}

TEST_F(BinaryTest, ANegativeFrequencyCannotCancelACase) {
    // (1,1) with frequency 1 and (0,0) with -1: the second takes no part, so a = 1 and n = 1,
    // and every coefficient of that table is 1.
    const auto kept = CaseBlock::of({{1, 0}, {1, 0}}, {1, -1});
    for (int s = kS2; s <= kS6; ++s) {
        const auto acc = runOneBlock(kept, s, 1);
        EXPECT_EQ(acc.total(2, 1), 1.0) << kSelectorNames[s];
        EXPECT_EQ(acc.at(2, 1), 1.0) << kSelectorNames[s];
    }
    // Only frequencies of 0 or less: the pair has no case and no value.
    const auto none = CaseBlock::of({{1, 0}, {1, 0}}, {0, -1});
    for (int s = kS2; s <= kS6; ++s)
        EXPECT_EQ(runOneBlock(none, s, 1).at(2, 1), M) << kSelectorNames[s];
}

// ---------------------------------------------------------------------------------------------
// Coding check.
// ---------------------------------------------------------------------------------------------
struct CodingCase {
    const char* fault;
    double value;
    bool accepted;
};
const CodingCase kCodingCases[] = {
    {"value 2 accepted", 2.0, false},
    {"value 0.5 accepted", 0.5, false},
    {"negative one accepted (sign dropped)", -1.0, false},
    {"tiny nonzero 1e-9 taken for 0 (single precision keeps it)", 1e-9, false},
    {"huge value converted to single precision without a guard", 1e300, false},
    {"not a number accepted", std::numeric_limits<double>::quiet_NaN(), false},
    {"1.00000001 refused although it rounds to 1 in single precision", 1.00000001, true},
    {"0.99999999 refused although it rounds to 1 in single precision", 0.99999999, true},
    {"negative zero refused", -0.0, true},
};

TEST_F(BinaryTest, ValuesMustBeZeroOrOneAfterRoundingToSinglePrecision) {
    for (const auto& c : kCodingCases) {
        for (int s : {kTetrachoric, kS2, kS6}) {
            SetUp();
            // The value sits in the last row of the last of three variables.
            const auto block = CaseBlock::of({{1, 0, 1, 0}, {0, 0, 1, 1}, {1, 0, 1, c.value}});
            const auto acc = runOneBlock(block, s);
            const std::string what = std::string(c.fault) + " " + kSelectorNames[s];
            if (c.accepted) {
                EXPECT_EQ(orv::kernel::pendingError(), 0) << what;
                EXPECT_NE(acc.at(3, 1), -12345.0) << what;
            } else {
                EXPECT_EQ(orv::kernel::pendingError(), 4) << what;
                EXPECT_TRUE(printedError(kModuleNumber, 4)) << what << "\n" << output();
                // Stopped at once: the pairs after the offending one were never counted.
                EXPECT_EQ(acc.total(3, 3), 0.0) << what;
                EXPECT_EQ(acc.at(3, 3), -12345.0) << what;
            }
        }
    }
}

TEST_F(BinaryTest, CodingErrorIsReportedOnceAndStopsBeforeFinishing) {
    const auto block = CaseBlock::of({{1, 2, 0.5}, {1, 0, 1}});
    const auto acc = runOneBlock(block, kS3);
    std::size_t count = 0;
    for (std::size_t at = output().find("\"number\":4,"); at != std::string::npos;
         at = output().find("\"number\":4,", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << output();
    EXPECT_EQ(acc.at(1, 1), -12345.0);  // the first pair is not finished either
}

// ---------------------------------------------------------------------------------------------
// Missing values: pairwise deletion.
// ---------------------------------------------------------------------------------------------
TEST_F(BinaryTest, MissingValueRemovesTheCaseOnlyFromPairsWithThatVariable) {
    // Variable C misses its value in the last case.
    const auto block = CaseBlock::of({{1, 0, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, M}});
    const auto acc = runOneBlock(block, kS2);
    EXPECT_EQ(acc.total(2, 1), 4.0) << "the case still counts for A and B";
    EXPECT_EQ(acc.total(3, 1), 3.0);
    EXPECT_EQ(acc.total(3, 2), 3.0);
    EXPECT_EQ(acc.total(3, 3), 3.0);
    EXPECT_NEAR(acc.at(2, 1), 0.5, 1e-15);
    EXPECT_NEAR(acc.at(3, 1), 1.0 / 3.0, 1e-15);  // (C, A) = (0,1) (1,0) (1,1): a = 1/3
    EXPECT_EQ(orv::kernel::pendingError(), 0);
}

TEST_F(BinaryTest, PairWithoutJointCasesIsMissingForEveryCommand) {
    const auto block = CaseBlock::of({{1, 0, M, M}, {M, M, 0, 1}});
    for (int s = kTetrachoric; s <= kS6; ++s) {
        const auto acc = runOneBlock(block, s);
        EXPECT_EQ(acc.at(2, 1), M) << kSelectorNames[s];
        EXPECT_EQ(acc.total(2, 1), 0.0) << kSelectorNames[s];
    }
    EXPECT_NEAR(runOneBlock(block, kS2).at(1, 1), 0.5, 1e-15);
    EXPECT_EQ(runOneBlock(block, kTetrachoric).at(1, 1), 1.0);
    EXPECT_EQ(runOneBlock(block, kTetrachoric).at(2, 2), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Blocks.
// ---------------------------------------------------------------------------------------------
TEST_F(BinaryTest, CountsAccumulateOverBlocksAndOnlyTheLastFinishes) {
    const std::vector<double> x = {1, 0, 1, 1, 0, 1, 0}, y = {1, 1, 0, 1, 0, 0, 0};
    for (int s = kS2; s <= kS6; ++s) {
        const auto whole = runOneBlock(CaseBlock::of({x, y}), s);
        Accumulation parts(2);
        parts.add(CaseBlock::of({{1, 0, 1}, {1, 1, 0}}), s, kBlockMore);
        EXPECT_EQ(parts.at(2, 1), -12345.0) << "finished before the last block";
        EXPECT_EQ(parts.cell(2, 1, 0), 1.0) << "counts, not proportions, between blocks";
        EXPECT_EQ(parts.total(2, 1), 3.0);
        parts.add(CaseBlock::of({{1, 0, 1, 0}, {1, 0, 0, 0}}), s, kBlockLast);
        EXPECT_EQ(parts.total(2, 1), 7.0);
        EXPECT_NEAR(parts.at(2, 1), whole.at(2, 1), 1e-15) << kSelectorNames[s];
        EXPECT_NEAR(parts.cell(2, 1, 0), 2.0 / 7.0, 1e-15);
    }
}

TEST_F(BinaryTest, TetrachoricDiagonalIsOneOnEveryCall) {
    Accumulation acc(3);
    const auto block = CaseBlock::of({{1, 1, 1}, {1, 0, 1}, {0, 1, 0}});
    acc.add(block, kTetrachoric, kBlockMore);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(acc.at(i, i), 1.0) << i;
    EXPECT_EQ(acc.at(2, 1), -12345.0);
    acc.add(block, kTetrachoric, kBlockLast);
    // Variable 1 is constant: its off-diagonal pairs are undefined, its diagonal is 1.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(acc.at(i, i), 1.0) << i;
    EXPECT_EQ(acc.at(2, 1), M);
    EXPECT_EQ(acc.at(3, 1), M);
}

// ---------------------------------------------------------------------------------------------
// Interrupts: INTCHK once per row variable, common message 21.
// ---------------------------------------------------------------------------------------------
TEST_F(BinaryTest, InterruptAfterARowVariableStopsWithCommonMessage21) {
    const auto block = CaseBlock::of({{1, 0, 1}, {1, 1, 0}, {0, 1, 1}});
    orv::kernel::scheduleInterrupt(2);  // the poll after row variable 2
    const auto acc = runOneBlock(block, kS2);
    EXPECT_EQ(orv::kernel::pendingError(), kCommonMsgInterrupted);
    EXPECT_TRUE(printedError(gModule.commonCatalog, kCommonMsgInterrupted)) << output();
    EXPECT_EQ(acc.total(2, 2), 3.0) << "pairs of row variable 2 are done";
    EXPECT_NEAR(acc.at(2, 1), 1.0 / 3.0, 1e-15) << "pair (2, 1) finished";
    EXPECT_EQ(acc.total(3, 1), 0.0) << "row variable 3 must not start";
    EXPECT_EQ(acc.at(3, 3), -12345.0);
}

TEST_F(BinaryTest, InterruptIsPolledOncePerRowVariable) {
    const auto block = CaseBlock::of({{1, 0}, {1, 1}, {0, 1}});
    orv::kernel::scheduleInterrupt(3);  // the third poll: after the last row variable
    auto acc = runOneBlock(block, kS4);
    EXPECT_EQ(orv::kernel::pendingError(), kCommonMsgInterrupted);
    EXPECT_EQ(acc.total(3, 3), 2.0);
    orv::kernel::clearPendingError();
    orv::kernel::scheduleInterrupt(4);  // one poll more than there are row variables
    acc = runOneBlock(block, kS4);
    EXPECT_EQ(orv::kernel::pendingError(), 0);
    orv::kernel::scheduleInterrupt(0);
}

TEST_F(BinaryTest, InterruptOfTetrachoricLeavesTheDiagonalUnset) {
    orv::kernel::scheduleInterrupt(1);
    const auto acc = runOneBlock(CaseBlock::of({{1, 0, 1}, {1, 1, 0}}), kTetrachoric);
    EXPECT_EQ(orv::kernel::pendingError(), kCommonMsgInterrupted);
    EXPECT_EQ(acc.at(2, 2), -12345.0);
}

// ---------------------------------------------------------------------------------------------
// Tetrachoric correlation.
// ---------------------------------------------------------------------------------------------

// The tetrachoric coefficient of one 2x2 table given by its cell counts (a: x_i = 1, x_j = 1;
// b: 1, 0; c: 0, 1; d: 0, 0), passed as four cases with frequencies; i is variable 2.
double tetrachoricOfTable(double a, double b, double c, double d) {
    const auto block = CaseBlock::of({{1, 0, 1, 0}, {1, 1, 0, 0}}, {a, b, c, d});
    return runOneBlock(block, kTetrachoric, 1).at(2, 1);
}

struct DocumentedTable {
    const char* fault;
    double a, b, c, d;
    double expected;  // M: no estimate
    double tolerance;
};
// sin(0.3 pi): with both thresholds 0 the equation is p - 1/4 = arcsin(rho) / (2 pi).
// 0.6070728129 from the SciPy reference below (table 3, 2, 1, 4).
const DocumentedTable kDocumentedTables[] = {
    {"independence must give 0 (first step must not move)", 0.25, 0.25, 0.25, 0.25, 0.0, 1e-12},
    {"balanced association: quadrature of arcsin", 0.4, 0.1, 0.1, 0.4, 0.80901699437494742, 1e-6},
    {"perfect balanced association has no root in (-1, 1)", 0.5, 0.0, 0.0, 0.5, M, 0},
    {"an empty cell puts the solution on the boundary (+1), not at 0.99", 0.4, 0.0, 0.1, 0.5, M, 0},
    {"no convergence within 20 steps", 0.0, 0.1, 0.2, 0.7, M, 0},
    {"moderate association", 0.3, 0.2, 0.1, 0.4, 0.6070728129, 1e-4},
    {"mirror: column categories exchanged flips the sign", 0.2, 0.3, 0.4, 0.1, -0.6070728129, 1e-4},
    {"row variable constant (a marginal of 0)", 0.0, 0.0, 0.6, 0.4, M, 0},
    {"column variable constant", 0.3, 0.0, 0.7, 0.0, M, 0},
};

TEST_F(BinaryTest, TetrachoricOfDocumentedTables) {
    for (const auto& t : kDocumentedTables) {
        // Counts ten times the proportions: the pair total divides them back.
        const double value = tetrachoricOfTable(10 * t.a, 10 * t.b, 10 * t.c, 10 * t.d);
        if (t.expected == M)
            EXPECT_EQ(value, M) << t.fault;
        else
            EXPECT_NEAR(value, t.expected, t.tolerance) << t.fault;
    }
}

TEST_F(BinaryTest, MirrorTablesGiveExactlyOppositeValues) {
    // Exchanging the column categories leads the reduction to the same cell and marginals,
    // so only the sign changes. The row variable's marginals are tied (0.5): exchanging its
    // categories makes the reduction pick the other cell, and Newton's method (tolerance 1e-5)
    // approaches the root from the other side, so the values agree to the solve's accuracy.
    const double value = tetrachoricOfTable(3, 2, 1, 4);
    EXPECT_EQ(tetrachoricOfTable(2, 3, 4, 1), -value);          // column categories exchanged
    EXPECT_NEAR(tetrachoricOfTable(1, 4, 3, 2), -value, 1e-6);  // row categories exchanged
    EXPECT_NEAR(tetrachoricOfTable(4, 1, 2, 3), value, 1e-6);   // both exchanged
    EXPECT_NEAR(tetrachoricOfTable(3, 1, 2, 4), value, 1e-6);   // variables exchanged
}

TEST(EstimateTetrachoric, NewtonSolveForRhoIsAllowedExactlyTwentySteps) {
    // The reductions of the tables (0, 1, 4, 95) and (0, 2, 3, 95): cell p = 0 and the
    // single-precision marginals. The solve creeps towards -1: the procedure meets its
    // tolerance on the 20th step for the first and would need a 21st for the second. The
    // counts of steps come from a transcription of the procedure in Python (not a reference
    // for the values, which the empty cell makes artefacts of the quadrature; TETRACHORIC
    // itself gives such tables the missing value, see EmptyCellIsOnTheBoundary).
    double rho = 0.0;
    int status = -1;
    EstimateTetrachoric(0.0, static_cast<float>(0.01), static_cast<float>(0.04), rho, status);
    EXPECT_EQ(status, 0) << "converges on the 20th step";
    EXPECT_LT(rho, -0.7);
    EstimateTetrachoric(0.0, static_cast<float>(0.02), static_cast<float>(0.03), rho, status);
    EXPECT_EQ(status, 3) << "a 21st step must not be taken";
}

TEST_F(BinaryTest, EmptyCellIsOnTheBoundary) {
    // With one empty cell and both variables varying, the bivariate normal's likelihood rises
    // to its supremum at rho = +1 or -1 (only there can the empty cell's probability be 0), so
    // no value inside (-1, 1) is the estimate. The Titanic's first class (325) and crew (885)
    // among the 2,201 aboard, no one in both, gave -0.9427; each cell empty in turn, and a
    // table with a near-empty cell, which stays an estimate.
    const struct {
        const char* fault;
        double a, b, c, d;
        bool missing;
    } cases[] = {
        {"Titanic: first class x crew", 0, 325, 885, 991, true},
        {"empty (1, 0) cell", 40, 0, 10, 50, true},
        {"empty (0, 1) cell", 40, 10, 0, 50, true},
        {"empty (0, 0) cell", 50, 10, 40, 0, true},
        {"one case in the cell is an ordinary table", 1, 325, 885, 990, false},
    };
    for (const auto& c : cases) {
        const double value = tetrachoricOfTable(c.a, c.b, c.c, c.d);
        if (c.missing)
            EXPECT_EQ(value, M) << c.fault;
        else
            EXPECT_NE(value, M) << c.fault;
    }
}

TEST(BinaryCommands, EmptyCellPairsAreCountedInOneNote) {
    // FIRST x CREW has an empty (1, 1) cell; FIRST x OTHER and CREW x OTHER do not.
    std::string text = "FIRST,CREW,OTHER\n";
    const struct {
        const char* row;
        int count;
    } rows[] = {{"1,0,1\n", 200}, {"1,0,0\n", 125}, {"0,1,1\n", 400},
                {"0,1,0\n", 485}, {"0,0,1\n", 500}, {"0,0,0\n", 491}};
    for (const auto& r : rows)
        for (int k = 0; k < r.count; ++k) text += r.row;
    orv::test::ModuleHarness harness;
    ASSERT_FALSE(harness.use("titanic.csv", text).empty());
    const auto lines = harness.run("TETRACHORIC FIRST CREW OTHER");
    EXPECT_TRUE(
        orv::test::hasNumbered(lines, "message", kModuleNumber, kModuleMsgTetrachoricOnBoundary));
    const auto matrices = orv::test::linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 1u);
    const auto values = orv::test::matrixValues(matrices[0]);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(std::isnan(values[1][0])) << "FIRST x CREW must be missing";
    EXPECT_FALSE(std::isnan(values[2][0]));
    EXPECT_FALSE(std::isnan(values[2][1]));
    // A table without an empty cell gives no note.
    EXPECT_FALSE(orv::test::hasNumbered(harness.run("TETRACHORIC FIRST OTHER"), "message",
                                        kModuleNumber, kModuleMsgTetrachoricOnBoundary));
}

TEST(EstimateTetrachoric, StatusCodes) {
    const struct {
        const char* fault;
        double p, h, k;
        int status;
    } cases[] = {
        {"a zero marginal must give status 4", 0.0, 0.0, 0.3, 4},
        {"a marginal above one half must give status 4", 0.2, 0.3, 0.6, 4},
        {"a negative marginal must give status 4", 0.0, 0.3, -0.1, 4},
        {"leaving (-1, 1) twice must give status 2", 0.5, 0.5, 0.5, 2},
        {"no convergence must give status 3", 0.0, 0.1, 0.2, 3},
        {"an exact one half marginal is accepted", 0.3, 0.5, 0.5, 0},
    };
    for (const auto& c : cases) {
        double rho = 42.0;
        int status = -9;
        EstimateTetrachoric(c.p, c.h, c.k, rho, status);
        EXPECT_EQ(status, c.status) << c.fault;
        if (c.status != 0) {
            EXPECT_EQ(rho, 0.0) << c.fault << ": rho is 0 unless successful";
        }
    }
    double rho = 0.0;
    int status = 7;
    EstimateTetrachoric(0.3, 0.5, 0.5, rho, status);  // p - 1/4 = arcsin(rho) / (2 pi)
    EXPECT_NEAR(rho, std::sin(2 * std::numbers::pi * 0.05), 1e-6);
}

TEST(EstimateTetrachoric, ThresholdsAreNormalQuantiles) {
    // Skewed marginals h = k = 0.2 (thresholds 0.8416, far from the start value's error):
    // the orthant probability at rho = 0.5 from SciPy,
    //   z = stats.norm.isf(0.2)
    //   stats.multivariate_normal.cdf([-z, -z], mean=[0, 0], cov=[[1, .5], [.5, 1]],
    //                                 abseps=1e-13, releps=1e-13) -> 0.08715056666457008
    double rho = 0.0;
    int status = -1;
    EstimateTetrachoric(0.08715056666457008, 0.2, 0.2, rho, status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(rho, 0.5, 1e-6);
}

// Reference maximum-likelihood tetrachoric correlations of tables without empty cells: the
// thresholds t = Phi^-1(P(x = 0)) from the marginals, rho solving
// P(X <= t_i, Y <= t_j; rho) = d, by SciPy 1.10 (/usr/bin/python3):
//   from scipy import stats, optimize
//   def ref(a, b, c, d):
//       n = a + b + c + d; a, b, c, d = a / n, b / n, c / n, d / n
//       ti, tj = stats.norm.ppf(c + d), stats.norm.ppf(b + d)
//       F = lambda r: stats.multivariate_normal.cdf([ti, tj], mean=[0, 0],
//               cov=[[1, r], [r, 1]], abseps=1e-13, releps=1e-13) - d
//       return optimize.brentq(F, -0.999999, 0.999999, xtol=1e-13)
// Cross-checked with Phi(ti) Phi(tj) + the integral of the bivariate density along rho by
// scipy.integrate.quad: the two agree to 2e-14. Tables of 10000 cases were generated from
// bivariate normal laws with the marginals and correlations noted.
struct ReferenceTable {
    double a, b, c, d;
    double rho;
};
const ReferenceTable kReference[] = {
    // Small tables.
    {12, 5, 7, 20, 0.6417229538},
    {3, 9, 8, 2, -0.7607071909},
    {25, 30, 10, 35, 0.3876624418},
    {1, 4, 6, 89, 0.3267677254},
    {7, 1, 2, 9, 0.8857893328},
    {40, 10, 5, 45, 0.8981456585},
    // Marginals 0.5 and 0.5.
    {718, 4282, 4282, 718, -0.8999538372},
    {1476, 3524, 3524, 1476, -0.5999176502},
    {2180, 2820, 2820, 2180, -0.1997099805},
    {2985, 2015, 2015, 2985, 0.3000399062},
    {3734, 1266, 1266, 3734, 0.6999625567},
    {3976, 1024, 1024, 3976, 0.8000617558},
    {4282, 718, 718, 4282, 0.8999538372},
    {4609, 391, 391, 4609, 0.9699739754},
    {391, 4609, 4609, 391, -0.9699739754},
    {4775, 225, 225, 4775, 0.9900236577},
    // Marginals 0.3 and 0.6.
    {279, 2721, 5721, 1279, -0.9001772325},
    {915, 2085, 5085, 1915, -0.5999773786},
    {1526, 1474, 4474, 2526, -0.2003194330},
    {2199, 801, 3801, 3199, 0.3002688024},
    {2734, 266, 3266, 3734, 0.7000132494},
    {2863, 137, 3137, 3863, 0.7996546886},
    {2970, 30, 3030, 3970, 0.8999184266},
    // Marginals 0.15 and 0.4.
    {1, 1499, 3999, 4501, -0.8993107494},
    {118, 1382, 3882, 4618, -0.5996720355},
    {425, 1075, 3575, 4925, -0.1997192638},
    {881, 619, 3119, 5381, 0.3000492984},
    {1289, 211, 2711, 5789, 0.6996939990},
    {1392, 108, 2608, 5892, 0.8004280772},
    {1476, 24, 2524, 5976, 0.8994332151},
    // Marginals 0.7 and 0.2.
    {200, 6800, 1800, 1200, -0.9001011337},
    {714, 6286, 1286, 1714, -0.6000083777},
    {1196, 5804, 804, 2196, -0.2002548092},
    {1673, 5327, 327, 2673, 0.3004279322},
    {1949, 5051, 51, 2949, 0.6992074290},
    {1986, 5014, 14, 2986, 0.8008233619},
    {1999, 5001, 1, 2999, 0.8896399269},
    // Marginals 0.1 and 0.1, 0.2 and 0.2.
    {2, 998, 998, 8002, -0.6126214757},
    {48, 952, 952, 8048, -0.2019024491},
    {216, 784, 784, 8216, 0.2996505071},
    {468, 532, 532, 8468, 0.7002478045},
    {562, 438, 438, 8562, 0.7995985479},
    {689, 311, 311, 8689, 0.9002277794},
    {829, 171, 171, 8829, 0.9700767341},
    {1842, 158, 158, 7842, 0.9899987241},
    // Marginals 0.85 and 0.35, 0.4 and 0.45, 0.6 and 0.3.
    {2045, 6455, 1455, 45, -0.9002779782},
    {2388, 6112, 1112, 388, -0.6002953270},
    {2795, 5705, 705, 795, -0.2003580390},
    {3218, 5282, 282, 1218, 0.3005854218},
    {3460, 5040, 40, 1460, 0.7009970842},
    {3489, 5011, 11, 1489, 0.7979365383},
    {3714, 286, 786, 5214, 0.9499119744},
    {128, 5872, 2872, 1128, -0.9499422331},
};

// The 8-point rule integrates the density along rho well while |rho| <= 0.8; nearer +-1 the
// density peaks sharply at the end of the path and the rule loses accuracy (largest difference
// seen: 9.6e-4 at rho = 0.99, 1.6e-4 at 0.97).
constexpr double kAgreementInner = 1e-4;
constexpr double kAgreementOuter = 2e-3;

TEST_F(BinaryTest, TetrachoricAgreesWithAnIndependentMaximumLikelihoodSolution) {
    double largestInner = 0.0, largestOuter = 0.0;
    for (const auto& t : kReference) {
        const double value = tetrachoricOfTable(t.a, t.b, t.c, t.d);
        ASSERT_NE(value, M) << t.a << " " << t.b << " " << t.c << " " << t.d;
        const double difference = std::fabs(value - t.rho);
        const bool inner = std::fabs(t.rho) <= 0.8;
        EXPECT_LE(difference, inner ? kAgreementInner : kAgreementOuter)
            << t.a << " " << t.b << " " << t.c << " " << t.d << " -> " << value << " vs " << t.rho;
        (inner ? largestInner : largestOuter) = std::fmax(inner ? largestInner : largestOuter,
                                                          difference);
    }
    std::cout << "largest difference |rho| <= 0.8: " << largestInner
              << ", |rho| > 0.8: " << largestOuter << "\n";
}

TEST_F(BinaryTest, TetrachoricOfATableDoesNotDependOnVariableOrderOrTies) {
    // Tied marginals take the row's 1 and the column's 0 category; the other choice must give
    // the same value up to rounding. Reference 0.3090169944 (sin(0.1 pi), both thresholds 0).
    EXPECT_NEAR(tetrachoricOfTable(3, 2, 2, 3), std::sin(0.1 * std::numbers::pi), 1e-6);
    for (const auto& t : kReference) {
        const double forward = tetrachoricOfTable(t.a, t.b, t.c, t.d);
        const double transposed = tetrachoricOfTable(t.a, t.c, t.b, t.d);
        EXPECT_NEAR(forward, transposed, 1e-7) << t.a << " " << t.b << " " << t.c << " " << t.d;
    }
}

TEST_F(BinaryTest, TetrachoricMatrixOfSeveralVariables) {
    // Tables (row variable first): (v2, v1) = 3, 3, 3, 3 (independent); (v3, v1) and (v3, v2)
    // both 4, 1, 2, 5, whose reference value is 0.7230630795 (SciPy, as for kReference).
    const std::vector<double> v1 = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<double> v2 = {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0};
    const std::vector<double> v3 = {1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0};
    const auto acc = runOneBlock(CaseBlock::of({v1, v2, v3}), kTetrachoric);
    EXPECT_NEAR(acc.at(2, 1), 0.0, 1e-12);
    EXPECT_NEAR(acc.at(3, 1), 0.7230630795, 1e-4);
    EXPECT_NEAR(acc.at(3, 2), 0.7230630795, 1e-4);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(acc.at(i, i), 1.0);
    EXPECT_EQ(orv::kernel::pendingError(), 0);
}

// ---------------------------------------------------------------------------------------------
// Through the module's command entry point, on a data file.
// ---------------------------------------------------------------------------------------------
TEST(BinaryCommands, ComputeTheMatrixAndPairCounts) {
    orv::test::ModuleHarness harness;
    ASSERT_FALSE(harness.use("binary.csv", "A,B,C\n1,1,0\n1,0,1\n0,0,1\n0,1,\n1,1,1\n").empty());
    // LISTWISE: the case with C missing is left out everywhere; (B, A) = 2, 1, 0, 1 of 4.
    auto lines = harness.run("S2 A B C");
    auto matrices = orv::test::linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 1u);
    auto values = orv::test::matrixValues(matrices[0]);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_NEAR(values[0][0], 0.75, 1e-12);
    EXPECT_NEAR(values[1][0], 0.5, 1e-12);
    EXPECT_TRUE(orv::test::hasNumbered(lines, "message", kModuleNumber, 21));
    // PAIRWISE: pair (B, A) now has 5 cases, a = 2/5; the pair counts differ and are printed.
    lines = harness.run("S2 A B C / PAIRWISE");
    matrices = orv::test::linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 2u);
    values = orv::test::matrixValues(matrices[0]);
    EXPECT_NEAR(values[1][0], 0.4, 1e-12);
    EXPECT_TRUE(orv::test::hasNumbered(lines, "message", kModuleNumber, 22));
    const auto counts = orv::test::matrixValues(matrices[1]);
    EXPECT_EQ(counts[1][0], 5.0);
    EXPECT_EQ(counts[2][0], 4.0);
}

TEST(BinaryCommands, DataNotCodedZeroOneGiveErrorFourAndNoMatrix) {
    orv::test::ModuleHarness harness;
    ASSERT_FALSE(harness.use("coded.csv", "A,B\n1,1\n0,2\n1,0\n").empty());
    for (const char* command : {"S4 A B", "TETRACHORIC A B"}) {
        const auto lines = harness.run(command);
        EXPECT_TRUE(orv::test::hasNumbered(lines, "error", kModuleNumber, 4)) << command;
        EXPECT_TRUE(orv::test::linesOf(lines, "matrix").empty()) << command;
    }
}

}  // namespace
