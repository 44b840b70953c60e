// Throughput of the moment accumulation: listwise PEARSON over a million rows in blocks of
// 1000 (10 and 50 variables), and pairwise PEARSON over a million rows with 10 % of the values
// missing at random, reported with its ratio to listwise PEARSON on the complete rows; pairwise
// PEARSON in parts on the threads. The distances EUCLIDEAN, CITY, QSK and BC over the same million
// rows of 10 variables, LISTWISE and PAIRWISE (10 % missing), with and without a weight, on the
// threads ORV_THREADS allows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "measures/moments.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"

namespace {

constexpr int kBlockRows = 1000;
constexpr int kBlocksPerPass = 1000;  // 1,000,000 rows per pass
constexpr int kDistinctBlocks = 8;    // generated once and cycled, to keep memory small

// Column-major blocks of kBlockRows rows, nvar variables, then frequency and weight columns.
std::vector<std::vector<double>> makeBlocks(int nvar, double missingRate, unsigned seed,
                                            int blockRows = kBlockRows,
                                            int distinct = kDistinctBlocks) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<double>> blocks(static_cast<std::size_t>(distinct));
    for (auto& cells : blocks) {
        cells.assign(static_cast<std::size_t>(blockRows) * (nvar + 2), 1.0);
        for (int r = 1; r <= blockRows; ++r) {
            const double common = normal(rng);
            for (int v = 1; v <= nvar; ++v) {
                double x = 100.0 + v + 0.5 * common + normal(rng);
                if (unit(rng) < missingRate) x = orv::kernel::kMissingCode;
                cells[columnMajorIndex(r, v, blockRows)] = x;
            }
        }
    }
    return blocks;
}

// One by-group of a million rows through AccumulateListwise, finished with the last block.
void listwisePass(const std::vector<std::vector<double>>& blocks, int nvar) {
    std::vector<double> result(packedSize(nvar), 0.0), means(nvar + 2, 0.0), aux(2, 0.0);
    for (int b = 0; b < kBlocksPerPass; ++b) {
        const int state = b + 1 == kBlocksPerPass ? kBlockLast : kBlockMore;
        AccumulateListwise(result.data(), blocks[b % kDistinctBlocks].data(), means.data(),
                           aux.data(), 0, 0, kBlockRows, kBlockRows, nvar, kCommandPearson, state);
    }
    benchmark::DoNotOptimize(result.data());
}

void pairwisePass(const std::vector<std::vector<double>>& blocks, int nvar) {
    const int npack = static_cast<int>(packedSize(nvar));
    const std::size_t square = static_cast<std::size_t>(nvar) * nvar;
    std::vector<double> result(npack, 0.0), means(square, 0.0), squares(square, 0.0),
        aux(2 * static_cast<std::size_t>(npack), 0.0);
    for (int b = 0; b < kBlocksPerPass; ++b) {
        const int state = b + 1 == kBlocksPerPass ? kBlockLast : kBlockMore;
        AccumulatePairwise(result.data(), blocks[b % kDistinctBlocks].data(), means.data(),
                           squares.data(), aux.data(), npack, 0, 0, kBlockRows, kBlockRows, nvar,
                           kCommandPearson, state);
    }
    benchmark::DoNotOptimize(result.data());
}

void BM_ListwisePearson(benchmark::State& state) {
    const int nvar = static_cast<int>(state.range(0));
    const auto blocks = makeBlocks(nvar, 0.0, 1);
    for (auto _ : state) listwisePass(blocks, nvar);
    const double rows = static_cast<double>(kBlockRows) * kBlocksPerPass;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.counters["rows_per_s"] = benchmark::Counter(
        rows * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListwisePearson)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Pairwise on data with 10 % missing values, timed by hand against listwise on complete data of
// the same shape in the same iteration, so that the ratio compares like with like.
void BM_PairwisePearsonMissing10(benchmark::State& state) {
    const int nvar = static_cast<int>(state.range(0));
    const auto withMissing = makeBlocks(nvar, 0.10, 2);
    const auto complete = makeBlocks(nvar, 0.0, 2);
    double pairwiseSeconds = 0.0, listwiseSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pairwisePass(withMissing, nvar);
        const auto t1 = std::chrono::steady_clock::now();
        listwisePass(complete, nvar);
        const auto t2 = std::chrono::steady_clock::now();
        const double pw = std::chrono::duration<double>(t1 - t0).count();
        pairwiseSeconds += pw;
        listwiseSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(pw);
    }
    const double rows = static_cast<double>(kBlockRows) * kBlocksPerPass;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.counters["rows_per_s"] = rows * static_cast<double>(state.iterations()) / pairwiseSeconds;
    state.counters["ratio_to_listwise"] = pairwiseSeconds / listwiseSeconds;
}
BENCHMARK(BM_PairwisePearsonMissing10)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// PAIRWISE on the kernel's threads: a million rows of 10 variables with 10 % missing in two blocks
// of 500,000 rows, each summed in 13 parts (measures/pairwise_parts.h), on 1, 2 and 15 threads
// (the argument). Every thread count gives the same bits; the figure is the pass alone.
void BM_PairwisePearsonInParts(benchmark::State& state) {
    constexpr int nvar = 10, blockRows = 500000;
    const int npack = static_cast<int>(packedSize(nvar));
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> block(static_cast<std::size_t>(blockRows) * (nvar + 2), 1.0);
    for (int r = 1; r <= blockRows; ++r) {
        const double common = normal(rng);
        for (int v = 1; v <= nvar; ++v)
            block[columnMajorIndex(r, v, blockRows)] = unit(rng) < 0.10
                                                           ? orv::kernel::kMissingCode
                                                           : 100.0 + v + 0.5 * common + normal(rng);
    }
    orv::kernel::setPoolThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::size_t square = static_cast<std::size_t>(nvar) * nvar;
        std::vector<double> result(npack, 0.0), means(square, 0.0), squares(square, 0.0),
            aux(2 * static_cast<std::size_t>(npack), 0.0);
        for (int b = 0; b < 2; ++b)
            AccumulatePairwise(result.data(), block.data(), means.data(), squares.data(),
                               aux.data(), npack, 0, 0, blockRows, blockRows, nvar, kCommandPearson,
                               b == 1 ? kBlockLast : kBlockMore);
        benchmark::DoNotOptimize(result.data());
    }
    orv::kernel::setPoolThreads(0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * blockRows);
}
BENCHMARK(BM_PairwisePearsonInParts)
    ->Arg(1)
    ->Arg(2)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One by-group of a million rows of a distance: LISTWISE on complete rows or PAIRWISE with 10 %
// missing, with a weight (column nvar + 2, the values 0.5 to 2) or none, in blocks of 1000 rows
// (the blocks of one thread: the serial pass) or of 250,000 (the blocks the run driver hands
// over on several threads, summed in parts).
void BM_Distance(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const bool pairwise = state.range(1) != 0;
    const int weightFlag = static_cast<int>(state.range(2));
    const int blockRows = static_cast<int>(state.range(3));
    const int blocksPerPass = kBlockRows * kBlocksPerPass / blockRows;
    constexpr int nvar = 10;
    auto blocks = makeBlocks(nvar, pairwise ? 0.10 : 0.0, 3, blockRows,
                             std::min(kDistinctBlocks, blocksPerPass));
    if (weightFlag != 0) {
        std::mt19937_64 rng(4);
        std::uniform_real_distribution<double> weight(0.5, 2.0);
        for (auto& cells : blocks)
            for (int r = 1; r <= blockRows; ++r)
                cells[columnMajorIndex(r, nvar + 2, blockRows)] = weight(rng);
    }
    const int npack = static_cast<int>(packedSize(nvar));
    std::vector<double> result(npack, 0.0), means(nvar * nvar, 0.0), squares(nvar * nvar, 0.0),
        aux(2 * static_cast<std::size_t>(npack), 0.0);
    for (auto _ : state) {
        for (int b = 0; b < blocksPerPass; ++b) {
            const int blockState = b + 1 == blocksPerPass ? kBlockLast : kBlockMore;
            const double* cells = blocks[static_cast<std::size_t>(b) % blocks.size()].data();
            if (pairwise)
                AccumulatePairwise(result.data(), cells, means.data(), squares.data(), aux.data(),
                                   npack, 0, weightFlag, blockRows, blockRows, nvar, code,
                                   blockState);
            else
                AccumulateListwise(result.data(), cells, means.data(), aux.data(), 0, weightFlag,
                                   blockRows, blockRows, nvar, code, blockState);
        }
        benchmark::DoNotOptimize(result.data());
    }
    const double rows = static_cast<double>(kBlockRows) * kBlocksPerPass;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_Distance)
    ->ArgNames({"code", "pairwise", "weight", "block"})
    ->ArgsProduct({{kCommandEuclidean, kCommandCity, kCommandQsk, kCommandBrayCurtis},
                   {0, 1},
                   {0, 1},
                   {kBlockRows, 250 * kBlockRows}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
