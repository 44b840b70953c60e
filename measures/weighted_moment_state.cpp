// The weighted listwise moment sums (measures/moment_state.h): a case of mass m adds m to W,
// m x_i to S_i and m x_i x_j to P_ij, all exactly. Within a chunk of at most kChunkCases cases
// the masses are integers qm below 2^57 in a unit of the chunk and each variable's values
// integers q below 2^63 in its own, so that qm q_i is a 120-bit integer and qm q_i q_j a
// 183-bit one: qm q_i is cut into three 40-bit pieces (the top one signed), each piece times q_j
// is below 2^104, and 256 of them sum in a 128-bit integer that never overflows; the three
// sums are added once into the state's wide sums, 40 and 80 bits apart. A mass or a value whose
// last place lies below its chunk's unit (a small one beside large ones) is 0 there and its case's
// terms are added one by one, each the exact product of three doubles. Nothing rounds, so the state
// depends only on the multiset of cases.
//
// Bounds (the head of measures/moment_state.h): with at most 2^31 cases, masses spanning Sm
// binary places and a variable's values Sx, W < 2^(Sm + 31), S_i < 2^(Sm + Sx + 31) and
// P_ij < 2^(Sm + 2 Sx + 31), so the finish's numerators W P_ij - S_i S_j stay below
// 2^(2 (Sm + Sx) + 62) <= 2^438, within what exact_sums::roundedQuotient divides exactly. Masses
// within 2^+-100 and values within 2^+-300 keep every result a normal double: a centred sum that
// is not 0 is at least 2^(mu + 2 u - Sm - 31) >= 2^-919.
#include "measures/moment_state.h"

#include <algorithm>

#include "measures/exact_chunk.h"

namespace {

using exact_sums::Range;
using exact_sums::Sum;
using namespace exact_chunk;

constexpr int kMaxWeightedSpan = 188;
constexpr int kMaxMassMagnitude = 100;
constexpr int kMaxWeightedValueMagnitude = 300;
using weighted_chunk::kMassBits;
using weighted_chunk::kPieceBits;

}  // namespace

bool weightedMomentsFit(const Range* ranges, int nvar, const Range& masses) {
    int massSpan = 0;
    if (masses.any) {
        int u = 0;
        if (!exact_sums::unitOf(masses, u) || masses.lowest < -kMaxMassMagnitude ||
            masses.highest > kMaxMassMagnitude)
            return false;
        massSpan = masses.highest - masses.lowest;
    } else if (!masses.finite) {
        return false;
    }
    for (int v = 0; v < nvar; ++v) {
        const Range& r = ranges[v];
        if (!r.any) continue;
        if (r.lowest < -kMaxWeightedValueMagnitude || r.highest > kMaxWeightedValueMagnitude ||
            r.highest - r.lowest + massSpan > kMaxWeightedSpan)
            return false;
    }
    return true;
}

bool MomentState::weightedFits(const std::vector<Range>& ranges, const Range& masses) const {
    return weightedMomentsFit(ranges.data(), nvar_, masses);
}

bool MomentState::addWeightedChunk(const double* columns, std::size_t stride, int rows,
                                   const double* frequency, const double* mass) {
    std::int64_t cases = rows;
    int frequencyBits = 0;
    if (frequency != nullptr &&
        !frequenciesOf(frequency, rows, times_.data(), cases, frequencyBits))
        return false;
    for (int c = 0; c < rows; ++c)
        if (!(mass[c] > 0.0)) return false;
    std::vector<Range>& chunkRange = scratchRange_;
    for (int v = 0; v < nvar_; ++v)
        chunkRange[static_cast<std::size_t>(v)] = rangeOfColumn(columns + v * stride, rows);
    const Range masses = rangeOfColumn(mass, rows);
    if (!mergedRangesFit(chunkRange.data(), cases, scratchMerged_, masses)) return false;
    refine(scratchMerged_, masses);
    count_ += cases;

    // The masses as integers in the chunk's unit; W gains their sum.
    chunkMassUnit_ = std::max(masses.lowest, masses.highest - kMassBits);
    __int128 massSum = 0;
    bool anySmall = toUnit(mass, rows, chunkMassUnit_, qm_.data(), smallMass_.data(), massSum);
    exact_sums::addInteger(mass_, massSum, chunkMassUnit_ - massUnit());
    const int massShift = chunkMassUnit_ - massUnit();
    for (int c = 0; c < rows; ++c)
        rowHasSmall_[static_cast<std::size_t>(c)] = smallMass_[static_cast<std::size_t>(c)];

    // Each variable's integers q and m q, and S_i's chunk sum.
    std::int64_t* q = chunk_.data();
    unsigned char* small = small_.data();
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        const Range& r = chunkRange[sv];
        if (!r.any) {
            bits_[sv] = -1;  // only zeros: nothing to add
            continue;
        }
        chunkUnit_[sv] = std::max(r.lowest, r.highest - kNarrowBits);
        bits_[sv] = r.highest - chunkUnit_[sv];
        __int128 plain = 0;
        std::int64_t* qv = q + sv * kChunkCases;
        const bool some = toUnit(columns + v * stride, rows, chunkUnit_[sv], qv,
                                 small + sv * kChunkCases, plain);
        std::int64_t* piece = mq_.data() + 3 * sv * kChunkCases;
        Sum192 sum;
        for (int c = 0; c < rows; ++c) {
            const __int128 mq = static_cast<__int128>(qm_[static_cast<std::size_t>(c)]) * qv[c];
            sum.add(mq);
            weighted_chunk::splitPieces(mq, piece[c], piece[kChunkCases + c],
                                        piece[2 * kChunkCases + c]);
        }
        addSum192(sum_[sv], sum, massShift + chunkUnit_[sv] - unit(v));
        if (!some) continue;
        anySmall = true;
        for (int c = 0; c < rows; ++c)
            rowHasSmall_[static_cast<std::size_t>(c)] |= small[sv * kChunkCases + c];
    }

    // P_ij's chunk sums: each piece of m q_i times q_j.
    for (int i = 0; i < nvar_; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (bits_[si] < 0) continue;
        const std::int64_t* a0 = mq_.data() + 3 * si * kChunkCases;
        const std::int64_t* a1 = a0 + kChunkCases;
        const std::int64_t* a2 = a1 + kChunkCases;
        for (int j = 0; j <= i; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            if (bits_[sj] < 0) continue;
            const std::int64_t* b = q + sj * kChunkCases;
            __int128 s0 = 0, s1 = 0, s2 = 0;
            for (int c = 0; c < rows; ++c) {
                s0 += static_cast<__int128>(a0[c]) * b[c];
                s1 += static_cast<__int128>(a1[c]) * b[c];
                s2 += static_cast<__int128>(a2[c]) * b[c];
            }
            const int shift = massShift + chunkUnit_[si] - unit(i) + chunkUnit_[sj] - unit(j);
            Sum& target = product_[packedAt(i, j)];
            exact_sums::addInteger(target, s0, shift);
            exact_sums::addInteger(target, s1, shift + kPieceBits);
            exact_sums::addInteger(target, s2, shift + 2 * kPieceBits);
        }
    }
    if (anySmall) addWeightedSmallTerms(columns, stride, rows, mass);
    return true;
}

// The terms the integers left out: every term of a case whose mass is small, and a case's terms
// with a small value of either variable.
void MomentState::addWeightedSmallTerms(const double* columns, std::size_t stride, int rows,
                                        const double* mass) {
    const unsigned char* small = small_.data();
    const int mu = massUnit();
    for (int c = 0; c < rows; ++c) {
        if (rowHasSmall_[static_cast<std::size_t>(c)] == 0) continue;
        const double m = mass[c];
        const bool allSmall = smallMass_[static_cast<std::size_t>(c)] != 0;
        if (allSmall) exact_sums::addValue(mass_, m, mu, 1);
        for (int i = 0; i < nvar_; ++i) {
            const auto si = static_cast<std::size_t>(i);
            if (bits_[si] < 0) continue;
            const double xi = columns[i * stride + c];
            const bool smallI = allSmall || small[si * kChunkCases + c] != 0;
            if (smallI) exact_sums::addProductIn(sum_[si], m, xi, mu + unit(i), 1);
            for (int j = 0; j <= i; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                if (bits_[sj] < 0) continue;
                if (smallI || small[sj * kChunkCases + c] != 0)
                    exact_sums::addTripleProduct(product_[packedAt(i, j)], m, xi,
                                                 columns[j * stride + c], mu + unit(i) + unit(j),
                                                 1);
            }
        }
    }
}

Sum MomentState::weightedNumerator(int a, int b) const {
    return exact_sums::difference(
        exact_sums::product(mass_, product_[packedAt(a, b)]),
        exact_sums::product(sum_[static_cast<std::size_t>(a)], sum_[static_cast<std::size_t>(b)]));
}
