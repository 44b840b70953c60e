// The rank measures on the kernel's threads: SPEARMAN, GAMMA, MU2 and TAU give the results,
// the case counts and the TieSum of the serial walk (one thread), to the bit, on 2, 8 and 15
// threads; an interrupt polled between two rounds leaves the caller's matrices and TieSum as
// they were and is reported once; when the memory of the parts is refused the serial walk runs
// instead, with the same results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/interrupt.h"
#include "kernel/core/memory.h"
#include "kernel/core/thread_pool.h"
#include "kernel/output/output.h"
#include "measures/rank_rounds.h"
#include "measures/ranks.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"
#include "tests/measures/rank_test_support.h"

namespace {

using namespace orv::test;

constexpr Measure kAllMeasures[] = {Measure::kSpearman, Measure::kGamma, Measure::kMu2,
                                    Measure::kTau};

// A sentinel the routines never write: what the caller's arrays hold before a call.
constexpr double kUntouched = -7.25;
constexpr float kUntouchedTieSum = -3.5f;

struct WalkRun {
    std::vector<double> result;
    std::vector<double> aux;
    float tieSum = 0.0f;
    int pendingError = 0;
};

// One call on a copy of the case matrix (SPEARMAN ranks it in place), the caller's arrays
// filled with kUntouched and TieSum with kUntouchedTieSum.
WalkRun RunOnce(Measure measure, const std::vector<double>& caseMatrix, int cases, int nvar) {
    std::vector<double> matrix = caseMatrix;
    const int npack = static_cast<int>(packedSize(nvar));
    WalkRun out{std::vector<double>(npack, kUntouched), std::vector<double>(2 * npack, kUntouched)};
    std::vector<double> workA(cases + 1), workB(cases + 1);
    std::vector<int> orderA(cases + 1), orderB(cases + 1);
    TieSum = kUntouchedTieSum;
    switch (measure) {
        case Measure::kSpearman:
            ComputeSpearman(out.result.data(), matrix.data(), workA.data(), workB.data(),
                            out.aux.data(), orderA.data(), orderB.data(), cases, npack, cases,
                            nvar);
            break;
        case Measure::kTau:
            ComputeTau(out.result.data(), matrix.data(), workA.data(), workB.data(), out.aux.data(),
                       orderA.data(), orderB.data(), cases, npack, cases, nvar);
            break;
        case Measure::kGamma:
            ComputeGamma(out.result.data(), matrix.data(), out.aux.data(), cases, npack, cases,
                         nvar);
            break;
        case Measure::kMu2:
            ComputeMu2(out.result.data(), matrix.data(), out.aux.data(), cases, npack, cases, nvar);
            break;
    }
    out.tieSum = TieSum;
    out.pendingError = INQERR_EX();
    return out;
}

// Column-major cases of nvar variables and the two columns after them (frequency, weight) as
// the run driver lays them out. The variables: few levels with 5 % missing, near-distinct
// values, a grid of about 1000 levels with 20 % missing, a constant, values near 1e280 (MU2
// scales them) and a complete copy of the first variable's levels. Pairs so have every
// complete-case count from all cases down, ties and undefined values.
std::vector<double> MakeCases(int cases, int nvar, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> m(static_cast<std::size_t>(cases) * (nvar + 2), 1.0);
    for (int k = 1; k <= cases; ++k) {
        const double common = normal(random);
        for (int v = 1; v <= nvar; ++v) {
            const double raw = 0.7 * common + normal(random);
            double x = 0.0;
            switch ((v - 1) % 6) {
                case 0: x = unit(random) < 0.05 ? kMiss : std::round(raw * 2.0); break;
                case 1: x = std::round(raw * 1e6); break;
                case 2: x = unit(random) < 0.2 ? kMiss : std::round(raw * 100.0) / 100.0; break;
                case 3: x = 4.0; break;
                case 4: x = std::round(raw * 8.0) * 1e280; break;
                default: x = std::round(common * 3.0); break;
            }
            m[columnMajorIndex(k, v, cases)] = x;
        }
    }
    return m;
}

class RankParallelTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::kernel::setOutputStream(&output_);
        clearError();
    }
    void TearDown() override {
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::setAvailableMemory(0);
        orv::kernel::setPoolThreads(0);
        orv::kernel::setOutputStream(nullptr);
        clearError();
    }
    static void clearError() {
        const int zero = 0;
        SETERR_EX(&zero);
    }
    // How often the output holds common message 21 (the interrupt).
    int interruptMessages() const {
        const std::string text = output_.str();
        const std::string number = "Interrupted by the user";
        int found = 0;
        for (std::size_t at = text.find(number); at != std::string::npos;
             at = text.find(number, at + 1))
            ++found;
        return found;
    }
    std::ostringstream output_;
};

constexpr int kCases = 250000;
constexpr int kVariables = 6;

TEST_F(RankParallelTest, EveryThreadCountGivesTheSerialBits) {
    const std::vector<double> cases = MakeCases(kCases, kVariables, 41u);
    orv::kernel::setPoolThreads(2);
    ASSERT_GT(RankWalkParts(kCases, kVariables), 1) << "the data must take the parallel path";
    for (const Measure measure : kAllMeasures) {
        SCOPED_TRACE(MeasureName(measure));
        orv::kernel::setPoolThreads(1);
        ASSERT_EQ(RankWalkParts(kCases, kVariables), 1);
        const WalkRun serial = RunOnce(measure, cases, kCases, kVariables);
        ASSERT_EQ(serial.pendingError, 0);
        // GAMMA and MU2 leave TieSum alone; SPEARMAN and TAU set it to a pair's.
        const bool setsTieSum = measure == Measure::kSpearman || measure == Measure::kTau;
        ASSERT_EQ(serial.tieSum != kUntouchedTieSum, setsTieSum);
        for (const int threads : {2, 8, 15}) {
            orv::kernel::setPoolThreads(threads);
            const WalkRun parallel = RunOnce(measure, cases, kCases, kVariables);
            const std::string what = std::to_string(threads) + " threads";
            EXPECT_EQ(parallel.pendingError, 0) << what;
            // Bits, not values: vectors of doubles compare with ==, which would let -0 pass
            // for 0; every element here is a number or the MissingCode, none NaN.
            for (std::size_t p = 0; p < serial.result.size(); ++p) {
                EXPECT_EQ(std::signbit(parallel.result[p]), std::signbit(serial.result[p])) << what;
                EXPECT_EQ(parallel.result[p], serial.result[p]) << what << ", pair " << p;
            }
            EXPECT_EQ(parallel.aux, serial.aux) << what;
            EXPECT_EQ(parallel.tieSum, serial.tieSum) << what;
        }
    }
    // The serial walk polls before every case; the parallel one between rounds only, so a
    // poll far into the serial walk's first pair is never reached there.
    orv::kernel::setPoolThreads(8);
    for (const Measure measure : kAllMeasures) {
        clearError();
        orv::kernel::scheduleInterrupt(5000);
        const WalkRun parallel = RunOnce(measure, cases, kCases, kVariables);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(parallel.pendingError, 0) << MeasureName(measure) << ": not the parallel walk";
    }
}

// With 8 threads the 6 columns are ordered in one round (poll 1) and the 21 pairs take at
// least two rounds (polls 2 and 3): an interrupt at any of these polls, the last one included,
// leaves nothing of the walk in the caller's arrays or in TieSum.
TEST_F(RankParallelTest, AnInterruptBetweenRoundsCommitsNothingAndIsReportedOnce) {
    const std::vector<double> cases = MakeCases(kCases, kVariables, 43u);
    orv::kernel::setPoolThreads(8);
    for (const Measure measure : kAllMeasures) {
        for (const int poll : {1, 2, 3}) {
            const std::string what = std::string(MeasureName(measure)) + ", poll " +
                                     std::to_string(poll);
            clearError();
            output_.str("");
            orv::kernel::scheduleInterrupt(poll);
            const WalkRun run = RunOnce(measure, cases, kCases, kVariables);
            orv::kernel::scheduleInterrupt(0);
            EXPECT_NE(run.pendingError, 0) << what;
            EXPECT_EQ(interruptMessages(), 1) << what << ": " << output_.str();
            for (const double r : run.result) ASSERT_EQ(r, kUntouched) << what;
            for (const double a : run.aux) ASSERT_EQ(a, kUntouched) << what;
            EXPECT_EQ(run.tieSum, kUntouchedTieSum) << what;
        }
    }
}

// 300,000 cases of 6 variables on 8 threads: the parts' scratch (several bytes per case and
// part, in one request of more than 16 MB) is refused when the machine is said to have 12 MB
// free, while the serial walk's requests (one column of scratch each) are below what the
// allocator checks. The serial walk then runs: the same results, and a poll before every case.
TEST_F(RankParallelTest, RefusedPartScratchFallsBackOnTheSerialWalk) {
    constexpr int kMany = 300000;
    const std::vector<double> cases = MakeCases(kMany, kVariables, 47u);
    for (const Measure measure : kAllMeasures) {
        SCOPED_TRACE(MeasureName(measure));
        clearError();
        orv::kernel::setPoolThreads(1);
        const WalkRun serial = RunOnce(measure, cases, kMany, kVariables);
        orv::kernel::setPoolThreads(8);
        orv::kernel::setAvailableMemory(12'000'000);
        const WalkRun fallback = RunOnce(measure, cases, kMany, kVariables);
        EXPECT_EQ(fallback.pendingError, 0);
        EXPECT_EQ(fallback.result, serial.result);
        EXPECT_EQ(fallback.aux, serial.aux);
        EXPECT_EQ(fallback.tieSum, serial.tieSum);
        orv::kernel::scheduleInterrupt(5000);
        const WalkRun polled = RunOnce(measure, cases, kMany, kVariables);
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::setAvailableMemory(0);
        EXPECT_NE(polled.pendingError, 0) << "the walk did not poll as the serial one does";
        (void)orv::kernel::takeMemoryShortfall();
    }
}

TEST(RankRounds, PairOfIndexInvertsThePackedIndex) {
    for (int i = 1; i <= 3000; ++i)
        for (int j = 1; j <= i; j += (i > 50 ? 37 : 1)) {
            int a = 0;
            int b = 0;
            PairOfIndex(packedIndex(i, j), a, b);
            ASSERT_EQ(a, i) << j;
            ASSERT_EQ(b, j) << i;
        }
}

}  // namespace
