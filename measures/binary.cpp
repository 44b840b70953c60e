// Similarity coefficients of 0/1 variables from each pair's 2x2 table, and the maximum-likelihood
// tetrachoric correlation.
//
// The pair table of variables i >= j (pair k, packed order) counts, weighted by frequency:
//     a: x_i = 1, x_j = 1    b: x_i = 1, x_j = 0    c: x_i = 0, x_j = 1    d: x_i = 0, x_j = 0
// and with the last block becomes proportions of the pair total n_k. From the proportions:
//     S2 = a (Russell & Rao 1940)              S3 = a / (1 - d) (Jaccard 1901)
//     S4 = a + d (Sokal & Michener 1958)       S5 = a / (a + 2(b + c)) (Sokal & Sneath 1963)
//     S6 = (a + d) / (2 - a + d); the sign of d in the denominator is this system's definition
//          (Rogers & Tanimoto's coefficient would be (a + d) / (2 - a - d)).
//
// Tetrachoric correlation (Pearson 1900): the correlation rho of a standard bivariate normal law
// whose orthant probability beyond the two normal thresholds reproduces the table. With
// Plackett's identity (1954), d Phi_2 / d rho = phi_2, the equation is
//     p = h k + integral_0^rho phi_2(z_h, z_k; s) ds,
// solved by Newton's method; both this integral and the normal integral giving the thresholds
// use the 8-point Gauss-Legendre rule on [0, 1], the thresholds start from Abramowitz & Stegun
// 26.2.23 and rho from the first two terms of Pearson's tetrachoric series.
#include "measures/binary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "measures/binary_state.h"
#include "measures/block_parts.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

// Columns of the BinaryTables (npack x 4, column-major).
enum TableCell : int { kCellA = 0, kCellB = 1, kCellC = 2, kCellD = 3 };

// ----- constants of the tetrachoric estimation -----
// 8-point Gauss-Legendre rule mapped to [0, 1]: nodes (1 + t)/2, their squares, halved weights;
// the weights pair up symmetrically, w[i] = w[7 - i].
constexpr std::array<double, 8> kNodes = {0.019855071751232, 0.101666761293187, 0.237233795041836,
                                          0.408282678752175, 0.591717321247825, 0.762766204958164,
                                          0.898333238706813, 0.980144928248768};
constexpr std::array<double, 8> kNodeSquares = {
    0.000394223874247, 0.010336130351846, 0.056279873509952, 0.166694745769052,
    0.350129388264702, 0.581812283426281, 0.807002607765473, 0.960684080371783};
constexpr std::array<double, 4> kPairWeights = {0.050614268145188, 0.111190517226687,
                                                0.156853322938943, 0.181341891689181};
constexpr double kSqrtTwoPi = 2.506628274631;
constexpr double kInvSqrtTwoPi = 0.398942280401433;
constexpr double kTwoPi = 6.28318530717959;
// Abramowitz & Stegun 26.2.23: upper-tail normal quantile, |error| < 4.5e-4.
constexpr double kAsC0 = 2.515517, kAsC1 = 0.802853, kAsC2 = 0.010328;
constexpr double kAsD1 = 1.432788, kAsD2 = 0.189269, kAsD3 = 0.001308;
constexpr float kThresholdTolerance = 1e-7f;
constexpr float kRhoTolerance = 1e-5f;
constexpr double kSmallDeterminant = 1e-8;  // |D| below it: the first-order start e/f
constexpr double kStartBound = 0.8;
constexpr double kDensityGuard = 1e-10;
constexpr double kRestartValue = 0.97;
constexpr int kNewtonSteps = 20;

enum TetrachoricStatus : int {
    kConverged = 0,
    kLeftIntervalTwice = 2,
    kNoConvergence = 3,
    kBadMarginal = 4,
};

// ----- the block of cases -----
struct CaseBlock {
    const double* values;
    int capacity;  // leading dimension
    int rows;
    int nvar;
    bool hasFrequency;  // column nvar + 1
    // The kernel's MissingCode, fetched once per call: MISD_EX is true exactly for this value.
    double missing;
};

inline double caseValue(const CaseBlock& block, int r, int v) {
    return block.values[columnMajorIndex(r, v, block.capacity)];
}

inline double* tableCell(double* tables, int npack, std::size_t k, int cell) {
    return tables + k + static_cast<std::size_t>(cell) * static_cast<std::size_t>(npack);
}

// The value as 0 or 1 after rounding to single precision; false for anything else. Values too
// large for single precision are refused before the conversion (which would be undefined).
bool binaryValue(double x, int& value) {
    if (!(std::fabs(x) < 2.0)) return false;
    const float rounded = static_cast<float>(x);
    if (rounded == 0.0f) {
        value = 0;
        return true;
    }
    if (rounded == 1.0f) {
        value = 1;
        return true;
    }
    return false;
}

// Each value of the block coded once, before the pairs are counted: 0 or 1, kCodeMissing, or
// kCodeNotBinary. A row whose (whole) frequency is 0 or less takes no part, as in the kernel's
// case count (a negative one would take cases away from cells and totals): all its values are
// coded missing, and are not checked. Column-major, the block's rows by its variables.
constexpr unsigned char kCodeMissing = 2;
constexpr unsigned char kCodeNotBinary = 3;
std::vector<unsigned char> gValueCodes;

inline unsigned char* codeColumn(int rows, int v) {
    return gValueCodes.data() + static_cast<std::size_t>(v - 1) * static_cast<std::size_t>(rows);
}

// Codes rows first .. last; false when one holds a value not 0 or 1 (the caller reports it: a
// part of a parallel pass may not).
bool codeRows(const CaseBlock& block, int first, int last) {
    bool binary = true;
    for (int v = 1; v <= block.nvar; ++v) {
        unsigned char* codes = codeColumn(block.rows, v);
        for (int r = first; r <= last; ++r) {
            const double f = block.hasFrequency ? caseValue(block, r, block.nvar + 1) : 1.0;
            const double x = caseValue(block, r, v);
            int value = 0;
            unsigned char code = kCodeMissing;
            if (f > 0.0 && x != block.missing)
                code = binaryValue(x, value) ? static_cast<unsigned char>(value) : kCodeNotBinary;
            codes[r - 1] = code;
            binary = binary && code != kCodeNotBinary;
        }
    }
    return binary;
}

// Room for the codes of the block; false when memory ran out.
bool reserveCodes(const CaseBlock& block) {
    try {
        gValueCodes.resize(static_cast<std::size_t>(block.rows) *
                           static_cast<std::size_t>(block.nvar));
    } catch (...) {
        return false;
    }
    return true;
}

// Adds the coded rows first .. last to the table of pair (i, j).
void countPair(const CaseBlock& block, int i, int j, int first, int last, double* tables,
               double* totals, int npack, std::size_t k) {
    const unsigned char* ci = codeColumn(block.rows, i);
    const unsigned char* cj = codeColumn(block.rows, j);
    // Cell by (code_i, code_j): (1, 1) a, (1, 0) b, (0, 1) c, (0, 0) d.
    static constexpr int kCellOf[4] = {kCellD, kCellC, kCellB, kCellA};
    double cells[4] = {0.0, 0.0, 0.0, 0.0};
    if (block.hasFrequency) {
        for (int r = first; r <= last; ++r) {
            if (((ci[r - 1] | cj[r - 1]) & kCodeMissing) != 0) continue;
            cells[(ci[r - 1] << 1) | cj[r - 1]] += caseValue(block, r, block.nvar + 1);
        }
    } else {
        // Unit frequencies: whole counts, exact in a double whatever their number.
        std::int64_t counts[4] = {0, 0, 0, 0};
        for (int r = first; r <= last; ++r) {
            if (((ci[r - 1] | cj[r - 1]) & kCodeMissing) != 0) continue;
            ++counts[(ci[r - 1] << 1) | cj[r - 1]];
        }
        for (int c = 0; c < 4; ++c) cells[c] = static_cast<double>(counts[c]);
    }
    // Whole frequencies: the cell sums are exact, in any order.
    for (int c = 0; c < 4; ++c) {
        totals[k] += cells[c];
        *tableCell(tables, npack, k, kCellOf[c]) += cells[c];
    }
}

void reportNotBinary() { ModuleError(kModuleNumber, kModuleErrNotBinary); }

// S2 to S6 from the proportions; false when the coefficient is undefined.
bool similarity(int selector, double a, double b, double c, double d, double& value) {
    double numerator = a, denominator = 1.0;
    switch (selector) {
        case kS2: break;                                   // a
        case kS3: denominator = 1.0 - d; break;            // a / (1 - d)
        case kS4: numerator = a + d; break;                // a + d
        case kS5: denominator = a + 2.0 * (b + c); break;  // a / (a + 2(b + c))
        case kS6:                                          // (a + d) / (2 - a + d)
            numerator = a + d;
            denominator = 2.0 - a + d;
            break;
        default: return false;
    }
    if (denominator == 0.0) return false;
    value = numerator / denominator;
    return true;
}

// TETRACHORIC's reduction of the table to one cell p and the marginals h, k of the smaller
// category of each variable (ties: the 1 category of the row variable, the 0 category of the
// column variable), then sign * rho; false when the estimation fails.
bool tetrachoricOfTable(double a, double b, double c, double d, double& value) {
    const float m1 = static_cast<float>(a + b);  // x_i = 1
    const float m0 = static_cast<float>(c + d);  // x_i = 0
    const float g0 = static_cast<float>(b + d);  // x_j = 0
    const float g1 = static_cast<float>(a + c);  // x_j = 1
    const bool rowOne = !(m0 < m1);
    const bool columnOne = g1 < g0;
    const double h = rowOne ? m1 : m0;
    const double k = columnOne ? g1 : g0;
    const double p = rowOne ? (columnOne ? a : b) : (columnOne ? c : d);
    const double sign = rowOne == columnOne ? 1.0 : -1.0;
    double rho = 0.0;
    int status = 0;
    EstimateTetrachoric(p, h, k, rho, status);
    if (status != kConverged) return false;
    value = sign * rho;
    return true;
}

// Turns pair k's counts into proportions and stores its coefficient (the MissingCode when the
// pair has no cases or the coefficient is undefined).
// A 2x2 table with an empty cell whose variables both vary: the likelihood of the bivariate
// normal rises towards rho = +1 or -1 (the empty cell's probability tends to 0 only there), so
// the maximum-likelihood correlation lies on the boundary and no rho inside (-1, 1) reproduces
// the table. Newton's method on the 8-point quadrature may still settle short of it (-0.94 for
// the 325 first-class and 885 crew members of the 2,201 aboard the Titanic, none in both); such
// a pair gets the MissingCode, not that plausible but wrong value.
bool onTheBoundary(double a, double b, double c, double d) {
    const bool bothVary = a + b > 0.0 && c + d > 0.0 && a + c > 0.0 && b + d > 0.0;
    return bothVary && (a == 0.0 || b == 0.0 || c == 0.0 || d == 0.0);
}

void finishPair(double* resultMatrix, double* tables, const double* totals, int npack,
                std::size_t k, int selector, int& boundaryPairs) {
    resultMatrix[k] = MissingCode();
    const double n = totals[k];
    if (n == 0.0) return;
    double* cells[4];
    for (int cell = kCellA; cell <= kCellD; ++cell) {
        cells[cell] = tableCell(tables, npack, k, cell);
        *cells[cell] /= n;
    }
    const double a = *cells[kCellA], b = *cells[kCellB], c = *cells[kCellC], d = *cells[kCellD];
    if (selector == kTetrachoric && onTheBoundary(a, b, c, d)) {
        ++boundaryPairs;
        return;
    }
    double value = 0.0;
    const bool defined = selector == kTetrachoric ? tetrachoricOfTable(a, b, c, d, value)
                                                  : similarity(selector, a, b, c, d, value);
    if (defined) resultMatrix[k] = value;
}

bool interrupted() { return PollInterrupt(); }

// ----- tetrachoric estimation steps -----

// Sum over the eight nodes, pair by pair from the outermost in: (E1 + E8) w1 + ... + (E4 + E5) w4.
template <typename Term>
double quadrature(Term term) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += (term(i) + term(7 - i)) * kPairWeights[i];
    return sum;
}

// Start value for the upper-tail normal quantile of q (Abramowitz & Stegun 26.2.23).
double quantileStart(double q) {
    const double t = std::sqrt(-2.0 * std::log(q));
    return t - (kAsC0 + kAsC1 * t + kAsC2 * t * t) /
                   (1.0 + kAsD1 * t + kAsD2 * t * t + kAsD3 * t * t * t);
}

// Newton's method for z with integral_0^z exp(-s^2/2) ds = (1/2 - q) sqrt(2 pi), i.e. the
// upper-tail normal quantile of q.
int solveThreshold(double q, double& z) {
    if (q > 0.5 || q <= 0.0) return kBadMarginal;
    const double target = (0.5 - q) * kSqrtTwoPi;
    double x = quantileStart(q);
    for (int step = 0; step < kNewtonSteps; ++step) {
        const double g = x * quadrature(
                                 [&](int i) { return std::exp(-x * x * kNodeSquares[i] / 2.0); });
        const double next = x - (g - target) / std::exp(-x * x / 2.0);
        if (std::fabs(x - next) <= kThresholdTolerance) {
            z = next;
            return kConverged;
        }
        x = next;
    }
    return kNoConvergence;
}

struct RhoEquation {
    double C;       // z_h^2 + z_k^2
    double D;       // 2 z_h z_k
    double e;       // p - h k
    double target;  // 2 pi e
    double f;       // phi(z_h) phi(z_k), guarded against 0
};

// H(rho) = rho * quadrature of 2 pi phi_2(z_h, z_k; u rho) over u in [0, 1].
double orthantIntegral(const RhoEquation& eq, double rho) {
    return rho * quadrature([&](int i) {
               const double s = 1.0 - kNodeSquares[i] * rho * rho;
               return std::exp((-eq.C + eq.D * kNodes[i] * rho) / (2.0 * s)) / std::sqrt(s);
           });
}

// H'(rho) = 2 pi phi_2(z_h, z_k; rho).
double orthantDensity(const RhoEquation& eq, double rho) {
    const double s = 1.0 - rho * rho;
    return std::exp((-eq.C + eq.D * rho) / (2.0 * s)) / std::sqrt(s);
}

// Start from the first two terms of the tetrachoric series e = f (rho + D rho^2 / 4 + ...).
double rhoStart(const RhoEquation& eq) {
    double rho = std::fabs(eq.D) <= kSmallDeterminant
                     ? eq.e / eq.f
                     : 2.0 * (std::sqrt(std::fabs(1.0 + eq.D * eq.e / eq.f)) - 1.0) / eq.D;
    if (std::fabs(rho) > kStartBound) rho = eq.e < 0.0 ? -kStartBound : kStartBound;
    return rho;
}

// Newton's method for H(rho) = 2 pi e, restarted once from +-0.97 when the iterate leaves (-1, 1).
int solveRho(const RhoEquation& eq, double& rho) {
    double x = rhoStart(eq);
    bool restarted = false;
    int step = 0;
    for (;;) {
        if (std::fabs(x) >= 1.0) {
            if (restarted) return kLeftIntervalTwice;
            restarted = true;
            x = eq.e < 0.0 ? -kRestartValue : kRestartValue;
            step = 0;
        }
        if (step == kNewtonSteps) return kNoConvergence;
        const double next = x - (orthantIntegral(eq, x) - eq.target) / orthantDensity(eq, x);
        ++step;
        if (std::fabs(x - next) <= kRhoTolerance) {
            rho = next;
            return kConverged;
        }
        x = next;
    }
}

}  // namespace

void EstimateTetrachoric(const double& p, const double& h, const double& k, double& rho,
                         int& status) {
    rho = 0.0;
    status = kConverged;
    double zh = 0.0, zk = 0.0;
    if ((status = solveThreshold(h, zh)) != kConverged) return;
    if ((status = solveThreshold(k, zk)) != kConverged) return;
    const double phiH = std::exp(-zh * zh / 2.0) * kInvSqrtTwoPi;
    const double phiK = std::exp(-zk * zk / 2.0) * kInvSqrtTwoPi;
    RhoEquation eq{};
    eq.C = zh * zh + zk * zk;
    eq.D = 2.0 * zh * zk;
    eq.e = p - h * k;
    eq.target = kTwoPi * eq.e;
    eq.f = phiH * phiK;
    if (eq.f == 0.0) eq.f = kDensityGuard;
    double solution = 0.0;
    status = solveRho(eq, solution);
    if (status == kConverged) rho = solution;
}

namespace {

// ----- counting in parts -----
// A part's tables: the four cells of every pair (npack x 4, column-major, as the BinaryTables)
// and then the pair totals. Module-wide, as the module is not reentrant.
std::vector<double> gPartTables;

inline std::size_t partTableDoubles(int npack) { return 5 * static_cast<std::size_t>(npack); }

// The body of a parallel count: part k counts its rows into its own zeroed tables.
struct BinaryPartPass {
    const CaseBlock* block;
    int npack;
    std::array<bool, kMaxBlockParts> binary{};
    void operator()(int part, int first, int last) {
        const std::size_t stride = partTableDoubles(npack);
        double* tables = gPartTables.data() + static_cast<std::size_t>(part) * stride;
        std::fill(tables, tables + stride, 0.0);
        double* totals = tables + 4 * static_cast<std::size_t>(npack);
        binary[static_cast<std::size_t>(part)] = codeRows(*block, first, last);
        if (!binary[static_cast<std::size_t>(part)]) return;
        for (int i = 1; i <= block->nvar; ++i)
            for (int j = 1; j <= i; ++j)
                countPair(*block, i, j, first, last, tables, totals, npack, packedIndex(i, j));
    }
};

enum class CountOutcome { Counted, NotBinary, Serial };

// The block's rows counted as `parts` parts on the kernel's threads, their tables added to the
// running ones in part order. The counts are sums of whole frequencies, so the tables are the
// same to the bit as the serial count's. Serial: memory for the parts ran out.
CountOutcome countInParts(const CaseBlock& block, double* tables, double* totals, int npack,
                          int parts) {
    const std::size_t stride = partTableDoubles(npack);
    try {
        gPartTables.resize(static_cast<std::size_t>(parts) * stride);
    } catch (...) {
        return CountOutcome::Serial;
    }
    BinaryPartPass pass{&block, npack};
    runBlockParts(block.rows, parts, pass);
    for (int k = 0; k < parts; ++k)
        if (!pass.binary[static_cast<std::size_t>(k)]) return CountOutcome::NotBinary;
    const std::size_t cells = 4 * static_cast<std::size_t>(npack);
    for (int k = 0; k < parts; ++k) {
        const double* part = gPartTables.data() + static_cast<std::size_t>(k) * stride;
        for (std::size_t c = 0; c < cells; ++c) tables[c] += part[c];
        for (std::size_t c = 0; c < static_cast<std::size_t>(npack); ++c)
            totals[c] += part[cells + c];
    }
    return CountOutcome::Counted;
}

// Row variable by row variable: counts each pair of the block (none when `block` is null: its
// counts are in already) and, when finishing, turns its counts into proportions and stores its
// coefficient; the interrupt is polled once per row variable. TETRACHORIC's boundary pairs are
// reported once. False when interrupted.
bool walkPairs(const CaseBlock* block, double* resultMatrix, double* tables, double* totals,
               int npack, int nvar, int selector, bool finishing) {
    int boundaryPairs = 0;  // off-diagonal pairs whose TETRACHORIC lies at +1 or -1
    for (int i = 1; i <= nvar; ++i) {
        // TETRACHORIC solves an equation per pair once the by-group is read: its computation.
        if (selector == kTetrachoric && finishing) ShowProgress(i, nvar, kProgressComputation);
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            if (block) countPair(*block, i, j, 1, block->rows, tables, totals, npack, k);
            if (!finishing) continue;
            int boundary = 0;
            finishPair(resultMatrix, tables, totals, npack, k, selector, boundary);
            if (i != j) boundaryPairs += boundary;
        }
        if (interrupted()) return false;
    }
    if (boundaryPairs > 0)
        ModuleMessage(kModuleNumber, kModuleMsgTetrachoricOnBoundary, &boundaryPairs);
    return true;
}

// The correlation of a variable with itself is 1 whatever its table (even a constant one).
void setTetrachoricDiagonal(double* resultMatrix, int nvar, int selector) {
    if (selector == kTetrachoric)
        for (int i = 1; i <= nvar; ++i) resultMatrix[packedIndex(i, i)] = 1.0;
}

}  // namespace

void AccumulateBinary(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                      double* binaryTables, const int& blockState, const int& capacity,
                      const int& npack, const int& rows, const int& nvar, const int& frequencyFlag,
                      const int& selector) {
    const CaseBlock block{caseMatrix, capacity, rows, nvar, frequencyFlag != 0, MissingCode()};
    // A block large enough for the threads to pay is counted in parts first; otherwise each
    // pair is counted as it is finished.
    bool counted = false;
    if (!reserveCodes(block)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return;
    }
    const int parts = blockParts(rows, packedSize(nvar), partTableDoubles(npack));
    if (parts > 1) {
        const CountOutcome outcome = countInParts(block, binaryTables, auxMatrix, npack, parts);
        if (outcome == CountOutcome::NotBinary) {
            reportNotBinary();
            return;
        }
        counted = outcome == CountOutcome::Counted;
    }
    if (!counted && !codeRows(block, 1, rows)) {
        reportNotBinary();
        return;
    }
    // A part of the data handed out as a state keeps its counts: the merge of every part's
    // counts is finished once (FinishBinaryFromState).
    const bool finishing = isFinalBlock(blockState) && INQSTATEIO_EX() != kStatesOut;
    if (walkPairs(counted ? nullptr : &block, resultMatrix, binaryTables, auxMatrix, npack, nvar,
                  selector, finishing))
        setTetrachoricDiagonal(resultMatrix, nvar, selector);
}

bool BinaryStateBytes(const double* binaryTables, const double* auxMatrix, const int& nvar,
                      const std::int64_t& casesRead, std::vector<unsigned char>& bytes) {
    BinaryTablesState state;
    if (!state.take(binaryTables, auxMatrix, nvar, casesRead)) return false;
    bytes = state.serialise();
    return !bytes.empty();
}

bool FinishBinaryFromState(const unsigned char* bytes, const std::size_t& size,
                           double* resultMatrix, double* binaryTables, double* auxMatrix,
                           const int& nvar, const int& selector, std::int64_t& casesRead) {
    BinaryTablesState state;
    if (!state.deserialise(bytes, size) || state.variables() != nvar) return false;
    state.give(binaryTables, auxMatrix);
    casesRead = state.casesRead();
    if (casesRead == 0) return true;
    const int npack = static_cast<int>(packedSize(nvar));
    if (walkPairs(nullptr, resultMatrix, binaryTables, auxMatrix, npack, nvar, selector, true))
        setTetrachoricDiagonal(resultMatrix, nvar, selector);
    return true;
}
