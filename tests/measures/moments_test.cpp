// Tests of the listwise and pairwise moment measures: SSCP, COVARIANCE, PEARSON, EUCLIDEAN,
// CITY, QSK and BC, checked against NumPy/pandas fixtures and against two-pass textbook
// formulas written out below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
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
#include "platform/kernel_services.h"

namespace {

using orv::kernel::kMissingCode;

// NaN never compares equal to itself, so every test for it goes through std::isnan. It marks a
// missing value in the input rows and an undefined element in the expected matrices, and in both
// places it has to be turned into kMissingCode before anything is compared with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Tolerance for the matrix comparisons. expectMatrix multiplies it by max(|expected|, 1), so 600
// is held to 6e-10 while 0.2 is held to 1e-12.
constexpr double kRel = 1e-12;

// Indexed directly by command code, so the order must follow the codes and index 0 is only a
// filler. The loops from kCommandSscp to kCommandBrayCurtis read the names this way, and they also
// rely on the codes being consecutive.
const char* const kCodeNames[] = {"",          "SSCP", "COVARIANCE", "PEARSON",
                                  "EUCLIDEAN", "CITY", "QSK",        "BC"};

// A data set: every row holds nvar values, then its frequency and its weight. NaN in a value
// stands for a missing value (stored as the MissingCode in the case matrix).
struct Data {
    int nvar = 0;
    std::vector<std::vector<double>> rows;
};

// Short rows are padded with 1.0 at the end, so a table may leave out the weight, or both
// frequency and weight. With nvar = 2, {1.0, 2.0, 0.5} becomes frequency 0.5 and weight 1. A
// missing value must therefore be written as kNaN in its place: a row with too few values would
// have them filled with ones.
Data fromRows(int nvar, std::vector<std::vector<double>> rows) {
    for (auto& r : rows)
        while (static_cast<int>(r.size()) < nvar + 2) r.push_back(1.0);
    return Data{nvar, std::move(rows)};
}

// Rows [first, first + count) as a column-major case matrix of the given capacity.
std::vector<double> caseBlock(const Data& d, int first, int count, int capacity) {
    // Cells of the rows beyond count keep the filler 12345. A routine that reads past the row
    // count, or steps through columns with the wrong leading dimension, picks it up and the
    // comparison fails visibly instead of finding harmless zeros.
    std::vector<double> cells(static_cast<std::size_t>(capacity) * (d.nvar + 2), 12345.0);
    for (int r = 0; r < count; ++r)
        for (int c = 0; c < d.nvar + 2; ++c) {
            // Nothing checks first + count against the number of rows, so the block sizes a test
            // passes must not add up to more than the rows of its data set.
            const double v =
                d.rows[static_cast<std::size_t>(first + r)][static_cast<std::size_t>(c)];
            // The index helper takes 1-based row and column, hence the + 1 on both. The leading
            // dimension is the capacity and not count, which must agree with the capacity handed
            // to the accumulating routine.
            cells[columnMajorIndex(r + 1, c + 1, capacity)] = std::isnan(v) ? kMissingCode : v;
        }
    return cells;
}

// Passed to the routines unchanged, in the order frequency, weight that the tables' {1, 0}
// initialisers rely on. The weight flag counts as on only when positive, as the {0, -1} entry of
// kFlagCases checks, whereas referenceElement takes any nonzero value as on.
struct Flags {
    int frequency = 0;
    int weight = 0;
};

// Block sizes: empty means one block holding every row.
std::vector<int> blockSizes(const Data& d, std::vector<int> sizes) {
    // A data set without rows gives the single size 0, so the runners still make one call, with an
    // empty last block, and the finishing step is exercised for no cases at all.
    if (sizes.empty()) sizes.push_back(static_cast<int>(d.rows.size()));
    return sizes;
}

// The capacity is a little larger than the largest block, so that a routine which took the row
// count for the leading dimension reads the wrong cells.
int capacityFor(const std::vector<int>& sizes) {
    // max_element is dereferenced without a check, so sizes must not be empty; blockSizes sees to
    // that. Sizes {1000, 1000, 500} give 1003, and a lone empty block still gets a capacity of 3.
    return *std::max_element(sizes.begin(), sizes.end()) + 3;
}

// The arrays as the routine leaves them after the last block. result is the packed lower triangle;
// aux[0] holds the sum of frequencies and aux[1] the sum of frequency times weight over the rows
// used.
struct ListwiseRun {
    std::vector<double> result, means, aux;
};

// Feeds the rows to AccumulateListwise block by block. The same result, means and aux arrays go
// into every call and start at zero, because they carry the running sums from one block to the
// next.
ListwiseRun runListwise(const Data& d, int code, Flags flags, std::vector<int> sizes = {}) {
    sizes = blockSizes(d, sizes);
    const int capacity = capacityFor(sizes);
    ListwiseRun run{std::vector<double>(packedSize(d.nvar), 0.0),
                    std::vector<double>(static_cast<std::size_t>(d.nvar) + 2, 0.0),
                    std::vector<double>(2, 0.0)};
    int first = 0;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        const std::vector<double> block = caseBlock(d, first, sizes[b], capacity);
        // Only the final block is marked as last, which makes the routine turn its sums into the
        // measure. With sizes {1000, 1000, 0} that is the empty third call, so finishing cannot
        // depend on the block holding any rows.
        const int state = b + 1 == sizes.size() ? kBlockLast : kBlockMore;
        AccumulateListwise(run.result.data(), block.data(), run.means.data(), run.aux.data(),
                           flags.frequency, flags.weight, sizes[b], capacity, d.nvar, code, state);
        first += sizes[b];
    }
    return run;
}

// Here each pair of variables has its own cases, so means and squares are full nvar by nvar
// column-major arrays instead of one entry per variable. aux is two packed triangles in a row: the
// sums of frequencies per pair, then the sums of mass per pair.
struct PairwiseRun {
    std::vector<double> result, means, squares, aux;
    // Takes 1-based variable numbers and reads the first half of aux, the pair's sum of
    // frequencies. The matching sum of mass lies npack entries further on.
    double count(int i, int j) const { return aux[packedIndexAny(i, j)]; }
};

PairwiseRun runPairwise(const Data& d, int code, Flags flags, std::vector<int> sizes = {}) {
    sizes = blockSizes(d, sizes);
    const int capacity = capacityFor(sizes);
    // For 4 variables npack is 4 * 5 / 2 = 10 and aux has 20 entries. The routine receives npack
    // as well, and the tests find the second half of aux at that offset.
    const int npack = static_cast<int>(packedSize(d.nvar));
    const std::size_t square = static_cast<std::size_t>(d.nvar) * d.nvar;
    PairwiseRun run{std::vector<double>(static_cast<std::size_t>(npack), 0.0),
                    std::vector<double>(square, 0.0), std::vector<double>(square, 0.0),
                    std::vector<double>(2 * static_cast<std::size_t>(npack), 0.0)};
    int first = 0;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        const std::vector<double> block = caseBlock(d, first, sizes[b], capacity);
        const int state = b + 1 == sizes.size() ? kBlockLast : kBlockMore;
        AccumulatePairwise(run.result.data(), block.data(), run.means.data(), run.squares.data(),
                           run.aux.data(), npack, flags.frequency, flags.weight, sizes[b], capacity,
                           d.nvar, code, state);
        first += sizes[b];
    }
    return run;
}

// ----- two-pass textbook reference ------------------------------------------------------------

// The measure of code over the rows in which variables i and j (0-based) are both present (all
// variables when listwise), each row with mass m = f w; NaN where the measure is undefined.
// Means first, then deviations about them: the classical two-pass formulas.
double referenceElement(const Data& d, int code, Flags flags, int i, int j, bool listwise) {
    // n sums the frequencies and w the masses f w. They are kept apart because COVARIANCE divides
    // by n - 1 while the two distances divide by w.
    double n = 0.0, w = 0.0, si = 0.0, sj = 0.0;
    std::vector<const std::vector<double>*> used;
    std::vector<double> mass;
    for (const auto& row : d.rows) {
        // For the pairwise reading only i and j must be present. The listwise reading also demands
        // every other variable, so a row missing only in the third variable counts for the pair
        // (2, 1) pairwise but not listwise.
        bool ok = !std::isnan(row[static_cast<std::size_t>(i)]) &&
                  !std::isnan(row[static_cast<std::size_t>(j)]);
        if (listwise)
            for (int v = 0; v < d.nvar; ++v)
                ok = ok && !std::isnan(row[static_cast<std::size_t>(v)]);
        const double f = flags.frequency ? row[static_cast<std::size_t>(d.nvar)] : 1.0;
        const double wt = flags.weight ? row[static_cast<std::size_t>(d.nvar) + 1] : 1.0;
        // Written as !(f * wt > 0.0) so that a zero, a negative and a NaN mass are all rejected.
        // The row is skipped before n is increased, so a row with weight 0 adds nothing to the sum
        // of frequencies either.
        if (!ok || !(f * wt > 0.0)) continue;
        // Keeps pointers into d.rows for the second pass, which is sound because d is const and
        // outlives the call. mass is filled in step, so index r means the same row in both
        // vectors.
        used.push_back(&row);
        mass.push_back(f * wt);
        n += f;
        w += f * wt;
        si += f * wt * row[static_cast<std::size_t>(i)];
        sj += f * wt * row[static_cast<std::size_t>(j)];
    }
    // With no used row both means are 0 / 0 = NaN, but the second pass then has nothing to visit
    // and the NaN never enters a sum.
    const double meanI = si / w, meanJ = sj / w;
    double cross = 0.0, ssi = 0.0, ssj = 0.0, sq = 0.0, ab = 0.0, mn = 0.0;
    for (std::size_t r = 0; r < used.size(); ++r) {
        const double xi = (*used[r])[static_cast<std::size_t>(i)];
        const double xj = (*used[r])[static_cast<std::size_t>(j)];
        const double m = mass[r];
        // When i == j this is the same sum as ssi, so the SSCP and COVARIANCE diagonals need no
        // case of their own below.
        cross += m * (xi - meanI) * (xj - meanJ);
        ssi += m * (xi - meanI) * (xi - meanI);
        ssj += m * (xj - meanJ) * (xj - meanJ);
        sq += m * (xi - xj) * (xi - xj);
        ab += m * std::fabs(xi - xj);
        mn += m * std::min(xi, xj);
    }
    if (used.empty()) cross = ssi = ssj = 0.0;
    switch (code) {
        case kCommandSscp: return cross;
        // n is the sum of frequencies, neither the row count nor the total weight. Two rows of
        // weight 3 and frequency 1 give n - 1 = 1. A frequency sum of 1 or less has no covariance.
        case kCommandCovariance: return n - 1.0 > 0.0 ? cross / (n - 1.0) : kNaN;
        case kCommandPearson:
            // The diagonal also requires n - 1 > 0, while the off-diagonal below needs only
            // positive sums of squares. Frequencies 0.5 and 0.4 give n = 0.9, so the diagonal is
            // missing but r between the two variables is still -1; the edge tables hold the
            // routines to this difference.
            if (i == j) return ssi > 0.0 && n - 1.0 > 0.0 ? 1.0 : kNaN;
            return ssi > 0.0 && ssj > 0.0 ? cross / std::sqrt(ssi * ssj) : kNaN;
        case kCommandEuclidean: return w > 0.0 ? std::sqrt(sq / w) : kNaN;
        case kCommandCity: return w > 0.0 ? ab / w : kNaN;
        case kCommandQsk:
            // On the diagonal mn equals si, so the value is 1 - si * (2 / si) / 2 = 0. A variable
            // whose sum is 0 makes its diagonal and all its pairs undefined, since each of them
            // divides by that sum.
            return si != 0.0 && sj != 0.0 ? 1.0 - mn * (1.0 / si + 1.0 / sj) / 2.0 : kNaN;
        // The denominator is tested as a whole, so sums of 2 and -2 are undefined together
        // although each diagonal, 0 / 4 and 0 / -4, is an ordinary zero. Negative sums are allowed
        // and can make the measure negative.
        case kCommandBrayCurtis: return si + sj != 0.0 ? ab / (si + sj) : kNaN;
        default: return kNaN;
    }
}

// Fills the packed lower triangle row by row: (1,1), (2,1), (2,2), (3,1) and so on, the order in
// which every expected list in this file is written. Each element scans all rows afresh, sharing
// no sums with its neighbours, so the cost grows with the square of nvar.
std::vector<double> reference(const Data& d, int code, Flags flags, bool listwise) {
    std::vector<double> out(packedSize(d.nvar));
    for (int i = 1; i <= d.nvar; ++i)
        for (int j = 1; j <= i; ++j)
            out[packedIndex(i, j)] = referenceElement(d, code, flags, i - 1, j - 1, listwise);
    return out;
}

// Each element within kRel of the expected value, relative to max(|expected|, 1) so that
// correlations and similarities near 0 are held to an absolute 1e-12; NaN expects the
// MissingCode.
void expectMatrix(const std::vector<double>& got, const std::vector<double>& expected, double rel,
                  const std::string& label) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on with its next case.
    ASSERT_EQ(got.size(), expected.size()) << label;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // Exact equality is meant here: an undefined element must hold the MissingCode itself, not
        // a NaN or a value close to the code.
        if (std::isnan(expected[k])) {
            EXPECT_EQ(got[k], kMissingCode) << label << " element " << k + 1;
        } else {
            EXPECT_NEAR(got[k], expected[k], rel * std::max(std::fabs(expected[k]), 1.0))
                << label << " element " << k + 1;
        }
    }
}

// Correlated data with means far from zero (so that raw sums of squares would lose digits),
// frequencies 1 to 3 and weights between 0.25 and 2.
Data generatedData(int rows, int nvar, unsigned seed, double missingRate = 0.0) {
    // The seed fixes the sequence for one standard library, but the standard does not prescribe
    // how the distributions turn the engine's output into numbers. Tests on this data must compare
    // with a computed reference or with another run, never with literal values.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> freq(1, 3);
    std::uniform_real_distribution<double> weight(0.25, 2.0), unit(0.0, 1.0);
    Data d{nvar, {}};
    for (int r = 0; r < rows; ++r) {
        // One draw shared by all variables of the row; its factor 0.6 below is what correlates
        // them. Variable v (0-based) then lies around 50 + 10v with a spread growing as 1 + v, so
        // the variables differ in scale too.
        const double common = normal(rng);
        std::vector<double> row;
        for (int v = 0; v < nvar; ++v) {
            double x = 50.0 + 10.0 * v + (1.0 + v) * (0.6 * common + normal(rng));
            // The uniform draw is made for every value even at rate 0, where it can never be below
            // the rate. The stream of random numbers is therefore the same for every missingRate,
            // and a given seed keeps its non-missing values when the rate changes.
            if (unit(rng) < missingRate) x = kNaN;
            row.push_back(x);
        }
        row.push_back(freq(rng));
        row.push_back(weight(rng));
        d.rows.push_back(row);
    }
    return d;
}

// ----- fixtures from NumPy ---------------------------------------------------------------------

// /usr/bin/python3 with NumPy 1.24:
//   rng = np.random.default_rng(7); X = np.round(rng.uniform(1, 20, size=(10, 3)), 2)
//   X[:,1] = np.round(X[:,0]*0.7 + rng.normal(size=10), 2)
//   f = rng.integers(1, 4, size=10); w = np.round(rng.uniform(0.5, 2.0, size=10), 2); m = f*w
//   cov_f  = np.cov(X.T, fweights=f, ddof=1); sscp_f = cov_f*(f.sum()-1)
//   sscp_fw = np.cov(X.T, aweights=m, ddof=0)*m.sum(); cov_fw = sscp_fw/(f.sum()-1)
//   euclid = sqrt(sum(m(a-b)^2)/sum m); city = sum(m|a-b|)/sum m;
//   qsk = 1 - sum(m min(a,b)) (1/sum(m a) + 1/sum(m b))/2; bc = sum(m|a-b|)/(sum(m a)+sum(m b))
const Data kFixture = fromRows(3, {{12.88, 7.49, 15.74, 3.0, 0.64},
                                   {5.28, 3.22, 17.6, 3.0, 1.31},
                                   {1.1, -0.21, 16.14, 1.0, 1.26},
                                   {9.89, 6.11, 6.29, 2.0, 1.81},
                                   {5.84, 5.15, 10.59, 3.0, 1.04},
                                   {11.52, 7.26, 16.06, 3.0, 1.4},
                                   {12.82, 8.94, 5.09, 3.0, 0.59},
                                   {4.04, 3.71, 1.83, 2.0, 1.08},
                                   {1.68, 0.59, 9.86, 1.0, 0.98},
                                   {18.43, 12.79, 10.77, 3.0, 0.73}});

// fault names the mistake that the case would expose and is printed as the failure label, so it
// reads as what went wrong and not as what is expected. expected is packed: 6 elements for 3
// variables, 10 for 4.
struct FixtureCase {
    const char* fault;
    int code;
    Flags flags;
    std::vector<double> expected;
};

const FixtureCase kFixtureCases[] = {
    {"frequencies not multiplying the cross-products",
     kCommandSscp,
     {1, 0},
     {603.7054958333333, 396.7220708333333, 274.7082958333333, -3.8625875000000534,
      -57.83481249999999, 619.2092625}},
    {"covariance not divided by the sum of frequencies minus one",
     kCommandCovariance,
     {1, 0},
     {26.248065036231882, 17.248785688405796, 11.94383894927536, -0.16793858695652406,
      -2.514557065217391, 26.922141847826087}},
    {"correlation from the wrong sums of squares",
     kCommandPearson,
     {1, 0},
     {1.0, 0.9741770859775136, 1.0, -0.006317526086451502, -0.14022799435864047, 1.0}},
    {"weighted deviations not about the weighted means",
     kCommandSscp,
     {1, 1},
     {548.3142438528827, 358.6349291212723, 248.10512288111326, -6.385355910536855,
      -54.03909254671972, 674.5660151212724}},
    {"weighted covariance divided by the total weight",
     kCommandCovariance,
     {1, 1},
     {23.839749732734028, 15.59282300527271, 10.787179255700577, -0.27762417002334155,
      -2.3495257629008575, 29.328957179185753}},
    {"euclidean distance not a weighted root mean square",
     kCommandEuclidean,
     {1, 1},
     {0.0, 3.463859991936391, 0.0, 7.491515691491595, 8.518222331558436, 0.0}},
    {"city distance not a weighted mean absolute difference",
     kCommandCity,
     {1, 1},
     {0.0, 2.975101391650099, 0.0, 6.48217495029821, 6.835884691848905, 0.0}},
    {"QSK sums unweighted",
     kCommandQsk,
     {1, 1},
     {0.0, 0.16799349793554974, 0.0, 0.30677604841135586, 0.32251822507203776, 0.0}},
    {"Bray-Curtis denominator not the two weighted sums",
     kCommandBrayCurtis,
     {1, 1},
     {0.0, 0.20191368399009962, 0.0, 0.3184752806958424, 0.3933489935450246, 0.0}},
};

TEST(ListwiseMoments, MatchesNumpyFixtures) {
    for (const FixtureCase& c : kFixtureCases) {
        const ListwiseRun run = runListwise(kFixture, c.code, c.flags);
        expectMatrix(run.result, c.expected, kRel, c.fault);
        // Holds for every entry because all of kFixtureCases switch the frequencies on.
        EXPECT_DOUBLE_EQ(run.aux[0], 24.0) << c.fault;  // sum of frequencies
        // With the weight flag off the mass of a row is its frequency alone, so the second total
        // equals the first. With it on, the total is the sum of f w over the ten rows.
        const double w = c.flags.weight ? 25.150000000000002 : 24.0;
        EXPECT_NEAR(run.aux[1], w, 1e-12) << c.fault;
    }
}

// ----- against the two-pass reference ----------------------------------------------------------

struct FlagCase {
    const char* fault;
    Flags flags;
};
// The data sets used with this table always carry both columns with varied entries, so the flags
// alone decide what is read. The last entry must give the same matrix as the first, although a
// weight column is present and its flag is nonzero.
const FlagCase kFlagCases[] = {
    {"plain cases mishandled", {0, 0}},
    {"frequency column ignored", {1, 0}},
    {"weight column ignored", {0, 1}},
    {"frequency and weight not multiplied", {1, 1}},
    {"columns used although the flags say none (weight flag not positive)", {0, -1}},
};

TEST(ListwiseMoments, AllSevenMeasuresMatchTwoPassFormulas) {
    const Data d = generatedData(2500, 5, 11);
    for (const FlagCase& f : kFlagCases) {
        // referenceElement takes any nonzero flag as on, so the -1 of the last flag case has to
        // become 0 here. The routine itself still gets the raw flags.
        const Flags effective{f.flags.frequency, f.flags.weight > 0 ? 1 : 0};
        for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
            const std::string label = std::string(kCodeNames[code]) + ": " + f.fault;
            // The 2500 rows go through in three blocks, so the reference also checks the sums
            // carried across the block boundaries.
            const ListwiseRun run = runListwise(d, code, f.flags, {1000, 1000, 500});
            expectMatrix(run.result, reference(d, code, effective, true), kRel, label);
        }
    }
}

// MeanVector: the weighted means for codes 1-3, the weighted sums for QSK and BC, zeros for the
// two distances.
TEST(ListwiseMoments, MeanVectorHoldsMeansOrSums) {
    const Data d = generatedData(300, 3, 5);
    for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
        const ListwiseRun run = runListwise(d, code, {1, 1});
        for (int v = 0; v < 3; ++v) {
            // No row has to be skipped in these sums: the data has no missing values, and with
            // frequencies of at least 1 and weights of at least 0.25 every mass is positive.
            // Columns 3 and 4 are the frequency and the weight, as there are three variables.
            double sum = 0.0, w = 0.0;
            for (const auto& row : d.rows) {
                sum += row[3] * row[4] * row[static_cast<std::size_t>(v)];
                w += row[3] * row[4];
            }
            const double expected = code <= kCommandPearson ? sum / w
                                    : code >= kCommandQsk   ? sum
                                                            : 0.0;
            EXPECT_NEAR(run.means[static_cast<std::size_t>(v)], expected,
                        kRel * std::max(1.0, std::fabs(expected)))
                << kCodeNames[code] << " variable " << v + 1;
        }
    }
}

// The sizes in blocks must add up to rows. A smaller total would leave rows out and a larger one
// would read past the end of the data.
struct BlockCase {
    const char* fault;
    int rows;
    std::vector<int> blocks;
};
const BlockCase kBlockCases[] = {
    {"sums restarted at a block boundary", 2500, {1000, 1000, 500}},
    {"empty final block does not finish", 2000, {1000, 1000, 0}},
    {"one-row blocks lose the running means", 7, {1, 1, 1, 1, 1, 1, 1}},
    {"finished before the last block", 1500, {999, 1, 500}},
};

// The same operations in the same order whatever the block boundaries: identical bits.
TEST(ListwiseMoments, BlocksGiveTheSameMatrixAsOneBlock) {
    for (const BlockCase& c : kBlockCases) {
        const Data d = generatedData(c.rows, 4, 3);
        for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
            // The single block of 2500 rows is laid out with capacity 2503 and the split run with
            // 1003. Equality therefore also shows that the leading dimension leaves no trace in
            // the result.
            const ListwiseRun whole = runListwise(d, code, {1, 1});
            const ListwiseRun split = runListwise(d, code, {1, 1}, c.blocks);
            // Vectors of doubles are compared with ==, without a tolerance. Reordering additions
            // or combining partial sums per block inside the routine would fail here even if the
            // result were numerically as good.
            EXPECT_EQ(split.result, whole.result) << kCodeNames[code] << ": " << c.fault;
            EXPECT_EQ(split.means, whole.means) << kCodeNames[code] << ": " << c.fault;
            EXPECT_EQ(split.aux, whole.aux) << kCodeNames[code] << ": " << c.fault;
        }
    }
}

TEST(ListwiseMoments, EarlierBlocksAreNotFinished) {
    const Data d = generatedData(50, 3, 8);
    // The reference point: the same 50 rows followed by an empty last block, which does turn the
    // sums into correlations.
    const ListwiseRun partial = runListwise(d, kCommandPearson, {0, 0}, {50, 0});
    // Run only the first block (state -1): the result must still hold the sums (SSCP).
    std::vector<double> result(6, 0.0), means(5, 0.0), aux(2, 0.0);
    // The capacity 53 must be the same here and in the call below, where it follows the row count
    // 50. The arrays above are sized for three variables: 6 packed elements, 3 + 2 means and 2
    // totals.
    const std::vector<double> block = caseBlock(d, 0, 50, 53);
    AccumulateListwise(result.data(), block.data(), means.data(), aux.data(), 0, 0, 50, 53, 3,
                       kCommandPearson, -1);
    expectMatrix(result, reference(d, kCommandSscp, {0, 0}, true), kRel, "PEARSON finished early");
    expectMatrix(partial.result, reference(d, kCommandPearson, {0, 0}, true), kRel,
                 "after last block");
}

// ----- edge cases ------------------------------------------------------------------------------

const double M = kNaN;  // expected MissingCode

// The expected values are worked by hand and not taken from reference(), so a misunderstanding
// shared by the routine and the two-pass formulas would still show up.
struct EdgeCase {
    const char* fault;
    int code;
    Flags flags;
    Data data;
    std::vector<double> expected;  // packed; NaN = MissingCode
};

// The negative Bray-Curtis case traces as follows: the absolute differences are 2 and 0, the sums
// are -3 and -5, so the value is 2 / -8 = -0.25. In the incomplete-row case only (1, 2) and (3, 6)
// are complete, which leaves means 2 and 4 and the matrix 2, 4, 8. The entries without rows reach
// the routine as one empty last block.
const EdgeCase kListwiseEdges[] = {
    {"one case: covariance divided by N - 1 = 0",
     kCommandCovariance,
     {0, 0},
     fromRows(2, {{1.0, 2.0}}),
     {M, M, M}},
    {"one case: correlation of zero sums of squares",
     kCommandPearson,
     {0, 0},
     fromRows(2, {{1.0, 2.0}}),
     {M, M, M}},
    {"one case: SSCP not zero", kCommandSscp, {0, 0}, fromRows(2, {{1.0, 2.0}}), {0.0, 0.0, 0.0}},
    {"constant variable: its row, column and diagonal not missing",
     kCommandPearson,
     {0, 0},
     fromRows(3, {{1.0, 5.0, 2.0}, {2.0, 5.0, 1.0}, {4.0, 5.0, 3.0}}),
     // r(A, C) by hand: deviations (-4/3, -1/3, 5/3) and (0, -1, 1), r = 2 / sqrt(14/3 * 2).
     {1.0, M, M, std::sqrt(3.0 / 7.0), M, 1.0}},
    {"frequency 2 not counted as two identical rows",
     kCommandCovariance,
     {1, 0},
     fromRows(2, {{1.0, 2.0, 2.0}, {3.0, 7.0, 1.0}}),
     // Cases (1,2), (1,2), (3,7): means (5/3, 11/3), divisor 2.
     {4.0 / 3.0, 10.0 / 3.0, 25.0 / 3.0}},
    {"weight 0 row counted in N",
     kCommandCovariance,
     {0, 1},
     fromRows(2, {{1.0, 2.0, 1.0, 1.0}, {3.0, 6.0, 1.0, 1.0}, {100.0, -50.0, 1.0, 0.0}}),
     {2.0, 4.0, 8.0}},
    {"covariance divided by the sum of weights minus one",
     kCommandCovariance,
     {0, 1},
     fromRows(2, {{1.0, 2.0, 1.0, 3.0}, {3.0, 6.0, 1.0, 3.0}}),
     // SSCP = 3 * (2, 4, 8), N - 1 = 1 (not W - 1 = 5).
     {6.0, 12.0, 24.0}},
    {"incomplete row used",
     kCommandCovariance,
     {0, 0},
     fromRows(2, {{1.0, 2.0}, {kNaN, 1000.0}, {3.0, 6.0}, {7.0, kNaN}}),
     {2.0, 4.0, 8.0}},
    {"euclidean not a root mean squared difference",
     kCommandEuclidean,
     {0, 0},
     fromRows(2, {{1.0, 4.0}, {2.0, 2.0}, {0.0, 4.0}}),
     // differences 3, 0, 4: sqrt(25/3)
     {0.0, std::sqrt(25.0 / 3.0), 0.0}},
    {"city not a mean absolute difference",
     kCommandCity,
     {0, 0},
     fromRows(2, {{1.0, 4.0}, {2.0, 2.0}, {0.0, 4.0}}),
     {0.0, 7.0 / 3.0, 0.0}},
    {"QSK with a zero-sum variable not missing",
     kCommandQsk,
     {0, 0},
     fromRows(2, {{1.0, 2.0}, {-1.0, 3.0}}),
     {M, M, 0.0}},
    {"Bray-Curtis with opposite sums not missing",
     kCommandBrayCurtis,
     {0, 0},
     fromRows(2, {{1.0, -1.0}, {2.0, -2.0}, {1.0, 1.0}, {-2.0, 0.0}}),
     {0.0, M, 0.0}},
    {"Bray-Curtis rejects negative data",
     kCommandBrayCurtis,
     {0, 0},
     fromRows(2, {{-1.0, -3.0}, {-2.0, -2.0}}),
     {0.0, -2.0 / 8.0, 0.0}},
    {"no case: distances divided by W = 0", kCommandEuclidean, {0, 0}, fromRows(2, {}), {M, M, M}},
    {"no case: city divided by W = 0", kCommandCity, {0, 0}, fromRows(2, {}), {M, M, M}},
    {"no case: correlation", kCommandPearson, {0, 0}, fromRows(2, {}), {M, M, M}},
    {"pearson diagonal kept although N - 1 is not positive",
     kCommandPearson,
     {1, 0},
     // Frequencies 0.5 and 0.4: N = 0.9, yet the sums of squares are positive.
     fromRows(2, {{1.0, 2.0, 0.5}, {3.0, 1.0, 0.4}}),
     {M, -1.0, M}},
    {"negative mass (frequency x weight) used",
     kCommandCovariance,
     {1, 1},
     fromRows(2, {{1.0, 2.0, 1.0, 1.0}, {3.0, 6.0, 1.0, 1.0}, {9.0, 9.0, 2.0, -1.0}}),
     {2.0, 4.0, 8.0}},
};

TEST(ListwiseMoments, EdgeCases) {
    for (const EdgeCase& c : kListwiseEdges) {
        const ListwiseRun run = runListwise(c.data, c.code, c.flags);
        expectMatrix(run.result, c.expected, kRel, c.fault);
    }
}

TEST(ListwiseMoments, WeightZeroRowAddsNothingToTheCounts) {
    // The masses are 2, 0 and 3. The middle row has frequency 1, so a routine that counted
    // frequencies before looking at the mass would report 6 instead of 5.
    const Data d = fromRows(2, {{1.0, 2.0, 2.0, 1.0}, {3.0, 6.0, 1.0, 0.0}, {5.0, 1.0, 3.0, 1.0}});
    const ListwiseRun run = runListwise(d, kCommandCovariance, {1, 1});
    // Exact comparison is fine because sums of small whole numbers carry no rounding error in a
    // double.
    EXPECT_EQ(run.aux[0], 5.0);  // frequencies 2 + 3; the weight-0 row adds none
    EXPECT_EQ(run.aux[1], 5.0);
}

// Scaling every weight by c scales the weighted SSCP by c but leaves N alone: COVARIANCE grows
// by c exactly when it divides by the frequencies and not by the weights.
TEST(ListwiseMoments, CovarianceScalesWithTheWeights) {
    Data d = generatedData(200, 3, 21);
    // Element 4 is the weight column, after three variables and the frequency. The frequencies
    // from the generator stay in place, so N is the same in both runs and only the mass changes.
    for (auto& row : d.rows) row[4] = 1.0;
    const ListwiseRun unit = runListwise(d, kCommandCovariance, {1, 1});
    for (auto& row : d.rows) row[4] = 2.5;
    const ListwiseRun scaled = runListwise(d, kCommandCovariance, {1, 1});
    // The tolerance is purely relative here, without the floor of 1 that expectMatrix applies,
    // because the two runs should differ by the factor alone.
    for (std::size_t k = 0; k < unit.result.size(); ++k)
        EXPECT_NEAR(scaled.result[k], 2.5 * unit.result[k], kRel * std::fabs(2.5 * unit.result[k]));
}

// More variables than the routine keeps on its stack (a caller outside the parser's limit).
TEST(ListwiseMoments, LongVariableListMatchesTwoPassFormulas) {
    // 300 variables give 300 * 301 / 2 = 45150 packed elements. One measure built on deviations
    // from means and one built on plain sums are run, in two blocks, so that any storage the
    // routine keeps for a long list must also work across calls.
    const Data d = generatedData(12, 300, 41);
    for (int code : {kCommandPearson, kCommandBrayCurtis}) {
        const ListwiseRun run = runListwise(d, code, {1, 1}, {5, 7});
        expectMatrix(run.result, reference(d, code, {1, 1}, true), kRel, kCodeNames[code]);
    }
}

TEST(ListwiseMoments, UnknownMeasureCodeLeavesTheArraysAlone) {
    const Data d = generatedData(10, 2, 4);
    // 8 is one past kCommandBrayCurtis, the last known code. The result and the means must keep
    // the zeros they were given: 3 packed elements and 2 + 2 means for two variables.
    const ListwiseRun run = runListwise(d, 8, {0, 0});
    EXPECT_EQ(run.result, std::vector<double>(3, 0.0));
    EXPECT_EQ(run.means, std::vector<double>(4, 0.0));
}

// ----- interrupts -------------------------------------------------------------------------------

class Interrupts : public ::testing::Test {
protected:
    // The pending error, the interrupt schedule and the output stream belong to the kernel and not
    // to the fixture, so they would carry over between tests. An error left by an earlier test
    // would make the pendingError checks below pass for the wrong reason.
    void SetUp() override {
        orv::kernel::clearPendingError();
        orv::kernel::setOutputStream(&out_);
    }
    void TearDown() override {
        // Cancels a schedule that the test did not use up, so that it cannot strike in a later
        // test. The stream is unset here, while out_ still exists; otherwise the kernel would keep
        // a pointer to a destroyed stream.
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::clearPendingError();
        orv::kernel::setOutputStream(nullptr);
    }
    // Receives what the kernel writes during an interrupt, which keeps it out of the test log. No
    // test reads it.
    std::ostringstream out_;
};

TEST_F(Interrupts, ListwiseStopsAfterTheInterruptedRowWithoutFinishing) {
    const Data d = generatedData(20, 3, 9);
    // The routine polls once per used row, after adding that row, so the interrupt at the fifth
    // poll leaves five rows in the sums and not four. The data has no missing values, so used rows
    // and rows coincide.
    orv::kernel::scheduleInterrupt(5);  // the fifth used row
    const ListwiseRun run = runListwise(d, kCommandPearson, {0, 0});
    EXPECT_NE(orv::kernel::pendingError(), 0);
    EXPECT_EQ(run.aux[0], 5.0);
    // A copy of the first five rows. The reference is SSCP although PEARSON was asked for, because
    // the finishing step is skipped and the result still holds the raw sums.
    Data firstFive{3, {d.rows.begin(), d.rows.begin() + 5}};
    expectMatrix(run.result, reference(firstFive, kCommandSscp, {0, 0}, true), kRel,
                 "partial sums after the interrupt");
}

TEST_F(Interrupts, ListwiseInterruptedWhileFinishingLeavesPearsonDiagonal) {
    const Data d = generatedData(20, 3, 9);
    // The count depends on all 20 rows being used, each costing one poll. A change in how often
    // the routine polls while adding rows moves this interrupt to another place.
    orv::kernel::scheduleInterrupt(21);  // 20 row polls, then the finishing poll
    const ListwiseRun run = runListwise(d, kCommandPearson, {0, 0});
    EXPECT_NE(orv::kernel::pendingError(), 0);
    const std::vector<double> sscp = reference(d, kCommandSscp, {0, 0}, true);
    const std::vector<double> r = reference(d, kCommandPearson, {0, 0}, true);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            // Every r needs the sums of squares of both its variables, which stand on the
            // diagonal, so the diagonal can become 1 only after all the off-diagonal elements. The
            // interrupt falls between these two steps: correlations are in place and the diagonal
            // still holds sums of squares.
            const double expected = i == j ? sscp[k] : r[k];
            EXPECT_NEAR(run.result[k], expected, kRel * std::max(1.0, std::fabs(expected)));
        }
}

TEST_F(Interrupts, PairwiseStopsAfterTheInterruptedRow) {
    // One value in five is missing on average, so the partial sums cover different rows for
    // different pairs. The poll still counts rows and not pairs.
    const Data d = generatedData(20, 3, 9, 0.2);
    orv::kernel::scheduleInterrupt(3);
    const PairwiseRun run = runPairwise(d, kCommandCovariance, {0, 0});
    EXPECT_NE(orv::kernel::pendingError(), 0);
    // A pair with no joint case in these three rows expects 0 and not the MissingCode, since SSCP
    // of no rows is an empty sum.
    Data firstThree{3, {d.rows.begin(), d.rows.begin() + 3}};
    expectMatrix(run.result, reference(firstThree, kCommandSscp, {0, 0}, false), kRel,
                 "partial pairwise sums");
}

TEST_F(Interrupts, PairwiseInterruptedWhileFinishingLeavesPearsonDiagonal) {
    const Data d = generatedData(20, 3, 9, 0.2);
    orv::kernel::scheduleInterrupt(21);
    const PairwiseRun run = runPairwise(d, kCommandPearson, {0, 0});
    EXPECT_NE(orv::kernel::pendingError(), 0);
    const std::vector<double> sscp = reference(d, kCommandSscp, {0, 0}, false);
    // Only the diagonal is compared. It holds each variable's sum of squares over its own cases,
    // which the pairwise reference computes for i == j.
    for (int i = 1; i <= 3; ++i)
        EXPECT_NEAR(run.result[packedIndex(i, i)], sscp[packedIndex(i, i)], 1e-9);
}

// ----- pairwise ----------------------------------------------------------------------------------

TEST(PairwiseMoments, WithoutMissingValuesEqualsListwise) {
    const Data d = generatedData(2500, 5, 17);
    for (const FlagCase& f : kFlagCases) {
        for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
            const std::string label = std::string(kCodeNames[code]) + ": " + f.fault;
            // Both runs get the raw flags, so the -1 of the last flag case needs no translation
            // here: the two routines must read it alike.
            const ListwiseRun lw = runListwise(d, code, f.flags, {1000, 1000, 500});
            const PairwiseRun pw = runPairwise(d, code, f.flags, {1000, 1000, 500});
            // Pearson: one root of the product here, the product of two roots there.
            expectMatrix(pw.result, lw.result, kRel, label);
            // The diagonal of the pair means holds the listwise means (codes 1-3) or sums (6-7).
            for (int v = 1; v <= 5; ++v) {
                // The distances keep no means or sums, so their diagonal entries must still be the
                // initial zeros. For the other codes the listwise entry is the expected value, as
                // without missing values each variable's own cases are all the rows.
                const double expected = code == kCommandEuclidean || code == kCommandCity
                                            ? 0.0
                                            : lw.means[v - 1];
                EXPECT_NEAR(pw.means[columnMajorIndex(v, v, 5)], expected,
                            kRel * std::max(1.0, std::fabs(expected)))
                    << label;
            }
        }
    }
}

// /usr/bin/python3 with NumPy 1.24 and pandas 1.5.3:
//   rng = np.random.default_rng(20240611); n = 30; z = rng.normal(size=(n, 2))
//   a = 10 + 2*z[:,0]; b = 5 + z[:,0] - 0.5*z[:,1]; c = -3 + 0.3*z[:,1] + rng.normal(size=n)
//   d = 100 + 4*rng.normal(size=n); X = np.round(np.column_stack([a,b,c,d]), 3)
//   X[rng.random(X.shape) < 0.15] = np.nan; df = pd.DataFrame(X)
//   df.corr(), df.cov(), df.mean(), notna().T @ notna() for the counts; for the distances, per
//   pair over ok = both present: sqrt(mean((x-y)**2)), mean(|x-y|),
//   1 - sum(min(x,y))*(1/sum(x)+1/sum(y))/2, sum(|x-y|)/(sum(x)+sum(y))
const Data kScattered = fromRows(
    4, {{9.578, 5.048, -4.676, 95.52},    {10.299, 6.045, -4.041, kNaN},
        {10.569, 5.445, -3.1, 102.096},   {8.548, 4.225, -3.006, 96.357},
        {kNaN, 3.128, -2.172, 104.317},   {8.537, 4.064, -2.093, 103.512},
        {10.885, 5.906, -2.946, 106.794}, {8.134, kNaN, kNaN, 101.559},
        {8.425, kNaN, -1.964, kNaN},      {11.715, 5.743, -4.041, 107.248},
        {10.07, 5.469, kNaN, 100.812},    {kNaN, kNaN, -3.294, kNaN},
        {10.479, kNaN, -3.667, 94.196},   {11.712, 5.755, kNaN, 101.146},
        {12.738, 6.573, -3.611, 94.931},  {11.512, 5.643, -2.305, kNaN},
        {kNaN, 7.678, -4.79, 100.589},    {11.749, 6.386, -2.582, 103.244},
        {kNaN, 4.141, -4.269, 100.651},   {6.979, 4.087, -2.983, 104.953},
        {8.989, 4.656, -3.31, 98.175},    {6.193, 3.533, -3.764, 100.2},
        {kNaN, 4.92, -2.887, 105.6},      {8.675, 4.34, -3.577, kNaN},
        {kNaN, 3.9, -3.42, 100.77},       {8.382, 4.161, -2.587, 103.901},
        {9.021, 4.083, -0.812, 95.746},   {8.057, 3.59, -3.735, 97.201},
        {7.609, 4.488, -2.255, 95.0},     {8.903, 4.405, -1.891, 104.723}});

// The expected QSK diagonal contains 1.1e-16 and the Bray-Curtis diagonal -0.0, both rounding
// residue of the fixture. They match a plain 0 because expectMatrix allows an absolute 1e-12 for
// values below 1. The Bray-Curtis values above 1 come from the third variable, whose values are
// negative.
const FixtureCase kPandasCases[] = {
    {"pairwise correlation not over the pair's joint cases",
     kCommandPearson,
     {0, 0},
     {1.0, 0.9225304072192171, 1.0, -0.16032844279002237, -0.36045376574156546, 1.0,
      0.07180060088137649, 0.052739328772169324, 0.14049607784318655, 1.0}},
    {"pairwise covariance not divided by the pair count minus one",
     kCommandCovariance,
     {0, 0},
     {2.824301036231884, 1.4991524023809517, 1.1920854584615386, -0.24862447857142814,
      -0.37979919565217396, 0.8518106410256412, 0.5298251631578971, 0.22881443873517734,
      0.5658298441558396, 15.665781323333343}},
    {"pairwise euclidean divided by the wrong weight",
     kCommandEuclidean,
     {0, 0},
     {0.0, 4.715865203655382, 0.0, 12.579155702608826, 8.132543926000851, 0.0, 91.02639803952476,
      96.25701242574712, 103.91382601791649, 0.0}},
    {"pairwise city divided by the wrong weight",
     kCommandCity,
     {0, 0},
     {0.0, 4.6226190476190485, 0.0, 12.418476190476191, 7.960041666666666, 0.0, 90.92335,
      96.17834782608698, 103.83277272727273, 0.0}},
    {"pairwise QSK sums over the variable's own cases",
     kCommandQsk,
     {0, 0},
     {0.0, 0.24181695894778787, 0.0, 0.6590814892692147, 0.8221201845285228, 1.1102230246251565e-16,
      0.45296027427696905, 0.47603084331043954, 0.5154795904183012, 0.0}},
    {"pairwise Bray-Curtis sums over the variable's own cases",
     kCommandBrayCurtis,
     {0, 0},
     {0.0, 0.31894271680383757, 0.0, 1.9332522832404222, 4.6217733155921135, -0.0,
      0.8280208053963256, 0.9085092838632044, 1.0638965464082935, 0.0}},
};

TEST(PairwiseMoments, MatchesPandasPairwiseComplete) {
    // In packed order, so 24, 26, 27 and 25 are the four variables' own counts and the others
    // belong to pairs: the first two variables are jointly present in 21 of the 30 rows.
    const double counts[] = {24, 21, 26, 21, 24, 27, 20, 23, 22, 25};
    const double means[] = {9.489916666666668, 4.900461538461538, -3.1028888888888893, 100.76964};
    for (const FixtureCase& c : kPandasCases) {
        const PairwiseRun run = runPairwise(kScattered, c.code, c.flags, {13, 17});
        expectMatrix(run.result, c.expected, kRel, c.fault);
        for (std::size_t k = 0; k < 10; ++k) {
            EXPECT_EQ(run.aux[k], counts[k]) << c.fault << " count " << k + 1;
            // With both flags off each row has mass 1, so the second half of aux repeats the
            // counts of the first.
            EXPECT_EQ(run.aux[10 + k], counts[k]) << c.fault << " weight " << k + 1;
        }
        // The means are defined for the measures built on deviations only; the distances leave
        // zeros there, and QSK and Bray-Curtis hold sums.
        if (c.code != kCommandPearson && c.code != kCommandCovariance) continue;
        for (int v = 1; v <= 4; ++v) {
            // The tolerance is 1e-10 for all four variables, scaled to the largest mean, which is
            // about 100.
            EXPECT_NEAR(run.means[columnMajorIndex(v, v, 4)], means[v - 1], 1e-12 * 100)
                << c.fault << " mean of " << v;
        }
    }
}

// Reference and routine choose the cases separately for each pair here, and the frequencies and
// weights must be summed over just those cases.
TEST(PairwiseMoments, MatchesTwoPassFormulasWithFrequenciesAndWeights) {
    const Data d = generatedData(2500, 4, 23, 0.1);
    for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
        const PairwiseRun run = runPairwise(d, code, {1, 1}, {1000, 1000, 500});
        expectMatrix(run.result, reference(d, code, {1, 1}, false), kRel, kCodeNames[code]);
    }
}

TEST(PairwiseMoments, LongVariableListMatchesTwoPassFormulas) {
    // Unit spread about a mean of 5 for every variable: with a few joint cases per pair, the
    // far-off means of the generator would cost both methods digits beyond 1e-12.
    Data d = generatedData(12, 300, 43, 0.2);
    for (auto& row : d.rows)
        for (int v = 0; v < 300; ++v) {
            double& x = row[static_cast<std::size_t>(v)];
            // Undoes the generator's shift and scale: for v = 2 a value of 73 becomes (73 - 50 -
            // 20) / 3 + 5 = 6. A NaN stays NaN, so the missing pattern is kept, and the loop stops
            // before the frequency and weight columns. The mean of 5 keeps the sums that QSK
            // divides by well away from 0.
            x = (x - 50.0 - 10.0 * v) / (1.0 + v) + 5.0;
        }
    for (int code : {kCommandCovariance, kCommandQsk}) {
        const PairwiseRun run = runPairwise(d, code, {1, 1}, {5, 7});
        expectMatrix(run.result, reference(d, code, {1, 1}, false), kRel, kCodeNames[code]);
    }
}

// Uses the same block splits as the listwise test, now with missing values, so each pair's running
// mean has to survive the boundaries with its own count. All four arrays must match bit for bit.
TEST(PairwiseMoments, BlocksGiveTheSameMatrixAsOneBlock) {
    for (const BlockCase& c : kBlockCases) {
        const Data d = generatedData(c.rows, 4, 31, 0.1);
        for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
            const PairwiseRun whole = runPairwise(d, code, {1, 1});
            const PairwiseRun split = runPairwise(d, code, {1, 1}, c.blocks);
            EXPECT_EQ(split.result, whole.result) << kCodeNames[code] << ": " << c.fault;
            EXPECT_EQ(split.means, whole.means) << kCodeNames[code] << ": " << c.fault;
            EXPECT_EQ(split.squares, whole.squares) << kCodeNames[code] << ": " << c.fault;
            EXPECT_EQ(split.aux, whole.aux) << kCodeNames[code] << ": " << c.fault;
        }
    }
}

// The diagonal of each matrix rests on a variable's own cases and the off-diagonal on the joint
// ones, so they can differ in being defined. In the third entry B is 4, 4, 4 within the pair,
// which leaves no correlation, but 4, 4, 4, 9 on its own, which keeps its diagonal at 1. In the
// fractional-frequency entry A has N = 2.9 and keeps 1, while B has 0.9 and loses it.
const EdgeCase kPairwiseEdges[] = {
    {"A and B jointly in one case: covariance not missing",
     kCommandCovariance,
     {0, 0},
     fromRows(2, {{1.0, 2.0}, {3.0, kNaN}, {5.0, kNaN}, {kNaN, 7.0}}),
     // var(A) over its own three cases 1, 3, 5 is 4; B has two cases 2, 7.
     {4.0, M, 12.5}},
    {"A and B jointly in one case: correlation not missing",
     kCommandPearson,
     {0, 0},
     fromRows(2, {{1.0, 2.0}, {3.0, kNaN}, {5.0, kNaN}, {kNaN, 7.0}}),
     {1.0, M, 1.0}},
    {"no spread within the pair's cases, spread elsewhere",
     kCommandPearson,
     {0, 0},
     fromRows(2, {{1.0, 4.0}, {2.0, 4.0}, {3.0, 4.0}, {kNaN, 9.0}}),
     {1.0, M, 1.0}},
    {"variable missing in every case",
     kCommandCovariance,
     {0, 0},
     fromRows(2, {{1.0, kNaN}, {3.0, kNaN}, {8.0, kNaN}}),
     {13.0, M, M}},
    {"variable missing everywhere: pearson",
     kCommandPearson,
     {0, 0},
     fromRows(2, {{1.0, kNaN}, {3.0, kNaN}, {8.0, kNaN}}),
     {1.0, M, M}},
    {"row with zero mass changes the sums",
     kCommandSscp,
     {1, 1},
     fromRows(2, {{1.0, 2.0, 1.0, 1.0},
                  {3.0, 6.0, 1.0, 1.0},
                  {50.0, 1.0, 0.0, 1.0},
                  {7.0, 9.0, 1.0, -1.0}}),
     {2.0, 4.0, 8.0}},
    {"pearson diagonal kept although the variable's count - 1 is not positive",
     kCommandPearson,
     {1, 0},
     fromRows(2, {{1.0, 2.0, 0.5}, {3.0, 1.0, 0.4}, {5.0, kNaN, 2.0}}),
     {1.0, -1.0, M}},
    {"Bray-Curtis with opposite pair sums not missing",
     kCommandBrayCurtis,
     {0, 0},
     fromRows(2, {{1.0, -1.0}, {2.0, -2.0}, {9.0, kNaN}}),
     {0.0, M, 0.0}},
};

TEST(PairwiseMoments, EdgeCases) {
    for (const EdgeCase& c : kPairwiseEdges) {
        const PairwiseRun run = runPairwise(c.data, c.code, c.flags);
        expectMatrix(run.result, c.expected, kRel, c.fault);
    }
}

TEST(PairwiseMoments, CaseMissingInOneVariableCountsOnlyForTheOtherPairs) {
    // The frequencies are 2, 3 and 1. Pairs without C use all three rows, 2 + 3 + 1 = 6; every
    // pair with C, its diagonal included, loses the second row and has 2 + 1 = 3.
    const Data d = fromRows(3, {{1.0, 2.0, 3.0, 2.0}, {4.0, 1.0, kNaN, 3.0}, {2.0, 2.0, 5.0, 1.0}});
    const PairwiseRun run = runPairwise(d, kCommandCovariance, {1, 0});
    // Pairs of A and B include the case missing in C (frequency 3); C's pairs do not.
    EXPECT_EQ(run.count(1, 1), 6.0);
    EXPECT_EQ(run.count(2, 1), 6.0);
    EXPECT_EQ(run.count(2, 2), 6.0);
    EXPECT_EQ(run.count(3, 1), 3.0);
    EXPECT_EQ(run.count(3, 2), 3.0);
    EXPECT_EQ(run.count(3, 3), 3.0);
}

TEST(PairwiseMoments, VariableWithoutCasesKeepsZeroCountsAndMean) {
    const Data d = fromRows(2, {{1.0, kNaN}, {3.0, kNaN}});
    const PairwiseRun run = runPairwise(d, kCommandPearson, {0, 0});
    EXPECT_EQ(run.count(2, 1), 0.0);
    EXPECT_EQ(run.count(2, 2), 0.0);
    // The mean of a variable without cases stays at its initial 0; the MissingCode is written to
    // the result matrix only, so a caller must look at the count to tell the two situations apart.
    // The first variable has mean (1 + 3) / 2 = 2.
    EXPECT_EQ(run.means[columnMajorIndex(2, 2, 2)], 0.0);
    EXPECT_EQ(run.means[columnMajorIndex(1, 1, 2)], 2.0);
}

TEST(PairwiseMoments, ZeroMassRowLeavesEveryArrayUntouched) {
    const Data base = fromRows(2, {{1.0, 2.0, 1.0, 1.0}, {3.0, 5.0, 1.0, 1.0}});
    // One added row has weight 0 and the other frequency 0 together with a missing value, so both
    // ways of reaching mass 0 are covered. The rows are pushed complete because the padding of
    // fromRows is not applied here.
    Data extra = base;
    extra.rows.push_back({40.0, 30.0, 1.0, 0.0});
    extra.rows.push_back({40.0, kNaN, 0.0, 2.0});
    for (int code = kCommandSscp; code <= kCommandBrayCurtis; ++code) {
        const PairwiseRun a = runPairwise(base, code, {1, 1});
        const PairwiseRun b = runPairwise(extra, code, {1, 1});
        // Exact equality, since a row without mass must not touch an array at all. Adding a zero
        // product and updating a mean with weight 0 might pass a tolerance, but the large values
        // 40 and 30 would still show in any sum they entered.
        EXPECT_EQ(a.result, b.result) << kCodeNames[code];
        EXPECT_EQ(a.means, b.means) << kCodeNames[code];
        EXPECT_EQ(a.squares, b.squares) << kCodeNames[code];
        EXPECT_EQ(a.aux, b.aux) << kCodeNames[code];
    }
}

}  // namespace
