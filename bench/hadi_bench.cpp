// Cost of Hadi's forward search (EstimateHadi) against the direct search it replaces (the
// reference of the tests: every step orders all n cases afresh with a Shell sort, one core).
// Every growth step refits the subset's moments and recomputes all n distances, so both grow as
// n^2 v^2; the complexity fit of each family reports the n^2 coefficient.
//
// Arguments: cases, variables. The thread count is the machine's, or ORV_THREADS.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimation/hadi.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"
#include "tests/estimation/hadi_direct_search.h"

namespace {

// n cases of v correlated normal variables (a common factor plus noise); every 20th case is
// shifted by 6 in every variable, so about 5% are outliers and the growth runs to about 0.95 n.
struct Workload {
    int n, v;
    std::vector<double> cases, workA, result, workB, workC, workE, workF;
    std::vector<float> floatWork;
    std::vector<int> order;

    Workload(int cases_, int variables)
        : n(cases_),
          v(variables),
          cases(static_cast<std::size_t>(n) * (v + 2), 0.0),
          workA(v),
          result(packedSize(v)),
          workB(static_cast<std::size_t>(v) * (v + 2)),
          workC(v),
          workE(static_cast<std::size_t>(v) * v),
          workF(n),
          floatWork(v),
          order(n) {
        std::mt19937_64 engine(20240611);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int c = 1; c <= n; ++c) {
            const double factor = normal(engine);
            const double shift = c % 20 == 0 ? 6.0 : 0.0;
            for (int i = 1; i <= v; ++i)
                cases[columnMajorIndex(c, i, n)] = 0.7 * factor + normal(engine) + shift;
        }
    }
};

using HadiRoutine = void (*)(const double*, double*, double*, double*, double*, float*, double*,
                             double*, int*, const int&, const int&, const int&, const int&,
                             const int&, const double&, const int&, int&);

void timeSearch(benchmark::State& state, HadiRoutine routine) {
    Workload w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int npack = static_cast<int>(packedSize(w.v));
    const int vPlus2 = w.v + 2;
    const double tolerance = 0.0001;
    const int command = kCommandCovariance;
    int hadiCount = 0;
    for (auto _ : state) {
        routine(w.cases.data(), w.workA.data(), w.result.data(), w.workB.data(), w.workC.data(),
                w.floatWork.data(), w.workE.data(), w.workF.data(), w.order.data(), w.n, w.n, w.v,
                npack, vPlus2, tolerance, command, hadiCount);
        benchmark::DoNotOptimize(w.result.data());
        benchmark::ClobberMemory();
    }
    state.counters["clean"] = hadiCount;
    state.counters["threads"] = parallel_threads_ex();
    state.SetComplexityN(state.range(0));
}

void BM_EstimateHadi(benchmark::State& state) { timeSearch(state, EstimateHadi); }
void BM_EstimateHadiDirect(benchmark::State& state) {
    timeSearch(state, orv::test::EstimateHadiDirect);
}

BENCHMARK(BM_EstimateHadi)
    ->Args({2000, 5})
    ->Args({10000, 5})
    ->Args({20000, 5})
    ->Args({100000, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oNSquared);
BENCHMARK(BM_EstimateHadi)->Args({20000, 20})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EstimateHadiDirect)
    ->Args({2000, 5})
    ->Args({10000, 5})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oNSquared);

}  // namespace
