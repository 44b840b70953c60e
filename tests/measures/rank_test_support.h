// Shared helpers of the rank-measure tests: a case matrix laid out as the run driver lays it
// out, one call of a measure routine with driver-sized work arrays, and definitions of the
// coefficients straight from their formulas to check the routines against.
#ifndef ORV_TESTS_MEASURES_RANK_TEST_SUPPORT_H
#define ORV_TESTS_MEASURES_RANK_TEST_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "measures/ranks.h"
#include "measures/ranks_direct.h"
#include "platform/packed_matrix.h"

namespace orv::test {

inline constexpr double kMiss = orv::kernel::kMissingCode;

using Columns = std::vector<std::vector<double>>;  // one vector of case values per variable

enum class Measure { kSpearman, kGamma, kMu2, kTau };
enum class Form { kProduction, kDirect };

inline const char* MeasureName(Measure m) {
    switch (m) {
        case Measure::kSpearman: return "SPEARMAN";
        case Measure::kGamma: return "GAMMA";
        case Measure::kMu2: return "MU2";
        case Measure::kTau: return "TAU";
    }
    return "?";
}

struct Outcome {
    std::vector<double> result;
    std::vector<double> aux;
};

// Runs one routine on the columns, with every array zero-filled as the driver leaves it and a
// leading dimension `extraRows` larger than the number of cases. casesTotal < 0: the column
// length.
inline Outcome RunMeasure(Measure measure, Form form, const Columns& columns, int extraRows = 0,
                          int casesTotal = -1) {
    const int nvar = static_cast<int>(columns.size());
    const int cases = nvar == 0 ? 0 : static_cast<int>(columns[0].size());
    const int capacity = cases + extraRows;
    const int total = casesTotal < 0 ? cases : casesTotal;
    std::vector<double> caseMatrix(static_cast<std::size_t>(capacity + 1) * (nvar + 2), 0.0);
    for (int v = 1; v <= nvar; ++v)
        for (int k = 1; k <= cases; ++k)
            caseMatrix[columnMajorIndex(k, v, capacity)] = columns[v - 1][k - 1];
    const int npack = static_cast<int>(packedSize(nvar));
    Outcome out{std::vector<double>(npack + 1, 0.0), std::vector<double>(2 * npack + 1, 0.0)};
    std::vector<double> workA(capacity + 1, 0.0), workB(capacity + 1, 0.0);
    std::vector<int> orderA(capacity + 1, 0), orderB(capacity + 1, 0);
    const bool production = form == Form::kProduction;
    switch (measure) {
        case Measure::kSpearman:  // the production form ranks the columns in place
            if (production)
                ComputeSpearman(out.result.data(), caseMatrix.data(), workA.data(), workB.data(),
                                out.aux.data(), orderA.data(), orderB.data(), capacity, npack,
                                total, nvar);
            else
                ComputeSpearmanDirect(out.result.data(), caseMatrix.data(), workA.data(),
                                      workB.data(), out.aux.data(), orderA.data(), orderB.data(),
                                      capacity, npack, total, nvar);
            break;
        case Measure::kTau:
            (production ? ComputeTau : ComputeTauDirect)(
                out.result.data(), caseMatrix.data(), workA.data(), workB.data(), out.aux.data(),
                orderA.data(), orderB.data(), capacity, npack, total, nvar);
            break;
        case Measure::kGamma:
            (production ? ComputeGamma : ComputeGammaDirect)(
                out.result.data(), caseMatrix.data(), out.aux.data(), capacity, npack, total, nvar);
            break;
        case Measure::kMu2:
            (production ? ComputeMu2 : ComputeMu2Direct)(
                out.result.data(), caseMatrix.data(), out.aux.data(), capacity, npack, total, nvar);
            break;
    }
    out.result.resize(npack);
    out.aux.resize(npack);
    return out;
}

// ----- the coefficients from their definitions, on the complete cases of x and y -----

struct PairData {
    std::vector<double> x;
    std::vector<double> y;
};

inline PairData CompleteCases(const std::vector<double>& x, const std::vector<double>& y) {
    PairData d;
    for (std::size_t k = 0; k < x.size(); ++k)
        if (x[k] != kMiss && y[k] != kMiss) {
            d.x.push_back(x[k]);
            d.y.push_back(y[k]);
        }
    return d;
}

struct PairCounts {
    std::int64_t concordant = 0;
    std::int64_t discordant = 0;
    std::int64_t tiedX = 0;  // case pairs tied on x
    std::int64_t tiedY = 0;
    double sumS = 0.0;  // sum of dx*dy over case pairs
    double sumA = 0.0;  // sum of |dx|*|dy|
};

// Every pair of cases compared by the definitions (Goodman and Kruskal 1954; Kendall 1945).
inline PairCounts CountPairs(const PairData& d) {
    PairCounts c;
    const std::size_t m = d.x.size();
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t l = 0; l < k; ++l) {
            const double dx = d.x[k] - d.x[l];
            const double dy = d.y[k] - d.y[l];
            if (dx == 0.0) ++c.tiedX;
            if (dy == 0.0) ++c.tiedY;
            if ((dx > 0.0 && dy > 0.0) || (dx < 0.0 && dy < 0.0)) ++c.concordant;
            if ((dx > 0.0 && dy < 0.0) || (dx < 0.0 && dy > 0.0)) ++c.discordant;
            c.sumS += dx * dy;
            c.sumA += std::fabs(dx) * std::fabs(dy);
        }
    return c;
}

inline double GammaByDefinition(const PairData& d) {
    const PairCounts c = CountPairs(d);
    if (c.concordant + c.discordant == 0) return kMiss;
    return static_cast<double>(c.concordant - c.discordant) /
           static_cast<double>(c.concordant + c.discordant);
}

inline double Mu2ByDefinition(const PairData& d) {
    const PairCounts c = CountPairs(d);
    return c.sumA == 0.0 ? kMiss : c.sumS / c.sumA;
}

// Tau-b = (C - D) / sqrt((K - Kx)(K - Ky)), K the number of case pairs.
inline double TauByDefinition(const PairData& d) {
    const PairCounts c = CountPairs(d);
    const double pairs = static_cast<double>(d.x.size()) * (d.x.size() - 1.0) / 2.0;
    const double den = std::sqrt((pairs - c.tiedX) * (pairs - c.tiedY));
    if (!(den > 0.0)) return kMiss;
    return static_cast<double>(c.concordant - c.discordant) / den;
}

// Midrank by counting: the values below, plus the average position among the equal ones.
inline std::vector<double> MidranksByCounting(const std::vector<double>& v) {
    std::vector<double> r(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        double below = 0.0;
        double equal = 0.0;
        for (double w : v) {
            below += w < v[k];
            equal += w == v[k];
        }
        r[k] = below + (equal + 1.0) / 2.0;
    }
    return r;
}

inline double PearsonByDefinition(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0.0, mb = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        ma += a[k] / n;
        mb += b[k] / n;
    }
    double saa = 0.0, sbb = 0.0, sab = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        saa += (a[k] - ma) * (a[k] - ma);
        sbb += (b[k] - mb) * (b[k] - mb);
        sab += (a[k] - ma) * (b[k] - mb);
    }
    if (a.size() < 2 || saa == 0.0 || sbb == 0.0) return kMiss;
    return sab / std::sqrt(saa * sbb);
}

inline double SpearmanByDefinition(const PairData& d) {
    return PearsonByDefinition(MidranksByCounting(d.x), MidranksByCounting(d.y));
}

// Reads a CSV of numeric columns with a header line; an empty cell is missing.
inline Columns ReadColumns(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const std::size_t nvar = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) +
                             1;
    Columns columns(nvar);
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::string cell;
        for (std::size_t v = 0; v < nvar; ++v) {
            if (!std::getline(row, cell, ',')) cell.clear();
            columns[v].push_back(cell.empty() ? kMiss : std::stod(cell));
        }
    }
    return columns;
}

}  // namespace orv::test

#endif  // ORV_TESTS_MEASURES_RANK_TEST_SUPPORT_H
