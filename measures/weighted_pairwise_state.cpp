// The weighted pairwise moment sums (measures/pairwise_moment_state.h): as the weighted listwise
// ones (measures/weighted_moment_state.cpp) pair by pair. An absent value is 0 in its integers,
// so m q_i q_j sums over the pair's cases by itself; each variable's sums of m q and m q^2 over
// all its cases are formed once, and a pair's are those less the terms of the cases in which the
// other variable is absent. W of a pair is the sum of the masses of its cases. A small mass or
// value (its last place below its chunk's unit) is 0 in the integers and its terms are added one
// by one, each the exact product of the doubles.
#include "measures/pairwise_moment_state.h"

#include <algorithm>

#include "measures/moment_state.h"

namespace {

using exact_sums::Range;
using exact_sums::Sum;
using namespace exact_chunk;
using weighted_chunk::kMassBits;
using weighted_chunk::kPieceBits;

std::size_t at(int v, int c) {
    return static_cast<std::size_t>(v) * kChunkCases + static_cast<std::size_t>(c);
}

}  // namespace

bool PairwiseMomentState::addWeightedChunk(const double* columns, std::size_t stride, int rows,
                                           double missing, const double* frequency,
                                           const double* mass) {
    std::int64_t cases = rows;
    int frequencyBits = 0;
    if (frequency != nullptr) {
        if (!frequenciesOf(frequency, rows, times_.data(), cases, frequencyBits)) return false;
    } else {
        std::fill(times_.begin(), times_.begin() + rows, 1);
    }
    for (int c = 0; c < rows; ++c)
        if (!(mass[c] > 0.0)) return false;
    takeValues(columns, stride, rows, missing);
    const Range masses = rangeOfColumn(mass, rows);
    if (!fits(scratchRange_.data(), cases, scratchMerged_, masses)) return false;
    refine(scratchMerged_, masses);
    cases_ += cases;
    chunkMassUnit_ = std::max(masses.lowest, masses.highest - kMassBits);
    __int128 unused = 0;
    bool anySmall = toUnit(mass, rows, chunkMassUnit_, qm_.data(), smallMass_.data(), unused);
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        const Range& r = scratchRange_[sv];
        chunkUnit_[sv] = r.any ? std::max(r.lowest, r.highest - kNarrowBits) : 0;
        bits_[sv] = r.any ? r.highest - chunkUnit_[sv] : 0;
        anySmall |= toUnit(values_.data() + at(v, 0), rows, chunkUnit_[sv], q_.data() + at(v, 0),
                           small_.data() + at(v, 0), total_[sv]);
        // m q, its pieces, and over all the variable's cases the sum of m q and the piece sums
        // of m q^2.
        const std::int64_t* q = q_.data() + at(v, 0);
        __int128* mq = mq_.data() + at(v, 0);
        std::int64_t* a0 = pieces_.data() + 3 * at(v, 0);
        std::int64_t* a1 = a0 + kChunkCases;
        std::int64_t* a2 = a1 + kChunkCases;
        Sum192 sum;
        __int128 s0 = 0, s1 = 0, s2 = 0;
        for (int c = 0; c < rows; ++c) {
            mq[c] = static_cast<__int128>(qm_[static_cast<std::size_t>(c)]) * q[c];
            sum.add(mq[c]);
            weighted_chunk::splitPieces(mq[c], a0[c], a1[c], a2[c]);
            s0 += static_cast<__int128>(a0[c]) * q[c];
            s1 += static_cast<__int128>(a1[c]) * q[c];
            s2 += static_cast<__int128>(a2[c]) * q[c];
        }
        massTotal_[sv] = sum;
        massSquares_[3 * sv] = s0;
        massSquares_[3 * sv + 1] = s1;
        massSquares_[3 * sv + 2] = s2;
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) addWeightedPairChunk(i, j, rows);
    if (anySmall) addWeightedSmallTerms(rows, mass);
    return true;
}

// Pair (i, j)'s sums over the chunk: its count and W, the products over the cases where both are
// present, each one's sums of m x and m x^2 over its own cases less those of the other's
// absences.
void PairwiseMomentState::addWeightedPairChunk(int i, int j, int rows) {
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    Pair& p = pair_[packedAt(i, j)];
    const unsigned char* pi = present_.data() + at(i, 0);
    const unsigned char* pj = present_.data() + at(j, 0);
    std::int64_t both = 0;
    __int128 weight = 0;
    for (int c = 0; c < rows; ++c) {
        const int here = pi[c] & pj[c];
        both += times_[static_cast<std::size_t>(c)] * here;
        weight += here != 0 ? qm_[static_cast<std::size_t>(c)] : 0;
    }
    p.count += both;
    if (both == 0) return;
    const int massShift = chunkMassUnit_ - massUnit();
    exact_sums::addInteger(p.mass, weight, massShift);
    const int shiftI = chunkUnit_[si] - unit(i);
    const int shiftJ = chunkUnit_[sj] - unit(j);
    const std::int64_t* a0 = pieces_.data() + 3 * at(i, 0);
    const std::int64_t* a1 = a0 + kChunkCases;
    const std::int64_t* a2 = a1 + kChunkCases;
    const std::int64_t* qj = q_.data() + at(j, 0);
    __int128 c0 = 0, c1 = 0, c2 = 0;
    for (int c = 0; c < rows; ++c) {
        c0 += static_cast<__int128>(a0[c]) * qj[c];
        c1 += static_cast<__int128>(a1[c]) * qj[c];
        c2 += static_cast<__int128>(a2[c]) * qj[c];
    }
    const int crossShift = massShift + shiftI + shiftJ;
    exact_sums::addInteger(p.cross, c0, crossShift);
    exact_sums::addInteger(p.cross, c1, crossShift + kPieceBits);
    exact_sums::addInteger(p.cross, c2, crossShift + 2 * kPieceBits);
    const auto side = [&](std::size_t own, int shift, std::size_t other, Sum& sum, Sum& square) {
        Sum192 s = massTotal_[own];
        __int128 sq[3] = {massSquares_[3 * own], massSquares_[3 * own + 1],
                          massSquares_[3 * own + 2]};
        const __int128* mq = mq_.data() + own * kChunkCases;
        const std::int64_t* q = q_.data() + own * kChunkCases;
        const std::int64_t* piece = pieces_.data() + 3 * own * kChunkCases;
        const int* absent = absent_.data() + other * kChunkCases;
        for (int k = 0; k < absentCount_[other]; ++k) {
            const int c = absent[k];
            s.add(-mq[c]);
            for (int t = 0; t < 3; ++t)
                sq[t] -= static_cast<__int128>(piece[t * kChunkCases + c]) * q[c];
        }
        addSum192(sum, s, massShift + shift);
        for (int t = 0; t < 3; ++t)
            exact_sums::addInteger(square, sq[t], massShift + 2 * shift + t * kPieceBits);
    };
    side(si, shiftI, sj, p.sumHigh, p.squareHigh);
    if (i == j) {
        p.sumLow = p.sumHigh;
        p.squareLow = p.squareHigh;
        return;
    }
    side(sj, shiftJ, si, p.sumLow, p.squareLow);
}

// The terms the integers left out: every term of a case of small mass in each pair whose two
// values it has, and a case's terms with a small value.
void PairwiseMomentState::addWeightedSmallTerms(int rows, const double* mass) {
    const int mu = massUnit();
    for (int c = 0; c < rows; ++c) {
        const bool allSmall = smallMass_[static_cast<std::size_t>(c)] != 0;
        const double m = mass[c];
        for (int i = 0; i < nvar_; ++i) {
            if (present_[at(i, c)] == 0) continue;
            const double xi = values_[at(i, c)];
            const bool smallI = allSmall || small_[at(i, c)] != 0;
            for (int j = 0; j <= i; ++j) {
                if (present_[at(j, c)] == 0) continue;
                const bool smallJ = allSmall || small_[at(j, c)] != 0;
                if (!smallI && !smallJ) continue;
                const double xj = values_[at(j, c)];
                Pair& p = pair_[packedAt(i, j)];
                if (allSmall) exact_sums::addValue(p.mass, m, mu, 1);
                exact_sums::addTripleProduct(p.cross, m, xi, xj, mu + unit(i) + unit(j), 1);
                if (smallI) {
                    exact_sums::addProductIn(p.sumHigh, m, xi, mu + unit(i), 1);
                    exact_sums::addTripleProduct(p.squareHigh, m, xi, xi, mu + 2 * unit(i), 1);
                }
                if (i == j) {
                    p.sumLow = p.sumHigh;
                    p.squareLow = p.squareHigh;
                } else if (smallJ) {
                    exact_sums::addProductIn(p.sumLow, m, xj, mu + unit(j), 1);
                    exact_sums::addTripleProduct(p.squareLow, m, xj, xj, mu + 2 * unit(j), 1);
                }
            }
        }
    }
}
