// Tests of the listwise moments and distances folded a chunk of complete rows at a time (two
// passes in the chunk, or plain sums column by column, merged into the running sums): against
// the textbook formulas in long double,
// over the shapes that could trip a chunk (missing cells, frequencies and weights, rows of no
// mass, blocks of one row, a constant variable, a large offset, a value that gives a variable a
// scale), and against themselves handed over in other blocks, where they must agree to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/output/output.h"
#include "measures/moments.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"
#include "tests/measures/moments_test_support.h"

namespace {

using orv::kernel::kMissingCode;

// Row-major cases: nvar values, then frequency and weight.
struct Cases {
    int nvar = 0;
    std::vector<std::vector<double>> rows;
};

enum class Shape {
    Plain,     // complete rows of unit mass
    Missing,   // 5 % missing cells: listwise skips those rows
    Mass,      // frequencies 0 to 3 (0: the row adds nothing) and weights 0.25 to 4
    Constant,  // variable 2 is 0.1 in every row (not a binary fraction: its sum is inexact)
    Offset,    // values about 1e4 with a spread of 1
};

Cases makeCases(Shape shape, int nvar, int rows, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Cases d{nvar, {}};
    for (int r = 0; r < rows; ++r) {
        const double common = normal(random);
        std::vector<double> row;
        for (int v = 0; v < nvar; ++v) {
            double x = 20.0 * v + (1.0 + v) * (0.7 * common + normal(random));
            if (shape == Shape::Offset) x = 1e4 + common + normal(random);
            if (shape == Shape::Missing && uniform(random) < 0.05) x = kMissingCode;
            if (shape == Shape::Constant && v == 1) x = 0.1;
            row.push_back(x);
        }
        row.push_back(shape == Shape::Mass
                          ? static_cast<double>(static_cast<int>(uniform(random) * 4.0))
                          : 1.0);
        row.push_back(shape == Shape::Mass ? 0.25 + 3.75 * uniform(random) : 1.0);
        d.rows.push_back(std::move(row));
    }
    return d;
}

struct Sums {
    std::vector<double> result, means, aux;
};

Sums emptySums(int nvar) {
    return Sums{std::vector<double>(packedSize(nvar), 0.0),
                std::vector<double>(static_cast<std::size_t>(nvar) + 2, 0.0),
                std::vector<double>(2, 0.0)};
}

// Rows [first, first + count) as a column-major block with a few spare rows of capacity.
std::vector<double> blockOf(const Cases& d, int first, int count, int capacity) {
    std::vector<double> cells(static_cast<std::size_t>(capacity) * (d.nvar + 2), -7.0);
    for (int r = 0; r < count; ++r)
        for (int c = 0; c < d.nvar + 2; ++c)
            cells[columnMajorIndex(r + 1, c + 1, capacity)] =
                d.rows[static_cast<std::size_t>(first + r)][static_cast<std::size_t>(c)];
    return cells;
}

// One call of AccumulateListwise on rows [first, first + count) into `run`.
void accumulate(Sums& run, const Cases& d, int code, int first, int count, int state) {
    const int capacity = count + 3;
    const std::vector<double> block = blockOf(d, first, count, capacity);
    AccumulateListwise(run.result.data(), block.data(), run.means.data(), run.aux.data(), 1,
                       d.nvar + 2, count, capacity, d.nvar, code, state);
}

// Every row handed over in blocks of the sizes given in turn (repeated), the last block marked.
Sums listwise(const Cases& d, int code, const std::vector<int>& sizes) {
    Sums run = emptySums(d.nvar);
    const int rows = static_cast<int>(d.rows.size());
    for (int first = 0, k = 0; first < rows; ++k) {
        const int count = std::min(sizes[static_cast<std::size_t>(k) % sizes.size()], rows - first);
        accumulate(run, d, code, first, count, first + count == rows ? kBlockLast : kBlockMore);
        first += count;
    }
    return run;
}

// The measure by the textbook formulas in long double: N and W over the complete rows of
// positive mass m = f w, means sum(m x) / W, S_ij = sum m (x_i - mean_i)(x_j - mean_j); SSCP is
// S, COVARIANCE S / (N - 1) (undefined for N <= 1), PEARSON S_ij / sqrt(S_ii S_jj) (undefined
// without spread); EUCLIDEAN sqrt(sum m (x_i - x_j)^2 / W), CITY sum m |x_i - x_j| / W, QSK
// 1 - sum m min(x_i, x_j) (1/S_i + 1/S_j) / 2 and BC sum m |x_i - x_j| / (S_i + S_j), with
// S_v = sum m x_v.
struct Reference {
    std::vector<double> result, means;
    double n = 0.0;
};

Reference reference(const Cases& d, int code) {
    const int p = d.nvar;
    std::vector<const std::vector<double>*> used;
    long double n = 0.0L, w = 0.0L;
    std::vector<long double> mean(static_cast<std::size_t>(p), 0.0L);
    for (const auto& row : d.rows) {
        const bool complete = std::none_of(row.begin(), row.begin() + p,
                                           [](double x) { return x == kMissingCode; });
        const long double m = static_cast<long double>(row[p]) * row[p + 1];
        if (!complete || !(m > 0.0L)) continue;
        used.push_back(&row);
        n += row[p];
        w += m;
        for (int v = 0; v < p; ++v) mean[v] += m * row[v];
    }
    for (auto& x : mean) x /= w;
    std::vector<long double> s(packedSize(p), 0.0L);
    for (const auto* row : used) {
        const long double m = static_cast<long double>((*row)[p]) * (*row)[p + 1];
        for (int i = 1; i <= p; ++i)
            for (int j = 1; j <= i; ++j)
                s[packedIndex(i, j)] += m * ((*row)[i - 1] - mean[i - 1]) *
                                        ((*row)[j - 1] - mean[j - 1]);
    }
    // The distances' sums: sum m (x_i - x_j)^2, sum m |x_i - x_j|, sum m min(x_i, x_j), and
    // each variable's sum m x.
    std::vector<long double> squared(packedSize(p), 0.0L), absolute(packedSize(p), 0.0L),
        smaller(packedSize(p), 0.0L), plain(static_cast<std::size_t>(p), 0.0L);
    for (const auto* row : used) {
        const long double m = static_cast<long double>((*row)[p]) * (*row)[p + 1];
        for (int i = 1; i <= p; ++i) {
            const long double xi = (*row)[i - 1];
            plain[i - 1] += m * xi;
            for (int j = 1; j <= i; ++j) {
                const long double xj = (*row)[j - 1];
                squared[packedIndex(i, j)] += m * (xi - xj) * (xi - xj);
                absolute[packedIndex(i, j)] += m * std::fabs(xi - xj);
                smaller[packedIndex(i, j)] += m * std::min(xi, xj);
            }
        }
    }
    Reference out{std::vector<double>(packedSize(p)), std::vector<double>(mean.begin(), mean.end()),
                  static_cast<double>(n)};
    for (int i = 1; i <= p; ++i)
        for (int j = 1; j <= i; ++j) {
            const long double e = s[packedIndex(i, j)];
            double& r = out.result[packedIndex(i, j)];
            const std::size_t k = packedIndex(i, j);
            const long double si = plain[i - 1], sj = plain[j - 1];
            if (code == kCommandEuclidean) r = static_cast<double>(std::sqrt(squared[k] / w));
            if (code == kCommandCity) r = static_cast<double>(absolute[k] / w);
            if (code == kCommandQsk)
                r = si != 0.0L && sj != 0.0L
                        ? static_cast<double>(1.0L - smaller[k] * (1.0L / si + 1.0L / sj) / 2.0L)
                        : kMissingCode;
            if (code == kCommandBrayCurtis)
                r = si + sj != 0.0L ? static_cast<double>(absolute[k] / (si + sj)) : kMissingCode;
            if (code == kCommandSscp) r = static_cast<double>(e);
            if (code == kCommandCovariance)
                r = n > 1.0L ? static_cast<double>(e / (n - 1.0L)) : kMissingCode;
            if (code == kCommandPearson) {
                const long double sii = s[packedIndex(i, i)], sjj = s[packedIndex(j, j)];
                r = sii > 0.0L && sjj > 0.0L ? static_cast<double>(e / std::sqrt(sii * sjj))
                                             : kMissingCode;
            }
        }
    return out;
}

using orv::test::expectClose;

constexpr int kMeanCodes[] = {kCommandSscp, kCommandCovariance, kCommandPearson};
constexpr int kAllCodes[] = {kCommandSscp, kCommandCovariance, kCommandPearson,   kCommandEuclidean,
                             kCommandCity, kCommandQsk,        kCommandBrayCurtis};
const char* const kCodeNames[] = {"",          "SSCP", "COVARIANCE", "PEARSON",
                                  "EUCLIDEAN", "CITY", "QSK",        "BC"};

struct ShapeCase {
    const char* fault;
    Shape shape;
    int nvar;
    int rows;
    std::vector<int> blocks;
};

const ShapeCase kShapeCases[] = {
    {"complete rows in the run driver's blocks, a short last one", Shape::Plain, 10, 2600, {1000}},
    {"incomplete rows skipped, so chunks straddle the blocks", Shape::Missing, 6, 3100, {1000}},
    {"frequency and weight, rows of no mass skipped", Shape::Mass, 5, 2300, {1000}},
    {"blocks of one row: every chunk carried", Shape::Mass, 4, 600, {1}},
    {"blocks that cut chunks anywhere", Shape::Missing, 7, 2000, {249, 2, 751, 1, 13}},
    {"a constant variable has no spread at all", Shape::Constant, 4, 1700, {1000}},
    {"a large offset: the merges' mean shifts matter", Shape::Offset, 5, 5000, {1000}},
    {"a block of fewer rows than a chunk", Shape::Plain, 3, 40, {1000}},
    {"one row", Shape::Plain, 3, 1, {1000}},
};

TEST(MomentChunks, MatchTheTwoPassFormulasInLongDouble) {
    for (const ShapeCase& c : kShapeCases) {
        const Cases d = makeCases(c.shape, c.nvar, c.rows, 11u + static_cast<unsigned>(c.rows));
        for (const int code : kAllCodes) {
            const std::string what = std::string(kCodeNames[code]) + ": " + c.fault;
            const Sums run = listwise(d, code, c.blocks);
            const Reference expected = reference(d, code);
            EXPECT_EQ(run.aux[0], expected.n) << what;
            expectClose(run.result, expected.result, what);
            if (code <= kCommandPearson)
                expectClose(std::vector<double>(run.means.begin(), run.means.begin() + c.nvar),
                            expected.means, what + ", means");
        }
    }
}

// The provisional-means update leaves exactly 0 for a variable without spread; so must a chunk,
// whose mean of 0.1 summed over many rows is not 0.1 exactly unless taken about a row's value.
TEST(MomentChunks, ConstantVariableHasExactlyNoSpread) {
    const Cases d = makeCases(Shape::Constant, 4, 1700, 3u);
    const Sums sscp = listwise(d, kCommandSscp, {1000});
    for (int j = 1; j <= 4; ++j)
        EXPECT_EQ(sscp.result[packedIndexAny(2, j)], 0.0) << "column " << j;
    EXPECT_EQ(sscp.means[1], 0.1);
}

// The chunks follow the complete rows, not the blocks: any blocks give the same bits, also when
// rows are skipped.
TEST(MomentChunks, AnyBlocksGiveTheSameBits) {
    const std::vector<std::vector<int>> blockings = {{1}, {7}, {249, 2}, {250}, {251, 999}, {1000}};
    for (const Shape shape : {Shape::Missing, Shape::Mass}) {
        const Cases d = makeCases(shape, 5, 2200, 29u);
        for (const int code : kAllCodes) {
            const Sums whole = listwise(d, code, {2200});
            for (const auto& blocks : blockings) {
                const Sums split = listwise(d, code, blocks);
                const std::string what = std::string(kCodeNames[code]) + ", first block of " +
                                         std::to_string(blocks.front());
                EXPECT_EQ(split.result, whole.result) << what;
                EXPECT_EQ(split.means, whole.means) << what;
                EXPECT_EQ(split.aux, whole.aux) << what;
            }
        }
    }
}

// Rows carried over belong to the accumulation that left them: another accumulation between
// two blocks of the first (other sums) must not take them, and the first must not lose them.
TEST(MomentChunks, CarriedRowsStayWithTheirAccumulation) {
    const Cases a = makeCases(Shape::Plain, 4, 900, 5u);
    const Cases b = makeCases(Shape::Mass, 4, 300, 6u);
    Sums runA = emptySums(4);
    Sums runB = emptySums(4);
    accumulate(runA, a, kCommandCovariance, 0, 400, kBlockMore);  // 150 rows carried
    accumulate(runB, b, kCommandCovariance, 0, 120, kBlockMore);
    accumulate(runA, a, kCommandCovariance, 400, 300, kBlockMore);
    accumulate(runB, b, kCommandCovariance, 120, 180, kBlockLast);
    accumulate(runA, a, kCommandCovariance, 700, 200, kBlockLast);
    expectClose(runA.result, reference(a, kCommandCovariance).result, "the first accumulation");
    expectClose(runB.result, reference(b, kCommandCovariance).result, "the one between");
    EXPECT_EQ(runA.aux[0], 900.0);
}

// A value beyond 2^256 gives its variable a scale in the middle of the data, after chunks made
// in two passes. Its cross-products, near 2^606, are right only when formed in scaled units
// (unscaled, the chunk's deviations squared pass 2^1024); its own sum of squares does not fit a
// double and is undefined. The sums do not depend on the blocks.
TEST(MomentChunks, AValueThatGivesAScaleAfterEarlierChunks) {
    for (const int row : {0, 620, 1999}) {
        Cases d = makeCases(Shape::Plain, 3, 2000, 8u);
        d.rows[static_cast<std::size_t>(row)][1] = 0x1p600;
        const Sums whole = listwise(d, kCommandSscp, {2000});
        const Reference expected = reference(d, kCommandSscp);
        for (std::size_t k = 0; k < whole.result.size(); ++k) {
            if (!std::isfinite(expected.result[k])) {
                EXPECT_EQ(whole.result[k], kMissingCode) << "row " << row << ", element " << k;
                continue;
            }
            EXPECT_NEAR(whole.result[k], expected.result[k],
                        1e-12 * std::max(std::fabs(expected.result[k]), 1.0))
                << "row " << row << ", element " << k;
        }
        EXPECT_EQ(listwise(d, kCommandSscp, {1000}).result, whole.result) << "row " << row;
        EXPECT_EQ(listwise(d, kCommandSscp, {333}).result, whole.result) << "row " << row;
    }
}

// The interrupt is asked for after every row taken, as by the row-by-row update: an interrupt
// at the 300th leaves the sums of the first 300 rows (a chunk and 50 rows) and no result.
TEST(MomentChunks, InterruptAfterAnyRowLeavesTheSumsOfTheRowsSoFar) {
    std::ostringstream out;
    orv::kernel::setOutputStream(&out);
    orv::kernel::clearPendingError();
    const Cases d = makeCases(Shape::Plain, 3, 1000, 4u);
    orv::kernel::scheduleInterrupt(300);
    const Sums run = listwise(d, kCommandPearson, {1000});
    orv::kernel::scheduleInterrupt(0);
    EXPECT_NE(orv::kernel::pendingError(), 0);
    orv::kernel::clearPendingError();
    orv::kernel::setOutputStream(nullptr);
    EXPECT_EQ(run.aux[0], 300.0);
    const Cases first{3, {d.rows.begin(), d.rows.begin() + 300}};
    expectClose(run.result, reference(first, kCommandSscp).result, "sums after the interrupt");
}

}  // namespace
