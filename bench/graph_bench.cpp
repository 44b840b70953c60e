// Cost of the pictures: the quick plot of 250 cases (marks) against 1,000 to 1,000,000 cases
// (binned density), which should cost about the same to draw beyond the binning pass that is
// linear in the cases, and the heatmap of 15 to 256 variables, which grows with the cells.
// Each run reports the document's size in bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "orvgraph/heatmap.h"
#include "orvgraph/scatter_matrix.h"

namespace {

constexpr double kMissing = -1.0e300;

// `cases` cases of `variables` correlated normal variables (a common factor plus noise).
orv::graphics::ScatterMatrixData plotData(std::size_t cases, std::size_t variables) {
    orv::graphics::ScatterMatrixData data;
    data.title = "bench.csv";
    data.missingCode = kMissing;
    std::mt19937_64 engine(20261224);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> factor(cases);
    for (double& f : factor) f = normal(engine);
    for (std::size_t v = 0; v < variables; ++v) {
        orv::graphics::PlotVariable variable{std::to_string(v + 1).insert(0, 1, 'V'), {}};
        variable.values.reserve(cases);
        for (std::size_t k = 0; k < cases; ++k)
            variable.values.push_back(factor[k] + 0.7 * normal(engine));
        data.variables.push_back(std::move(variable));
        data.columns.push_back(v);
        data.rows.push_back(v);
    }
    return data;
}

// Times the drawing and reports the size of its document.
template <typename Draw>
void timeDrawing(benchmark::State& state, Draw draw) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = draw();
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_QuickPlot(benchmark::State& state) {
    const auto data = plotData(static_cast<std::size_t>(state.range(0)),
                               static_cast<std::size_t>(state.range(1)));
    timeDrawing(state, [&] { return orv::graphics::renderScatterMatrix(data); });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuickPlot)
    ->ArgsProduct({{250, 1000, 100000, 1000000}, {4, 10}})
    ->Unit(benchmark::kMillisecond);

void BM_Heatmap(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    orv::graphics::HeatmapData data;
    data.title = "Pearson correlation coefficients, N = 1000";
    for (std::size_t k = 0; k < n; ++k)
        data.rowNames.push_back(std::to_string(k + 1).insert(0, 1, 'V'));
    data.columnNames = data.rowNames;
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<double> row;
        for (std::size_t c = 0; c < n; ++c)
            row.push_back(r == c ? 1.0 : std::cos(0.37 * (r + 1) * (c + 1)));
        data.values.push_back(std::move(row));
    }
    timeDrawing(state, [&] { return orv::graphics::renderHeatmap(data); });
}
BENCHMARK(BM_Heatmap)->Arg(15)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
