// Cost of Hadi's forward search (EstimateHadi) on 5 variables: every growth step refits the
// subset's moments, sweeps and recomputes and re-sorts all n distances, so the time should grow
// as n^2 (with the sort's logarithmic factor on top). The complexity fit reports the n^2
// coefficient and its RMS.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimation/hadi.h"
#include "module/command_codes.h"
#include "module/packed_matrix.h"

namespace {

constexpr int kVariables = 5;

// n cases of 5 correlated normal variables (a common factor plus noise); every 20th case is
// shifted by 6 in every variable, so about 5% are outliers and the growth runs to about 0.95 n.
struct Workload {
    int n;
    std::vector<double> cases, workA, result, workB, workC, workE, workF;
    std::vector<float> floatWork;
    std::vector<int> order;

    explicit Workload(int cases_)
        : n(cases_),
          cases(static_cast<std::size_t>(n) * (kVariables + 2), 0.0),
          workA(kVariables),
          result(packedSize(kVariables)),
          workB(kVariables * (kVariables + 2)),
          workC(kVariables),
          workE(kVariables * kVariables),
          workF(n),
          floatWork(kVariables),
          order(n) {
        std::mt19937_64 engine(20240611);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int c = 1; c <= n; ++c) {
            const double factor = normal(engine);
            const double shift = c % 20 == 0 ? 6.0 : 0.0;
            for (int i = 1; i <= kVariables; ++i)
                cases[columnMajorIndex(c, i, n)] = 0.7 * factor + normal(engine) + shift;
        }
    }
};

void BM_EstimateHadi(benchmark::State& state) {
    Workload w(static_cast<int>(state.range(0)));
    const int v = kVariables;
    const int npack = static_cast<int>(packedSize(v));
    const int vPlus2 = v + 2;
    const double tolerance = 0.0001;
    const int command = kCommandCovariance;
    int hadiCount = 0;
    for (auto _ : state) {
        EstimateHadi(w.cases.data(), w.workA.data(), w.result.data(), w.workB.data(),
                     w.workC.data(), w.floatWork.data(), w.workE.data(), w.workF.data(),
                     w.order.data(), w.n, w.n, v, npack, vPlus2, tolerance, command, hadiCount);
        benchmark::DoNotOptimize(w.result.data());
        benchmark::ClobberMemory();
    }
    state.counters["clean"] = hadiCount;
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_EstimateHadi)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace
