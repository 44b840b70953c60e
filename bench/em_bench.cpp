// EM estimation speed: passes over 100,000 cases of 10 variables with 20 % of the values
// missing, and the missing-pattern search grouped by hash against the direct pairwise scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "estimation/em.h"
#include "estimation/em_patterns.h"
#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"

namespace {

constexpr double kMissing = orv::kernel::kMissingCode;

// Column-major cases of n correlated variables (n + 2 columns, as the case reader leaves them),
// each value missing with probability `missing`.
struct Cases {
    int cases = 0, n = 0;
    std::vector<double> matrix;
    std::vector<double> means;       // complete-case means
    std::vector<double> covariance;  // complete-case covariance, packed
};

Cases makeCases(int cases, int n, double missing, unsigned seed) {
    Cases c;
    c.cases = cases;
    c.n = n;
    c.matrix.assign(static_cast<std::size_t>(std::max(cases, n + 2)) * (n + 2), 0.0);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> e(n), x(n), sum(n, 0.0);
    std::vector<double> cross(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
    int complete = 0;
    for (int r = 0; r < cases; ++r) {
        for (double& v : e) v = z(rng);
        bool all = true;
        for (int i = 0; i < n; ++i) {
            double v = 5.0 * i;
            for (int j = 0; j <= i; ++j) v += (0.3 + 0.05 * (i - j)) * e[j];
            x[i] = v;
            const bool gone = u(rng) < missing;
            all = all && !gone;
            c.matrix[r + static_cast<std::size_t>(i) * cases] = gone ? kMissing : v;
        }
        if (!all) continue;
        ++complete;
        std::size_t k = 0;
        for (int i = 0; i < n; ++i) {
            sum[i] += x[i];
            for (int j = 0; j <= i; ++j) cross[k++] += x[i] * x[j];
        }
    }
    c.means.resize(n);
    for (int i = 0; i < n; ++i) c.means[i] = sum[i] / complete;
    std::size_t k = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j, ++k)
            c.covariance.push_back((cross[k] - complete * c.means[i] * c.means[j]) /
                                   (complete - 1));
    return c;
}

const Cases& largeCases() {
    static const Cases c = makeCases(100000, 10, 0.2, 1);
    return c;
}

// EstimateEm with the pass limit `iterations` and a criterion never met: iterations + 1 passes,
// plus the pair counts and the pattern search done once.
void runEm(const Cases& c, int iterations) {
    const int n = c.n, p = n * (n + 1) / 2;
    std::vector<double> workE(n), workF(n), workB(n), workC(n), workD(3 * p + 2 * n), aux(p);
    std::vector<double> means = c.means, result = c.covariance, caseRow(256);
    std::vector<float> floatWork(n);
    std::vector<char> labels(static_cast<std::size_t>(c.cases) * 12, ' '), names(3072, ' ');
    const int zero = 0, commandCode = 2, saveUnit = -1, nameWidth = 12, maxVariables = 256;
    const double eps = 0.0, lambda = 0.0, nu = 5.0, convergence = 1.0e-300, tolerance = 1.0e-4;
    const int capacity = std::max(c.cases, n + 2);
    EstimateEm(workE.data(), workF.data(), means.data(), workB.data(), workC.data(), result.data(),
               workD.data(), workD.data() + p, workD.data() + 2 * p, c.cases, n, p, n, zero, zero,
               eps, lambda, nu, capacity, const_cast<double*>(c.matrix.data()), iterations,
               convergence, commandCode, labels.data(), aux.data(), workD.data() + 3 * p,
               floatWork.data(), tolerance, saveUnit, names.data(), caseRow.data(), nameWidth,
               maxVariables);
    benchmark::DoNotOptimize(result.data());
}

// Seconds per pass are read off the difference between two pass counts (the set-up cost is
// the same in both): time(passes = 10) - time(passes = 1), divided by 9.
void BM_EmPasses(benchmark::State& state) {
    orv::kernel::settings().printLevel = 0;
    const Cases& c = largeCases();
    const int passes = static_cast<int>(state.range(0));
    for (auto _ : state) runEm(c, passes - 1);
    state.counters["passes"] = passes;
    // Seconds per pass with the one-off set-up spread over the passes.
    state.counters["s_per_pass_with_setup"] = benchmark::Counter(
        static_cast<double>(passes) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmPasses)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The passes in parts on the kernel's threads: 1,000,000 cases of 10 variables, 10 % of the
// values missing, 5 passes, on 1, 2 and 15 threads (the results are the same bits on each).
void BM_EmPassesThreads(benchmark::State& state) {
    orv::kernel::settings().printLevel = 0;
    static const Cases c = makeCases(1000000, 10, 0.1, 3);
    orv::kernel::setPoolThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) runEm(c, 4);
    orv::kernel::setPoolThreads(0);
    state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EmPassesThreads)->Arg(1)->Arg(2)->Arg(15)->Unit(benchmark::kMillisecond);

void countPattern(void* context, int, int, const double*) { ++*static_cast<int*>(context); }

void BM_PatternsGrouped(benchmark::State& state) {
    const Cases c = makeCases(static_cast<int>(state.range(0)), 10, 0.2, 2);
    std::vector<double> sums(c.n);
    int patterns = 0;
    for (auto _ : state) {
        patterns = 0;
        VisitPatternsGrouped(c.matrix.data(), std::max(c.cases, c.n + 2), c.cases, c.n, sums.data(),
                             countPattern, &patterns);
    }
    state.counters["patterns"] = patterns;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PatternsGrouped)->Arg(2500)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PatternsDirect(benchmark::State& state) {
    const Cases c = makeCases(static_cast<int>(state.range(0)), 10, 0.2, 2);
    std::vector<double> sums(c.n);
    int patterns = 0;
    for (auto _ : state) {
        patterns = 0;
        VisitPatternsDirect(c.matrix.data(), std::max(c.cases, c.n + 2), c.cases, c.n, sums.data(),
                            countPattern, &patterns);
    }
    state.counters["patterns"] = patterns;
}
BENCHMARK(BM_PatternsDirect)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
