// Time of the binary tables of TETRACHORIC at 1,000,000 cases x 10 variables (5 % missing,
// unit frequencies), handed over as the run driver hands TETRACHORIC its by-group: one block of
// every case. The argument is the thread count (SET THREADS): 1 counts the block serially, more
// count it in parts over ranges of cases whose integer tables add exactly
// (tests/measures/parallel_parts_test.cpp holds them to the serial bits).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "measures/binary.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"

namespace {

struct BinaryBlock {
    int cases = 0;
    int nvar = 0;
    std::vector<double> caseMatrix;  // the variables, then frequency and weight
};

const BinaryBlock& MillionBinaryCases() {
    static const BinaryBlock block = [] {
        BinaryBlock b{1000000, 10, {}};
        b.caseMatrix.assign(static_cast<std::size_t>(b.cases) * (b.nvar + 2), 1.0);
        std::mt19937_64 random(5);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int k = 1; k <= b.cases; ++k) {
            const double common = normal(random);
            for (int v = 1; v <= b.nvar; ++v) {
                const double x = 0.6 * common + normal(random) > 0.1 * v - 0.5 ? 1.0 : 0.0;
                b.caseMatrix[columnMajorIndex(k, v, b.cases)] = unit(random) < 0.05
                                                                    ? orv::kernel::kMissingCode
                                                                    : x;
            }
        }
        return b;
    }();
    return block;
}

void BM_TetrachoricThreads(benchmark::State& state) {
    const BinaryBlock& block = MillionBinaryCases();
    const int npack = static_cast<int>(packedSize(block.nvar));
    orv::kernel::setPoolThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<double> result(npack, 0.0), aux(2 * static_cast<std::size_t>(npack), 0.0);
        std::vector<double> tables(4 * static_cast<std::size_t>(npack), 0.0);
        AccumulateBinary(result.data(), block.caseMatrix.data(), aux.data(), tables.data(),
                         kBlockLast, block.cases, npack, block.cases, block.nvar, 1, kTetrachoric);
        benchmark::DoNotOptimize(result.data());
    }
    orv::kernel::setPoolThreads(0);
}
BENCHMARK(BM_TetrachoricThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
