// Time of the rank-order measures SPEARMAN, GAMMA, MU2 and TAU on one by-group: the production
// O(N log N) routines against the direct O(N^2) ones at 20,000 cases x 5 variables, the
// production routines at 100,000 x 5 (ties, 5 % missing; the direct GAMMA, MU2 and TAU would
// take minutes there, 25 times their 20,000-case figures), and SPEARMAN at 100,000 x 10
// complete variables beside its two parts, ranking every variable once and the 55 moment
// passes over the pairs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "measures/rank_coefficients.h"
#include "measures/ranks.h"
#include "measures/ranks_direct.h"
#include "measures/spearman_ranks.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

// One by-group laid out as the run driver lays it out for the rank measures: all cases in one
// block, the leading dimension the case count. The variables mix many ties (few levels) and
// values rounded to a grid, correlated through a common factor.
struct Block {
    int cases = 0;
    int nvar = 0;
    std::vector<double> caseMatrix;
};

Block MakeBlock(int cases, int nvar, double missingRate, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Block block{cases, nvar, std::vector<double>(static_cast<std::size_t>(cases) * (nvar + 2))};
    for (int k = 1; k <= cases; ++k) {
        const double common = normal(random);
        for (int v = 1; v <= nvar; ++v) {
            const double raw = 0.6 * common + normal(random);
            double x = 0.0;
            switch (v % 3) {
                case 0: x = std::round(raw * 2.0); break;            // about 15 levels
                case 1: x = std::round(raw * 100.0) / 100.0; break;  // about 1000 levels
                default: x = std::round(raw * 10000.0); break;       // nearly distinct
            }
            if (unit(random) < missingRate) x = orv::kernel::kMissingCode;
            block.caseMatrix[columnMajorIndex(k, v, cases)] = x;
        }
    }
    return block;
}

void RunMeasure(const Block& block, int code, bool direct) {
    const int npack = static_cast<int>(packedSize(block.nvar));
    std::vector<double> result(npack, 0.0), aux(2 * static_cast<std::size_t>(npack), 0.0);
    std::vector<double> workA(block.cases), workB(block.cases);
    std::vector<int> orderA(block.cases), orderB(block.cases);
    const double* cases = block.caseMatrix.data();
    switch (code) {
        case kCommandSpearman: {
            // The production form ranks in place: it gets a copy (a small part of its time).
            std::vector<double> copy(block.caseMatrix);
            if (direct)
                ComputeSpearmanDirect(result.data(), copy.data(), workA.data(), workB.data(),
                                      aux.data(), orderA.data(), orderB.data(), block.cases, npack,
                                      block.cases, block.nvar);
            else
                ComputeSpearman(result.data(), copy.data(), workA.data(), workB.data(), aux.data(),
                                orderA.data(), orderB.data(), block.cases, npack, block.cases,
                                block.nvar);
            break;
        }
        case kCommandTau:
            (direct ? ComputeTauDirect : ComputeTau)(
                result.data(), cases, workA.data(), workB.data(), aux.data(), orderA.data(),
                orderB.data(), block.cases, npack, block.cases, block.nvar);
            break;
        case kCommandGamma:
            (direct ? ComputeGammaDirect : ComputeGamma)(
                result.data(), cases, aux.data(), block.cases, npack, block.cases, block.nvar);
            break;
        case kCommandMu2:
            (direct ? ComputeMu2Direct : ComputeMu2)(result.data(), cases, aux.data(), block.cases,
                                                     npack, block.cases, block.nvar);
            break;
    }
    benchmark::DoNotOptimize(result.data());
}

const Block& BlockOf(int cases, int nvar, double missingRate) {
    static const Block small = MakeBlock(20000, 5, 0.05, 1);
    static const Block large = MakeBlock(100000, 5, 0.05, 2);
    static const Block wide = MakeBlock(100000, 10, 0.0, 3);
    if (cases == 20000) return small;
    if (nvar == 10 && missingRate == 0.0) return wide;
    return large;
}

// Args: measure code, cases, variables, missing rate in percent, 1 for the direct form.
void BM_RankMeasure(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const Block& block = BlockOf(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                                 state.range(3) / 100.0);
    const bool direct = state.range(4) == 1;
    for (auto _ : state) RunMeasure(block, code, direct);
    state.counters["cases"] = block.cases;
    state.counters["pairs"] = static_cast<double>(packedSize(block.nvar));
}

void RankArgs(benchmark::internal::Benchmark* b) {
    for (int code : {kCommandSpearman, kCommandGamma, kCommandMu2, kCommandTau})
        b->Args({code, 20000, 5, 5, 1});
    for (int code : {kCommandSpearman, kCommandGamma, kCommandMu2, kCommandTau})
        b->Args({code, 20000, 5, 5, 0});
    for (int code : {kCommandSpearman, kCommandGamma, kCommandMu2, kCommandTau})
        b->Args({code, 100000, 5, 5, 0});
    b->Args(
        {kCommandSpearman, 100000, 5, 5, 1});  // the direct SPEARMAN, the one that takes seconds
    b->Args({kCommandSpearman, 100000, 10, 0, 0});
    b->Args({kCommandSpearman, 100000, 10, 0, 1});
    b->ArgNames({"code", "N", "n", "miss%", "direct"});
}
BENCHMARK(BM_RankMeasure)
    ->Apply(RankArgs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

// The two parts of SPEARMAN on complete variables: every variable ranked once in place ...
void BM_SpearmanRankingOnce(benchmark::State& state) {
    const Block& block = BlockOf(100000, 10, 0.0);
    std::vector<KeyedCase> keyed(SpearmanScratchElements(block.cases));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> copy(block.caseMatrix);
        state.ResumeTiming();
        for (int v = 1; v <= block.nvar; ++v) {
            int count = 0;
            long long orderedSincePoll = 0;
            RankColumnInPlace(copy.data() + columnMajorIndex(1, v, block.cases), block.cases,
                              keyed.data(), orderedSincePoll, count);
        }
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_SpearmanRankingOnce)->Unit(benchmark::kMillisecond);

// ... and one provisional-means pass per pair over the ranks, with the interrupt poll.
void BM_SpearmanMomentPasses(benchmark::State& state) {
    const Block& block = BlockOf(100000, 10, 0.0);
    std::vector<double> ranked(block.caseMatrix);
    std::vector<KeyedCase> keyed(SpearmanScratchElements(block.cases));
    for (int v = 1; v <= block.nvar; ++v) {
        int count = 0;
        long long orderedSincePoll = 0;
        RankColumnInPlace(ranked.data() + columnMajorIndex(1, v, block.cases), block.cases,
                          keyed.data(), orderedSincePoll, count);
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 1; i <= block.nvar; ++i)
            for (int j = 1; j <= i; ++j) {
                const double* a = ranked.data() + columnMajorIndex(1, i, block.cases);
                const double* b = ranked.data() + columnMajorIndex(1, j, block.cases);
                RankMoments moments;
                for (int k = 0; k < block.cases; ++k) {
                    if (INTCHK() == 1) break;
                    moments.add(a[k], b[k]);
                }
                sum += moments.correlation(0.0);
            }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SpearmanMomentPasses)->Unit(benchmark::kMillisecond);

// The rank measures at 1,000,000 cases x 10 variables (ties, 5 % missing) on a given number of
// the kernel's threads (SET THREADS): 1 is the serial walk, more the parallel rounds, which
// must give the same bits (tests/measures/rank_parallel_test.cpp) in less time.
// Args: measure code, threads.
void BM_RankMeasureThreads(benchmark::State& state) {
    static const Block million = MakeBlock(1000000, 10, 0.05, 4);
    const int code = static_cast<int>(state.range(0));
    orv::kernel::setPoolThreads(static_cast<int>(state.range(1)));
    for (auto _ : state) RunMeasure(million, code, false);
    orv::kernel::setPoolThreads(0);
    state.counters["threads"] = static_cast<double>(state.range(1));
}
void RankThreadArgs(benchmark::internal::Benchmark* b) {
    for (int code : {kCommandTau, kCommandGamma, kCommandMu2, kCommandSpearman})
        for (int threads : {1, 2, 8, 15}) b->Args({code, threads});
    b->ArgNames({"code", "threads"});
}
BENCHMARK(BM_RankMeasureThreads)
    ->Apply(RankThreadArgs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
