// Exact pairwise moment sums, a chunk of cases at a time as the listwise ones
// (measures/moment_state.cpp): an absent value is 0 in its variable's integers, so the sum of
// products q_i q_j runs over the cases of the pair by itself; each variable's sums of values and
// squares over all its cases are formed once, and a pair's are those less the terms of the cases
// in which the other variable is absent (few, where values are seldom missing).
#include "measures/pairwise_moment_state.h"

#include "measures/moment_state.h"

#include <algorithm>
#include <cmath>

namespace {

using exact_sums::Range;
using exact_sums::Sum;
using namespace exact_chunk;

constexpr std::uint32_t kMagic = 0x5056524Fu;          // "ORVP" read little-endian
constexpr std::uint32_t kMagicWeighted = 0x5156524Fu;  // "ORVQ": a weighted state
// Bounds the variable count that deserialise accepts from a head. Storage grows with its square:
// 4096 variables already mean 4096 * 4097 / 2 = 8,390,656 Pair entries in reset.
constexpr int kMaxSerialVariables = 1 << 12;

}  // namespace

// Empties the sums and sizes every buffer for nvar variables. nvar_ is 0 until all allocations
// have succeeded, so after a false return the loops over variables find nothing to visit.
bool PairwiseMomentState::reset(int nvar, bool weighted) {
    nvar_ = 0;
    exact_ = true;
    withMass_ = weighted;
    massRange_ = Range{};
    cases_ = 0;
    try {
        const std::size_t n = static_cast<std::size_t>(std::max(nvar, 0));
        range_.assign(n, Range{});
        // The lower triangle with its diagonal, one Pair for two variables whichever is named
        // first: 3 variables need 3 * 4 / 2 = 6 entries.
        pair_.assign(n * (n + 1) / 2, Pair{});
        // The chunk buffers are laid out variable after variable, kChunkCases entries apiece, so
        // case c of variable v is at v * kChunkCases + c even in a chunk with fewer rows.
        values_.resize(n * kChunkCases);
        q_.resize(n * kChunkCases);
        fq_.resize(n * kChunkCases);
        times_.resize(kChunkCases);
        present_.resize(n * kChunkCases);
        small_.resize(n * kChunkCases);
        absent_.resize(n * kChunkCases);
        absentCount_.resize(n);
        total_.resize(n);
        squares_.resize(n);
        chunkUnit_.resize(n);
        bits_.resize(n);
        scratchRange_.assign(n, Range{});
        scratchMerged_.assign(n, Range{});
        // An unweighted state keeps the weighted buffers at size 0, so nothing may index them
        // unless withMass_ is set.
        const std::size_t cells = weighted ? n * kChunkCases : 0;
        qm_.resize(weighted ? kChunkCases : 0);
        smallMass_.resize(weighted ? kChunkCases : 0);
        mq_.resize(cells);
        pieces_.resize(3 * cells);
        massTotal_.resize(weighted ? n : 0);
        massSquares_.resize(weighted ? 3 * n : 0);
    } catch (...) {
        return false;
    }
    nvar_ = nvar;
    return true;
}

// The binary exponent of variable v's sums: a sum of values is its integer times 2^unit(v), a sum
// of squares its integer times 2^(2 unit(v)). The index is 0-based here, while hasValue,
// highestBit and the result methods count variables from 1.
int PairwiseMomentState::unit(int v) const {
    return unitOfRange(range_[static_cast<std::size_t>(v)]);
}

// The 0 of an unweighted state lets merge use the same shift formulas for both kinds of state.
int PairwiseMomentState::massUnit() const { return withMass_ ? unitOfRange(massRange_) : 0; }

// Tells whether a nonzero value was seen. A variable whose cases are all zero or absent answers
// false, although its pairs may count cases.
bool PairwiseMomentState::hasValue(int i) const {
    return range_[static_cast<std::size_t>(i - 1)].any;
}

int PairwiseMomentState::highestBit(int i) const {
    const Range& r = range_[static_cast<std::size_t>(i - 1)];
    return r.any ? r.highest : 0;
}

// Takes 0-based indices in either order. In the returned Pair the High sums belong to the larger
// index and the Low sums to the smaller, so a caller must still choose the side by comparing its
// indices.
const PairwiseMomentState::Pair& PairwiseMomentState::pairOf(int i, int j) const {
    return pair_[packedAt(std::max(i, j), std::min(i, j))];
}

// Checks whether the sums could also take in data with these ranges and that many cases. Only
// `out` is written, with the merged ranges that refine then needs; after a false it may be partly
// filled and must not be used.
bool PairwiseMomentState::fits(const Range* ranges, std::int64_t moreCases, std::vector<Range>& out,
                               const Range& masses) const {
    // A state that is no longer exact refuses all further data here, for addChunk as well as for
    // merge.
    if (!exact_ || cases_ + moreCases > kMaxCases) return false;
    for (int v = 0; v < nvar_; ++v) {
        const Range r = mergedRange(range_[static_cast<std::size_t>(v)], ranges[v]);
        int u = 0;
        // Only the success of unitOf matters; the unit itself is derived again from the merged
        // range when it is needed.
        if (!exact_sums::unitOf(r, u)) return false;
        out[static_cast<std::size_t>(v)] = r;
    }
    return !withMass_ || weightedMomentsFit(out.data(), nvar_, mergedRange(massRange_, masses));
}

// Rewrites the sums in the units of the merged ranges without changing their values. If a unit
// falls from -2 to -5, the shift is 3: a sum of 5 (5 * 2^-2 = 1.25) becomes 40 (40 * 2^-5), and
// its square 25 is shifted by 6 to 1600 (1600 * 2^-10 = 1.5625). Call it only after fits has
// accepted these ranges.
void PairwiseMomentState::refine(const std::vector<Range>& ranges, const Range& masses) {
    std::vector<int>& shift = bits_;  // free until the chunk's widths are set
    // A weighted state's sums all hold the mass unit too; a finer one shifts them all.
    int m = 0;
    if (withMass_) {
        const Range merged = mergedRange(massRange_, masses);
        // Computed before massRange_ is replaced, because massUnit() reads that member. Without an
        // earlier mass the sums are still 0 and need no shift.
        m = massRange_.any ? massUnit() - unitOfRange(merged) : 0;
        massRange_ = merged;
    }
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        // unit(v) still gives the old unit here, which is why range_ is replaced only after every
        // pair has been shifted. A variable without a nonzero value so far has zero sums, so its
        // shift is 0.
        shift[sv] = range_[sv].any ? unit(v) - unitOfRange(ranges[sv]) : 0;
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) {
            Pair& p = pair_[packedAt(i, j)];
            const int si = shift[static_cast<std::size_t>(i)];
            const int sj = shift[static_cast<std::size_t>(j)];
            exact_sums::shiftUp(p.sumHigh, si + m);
            exact_sums::shiftUp(p.sumLow, sj + m);
            // A square holds its variable's unit twice but the mass unit once, hence 2 * si + m;
            // the cross-product holds each variable's unit once.
            exact_sums::shiftUp(p.squareHigh, 2 * si + m);
            exact_sums::shiftUp(p.squareLow, 2 * sj + m);
            exact_sums::shiftUp(p.cross, si + sj + m);
            exact_sums::shiftUp(p.mass, m);
        }
    range_ = ranges;
}

// The chunk's values (absent ones as 0), which are present, the cases each variable lacks, and
// each variable's range.
void PairwiseMomentState::takeValues(const double* columns, std::size_t stride, int rows,
                                     double missing) {
    const auto at = [](int v, int c) {
        return static_cast<std::size_t>(v) * kChunkCases + static_cast<std::size_t>(c);
    };
    for (int v = 0; v < nvar_; ++v) {
        int absent = 0;
        for (int c = 0; c < rows; ++c) {
            const double x =
                columns[static_cast<std::size_t>(v) * stride + static_cast<std::size_t>(c)];
            // Presence is an exact comparison with the missing code. The 0 stored for an absent
            // value adds nothing to the products, so present_ is what tells it from a real zero.
            const bool here = x != missing;
            present_[at(v, c)] = here ? 1 : 0;
            values_[at(v, c)] = here ? x : 0.0;
            // Lists the absent case numbers in ascending order, so that addPairChunk visits just
            // these cases when it subtracts.
            if (!here) absent_[at(v, absent++)] = c;
        }
        absentCount_[static_cast<std::size_t>(v)] = absent;
        scratchRange_[static_cast<std::size_t>(v)] = rangeOfColumn(values_.data() + at(v, 0), rows);
    }
}

// Adds at most kChunkCases cases. Everything that can fail comes before refine and touches scratch
// buffers only, so a false return leaves the sums, the ranges and the case count as they were.
bool PairwiseMomentState::addChunk(const double* columns, std::size_t stride, int rows,
                                   double missing, const double* frequency) {
    std::int64_t cases = rows;
    int frequencyBits = 0;
    if (frequency != nullptr &&
        !frequenciesOf(frequency, rows, times_.data(), cases, frequencyBits))
        return false;
    takeValues(columns, stride, rows, missing);
    const auto at = [](int v, int c) {
        return static_cast<std::size_t>(v) * kChunkCases + static_cast<std::size_t>(c);
    };
    if (!fits(scratchRange_.data(), cases, scratchMerged_)) return false;
    // Must precede the pair sums: their shifts are taken from the chunk's unit to the state's
    // unit, which has to cover the merged range by then.
    refine(scratchMerged_);
    cases_ += cases;
    // With frequencies each integer q is narrower by the bits of the largest frequency, so that
    // frequency q stays below 2^63 too; a pair's sums are then those of q times frequency q.
    const bool withFrequency = frequency != nullptr;
    bool anySmall = false;
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        const Range& r = scratchRange_[sv];
        // The chunk's integers use the finest unit that keeps them narrow enough. With kNarrowBits
        // - frequencyBits at 40 and bits from -60 to 10, the unit is max(-60, -30) = -30 and the
        // width 40; with bits from -3 to 10 it is -3 and the width 13, and no value is left out.
        chunkUnit_[sv] = r.any ? std::max(r.lowest, r.highest - (kNarrowBits - frequencyBits)) : 0;
        bits_[sv] = r.any ? r.highest - chunkUnit_[sv] : 0;
        // The |= evaluates toUnit for every variable; a short-circuiting || would leave later
        // variables unconverted after the first small value.
        anySmall |= toUnit(values_.data() + at(v, 0), rows, chunkUnit_[sv], q_.data() + at(v, 0),
                           small_.data() + at(v, 0), total_[sv]);
        if (!withFrequency) continue;
        std::int64_t* w = fq_.data() + at(v, 0);
        const std::int64_t* q = q_.data() + at(v, 0);
        for (int c = 0; c < rows; ++c) w[c] = times_[static_cast<std::size_t>(c)] * q[c];
        // Replaces the plain total from toUnit, since addPairChunk subtracts frequency q for the
        // absent cases and has to start from a total of the same terms.
        total_[sv] = total(w, rows);
    }
    // Each variable's sums of squares over all its cases, once.
    const std::int64_t* partner = withFrequency ? fq_.data() : q_.data();
    for (int v = 0; v < nvar_; ++v) {
        const int bits = bits_[static_cast<std::size_t>(v)];
        squares_[static_cast<std::size_t>(v)] = dot(q_.data() + at(v, 0), partner + at(v, 0), rows,
                                                    bits, bits + frequencyBits);
    }
    // Kept in a member because addPairChunk needs the width of the frequency-weighted factor for
    // its dot product.
    frequencyBits_ = frequencyBits;
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) addPairChunk(i, j, rows, withFrequency);
    if (anySmall) addSmallTerms(rows, withFrequency);
    return true;
}

// Pair (i, j)'s sums over the chunk: its count, the products over the cases where both are
// present (an absent value is 0), each one's values and squares over its own cases less those
// of the cases where the other is absent.
void PairwiseMomentState::addPairChunk(int i, int j, int rows, bool withFrequency) {
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    Pair& p = pair_[packedAt(i, j)];
    const std::int64_t* qi = q_.data() + si * kChunkCases;
    const std::int64_t* qj = q_.data() + sj * kChunkCases;
    const std::int64_t* partner = withFrequency ? fq_.data() : q_.data();
    const std::int64_t* wi = partner + si * kChunkCases;
    const std::int64_t* wj = partner + sj * kChunkCases;
    const unsigned char* pi = present_.data() + si * kChunkCases;
    const unsigned char* pj = present_.data() + sj * kChunkCases;
    std::int64_t both = 0;
    if (withFrequency) {
        // present_ holds 0 or 1, so the & of two entries is 1 exactly when both variables are
        // present and the frequency counts once.
        for (int c = 0; c < rows; ++c)
            both += times_[static_cast<std::size_t>(c)] * (pi[c] & pj[c]);
    } else {
        int cases = 0;  // a narrow sum, which runs in wide vector registers
        for (int c = 0; c < rows; ++c) cases += pi[c] & pj[c];
        both = cases;
    }
    p.count += both;
    // Without a common case the cross-product is 0 and each side's total would be subtracted down
    // to 0, so the pair is left as it is.
    if (both == 0) return;
    // Brings the chunk's unit to the state's: an integer in units of 2^-30 added to a sum in units
    // of 2^-50 is shifted up by 20.
    const int shiftI = chunkUnit_[si] - unit(i);
    const int shiftJ = chunkUnit_[sj] - unit(j);
    addSum192(p.cross, dot(qi, wj, rows, bits_[si], bits_[sj] + frequencyBits_), shiftI + shiftJ);
    // One side's values and squares over the pair's cases: all of them less the other's absences.
    const auto side = [&](const std::int64_t* q, const std::int64_t* w, std::size_t own, int shift,
                          std::size_t other, Sum& sum, Sum& square) {
        // Worked example: the variable has 3, 5, 7, so its total is 15 and its squares are 83. If
        // the other variable lacks the second case, 15 - 5 = 10 and 83 - 25 = 58 remain, which are
        // the sums of 3 and 7. A case that both lack subtracts 0.
        __int128 s = total_[own];
        Sum192 squares = squares_[own];
        const int* absent = absent_.data() + other * kChunkCases;
        for (int k = 0; k < absentCount_[other]; ++k) {
            const int c = absent[k];
            s -= w[c];
            // q times w, not w squared: w already carries the frequency, so this is frequency
            // times q squared.
            squares.add(-static_cast<__int128>(q[c]) * w[c]);
        }
        exact_sums::addInteger(sum, s, shift);
        addSum192(square, squares, 2 * shift);
    };
    side(qi, wi, si, shiftI, sj, p.sumHigh, p.squareHigh);
    // On the diagonal both sides are the same variable, so the Low sums are copied, which keeps
    // them equal without adding the terms a second time.
    if (i == j) {
        p.sumLow = p.sumHigh;
        p.squareLow = p.squareHigh;
        return;
    }
    side(qj, wj, sj, shiftJ, si, p.sumLow, p.squareLow);
}

// The terms of the small values the integers left out, in every pair whose other value is
// present.
void PairwiseMomentState::addSmallTerms(int rows, bool withFrequency) {
    const auto at = [](int v, int c) {
        return static_cast<std::size_t>(v) * kChunkCases + static_cast<std::size_t>(c);
    };
    for (int c = 0; c < rows; ++c) {
        // Without frequencies times_ is not filled for this chunk, so it must not be read.
        const auto times = static_cast<std::uint32_t>(
            withFrequency ? times_[static_cast<std::size_t>(c)] : 1);
        for (int i = 0; i < nvar_; ++i) {
            if (present_[at(i, c)] == 0) continue;
            const double xi = values_[at(i, c)];
            const bool smallI = small_[at(i, c)] != 0;
            for (int j = 0; j <= i; ++j) {
                if (present_[at(j, c)] == 0) continue;
                const bool smallJ = small_[at(j, c)] != 0;
                // If both values went into the integers, the dot product already holds this term,
                // and adding it here would count it twice.
                if (!smallI && !smallJ) continue;
                const double xj = values_[at(j, c)];
                Pair& p = pair_[packedAt(i, j)];
                // Without frequencies the plain terms (the products times 1 cost more).
                const auto value = [&](Sum& sum, double x, int u) {
                    if (withFrequency)
                        exact_sums::addValueTimes(sum, x, times, u);
                    else
                        exact_sums::addValue(sum, x, u, 1);
                };
                const auto product = [&](Sum& sum, double x, double y, int u) {
                    if (withFrequency)
                        exact_sums::addProductTimes(sum, x, y, times, u);
                    else
                        exact_sums::addProductIn(sum, x, y, u, 1);
                };
                // Needed when either value is small, because the small one took no part in the
                // integer product. The units are the state's, not the chunk's, since the value is
                // added directly to the sum.
                product(p.cross, xi, xj, unit(i) + unit(j));
                if (smallI) {
                    value(p.sumHigh, xi, unit(i));
                    product(p.squareHigh, xi, xi, 2 * unit(i));
                }
                // On the diagonal smallI and smallJ are the same flag; copying avoids adding the
                // term to each side separately.
                if (i == j) {
                    p.sumLow = p.sumHigh;
                    p.squareLow = p.squareHigh;
                } else if (smallJ) {
                    value(p.sumLow, xj, unit(j));
                    product(p.squareLow, xj, xj, 2 * unit(j));
                }
            }
        }
    }
}

// Splits the rows into chunks of at most kChunkCases. Columns are `stride` apart, so moving the
// base pointer by `first` starts every variable at the same case.
bool PairwiseMomentState::addCases(const double* columns, std::size_t stride, int rows,
                                   double missing, const double* frequency, const double* mass) {
    // A state is weighted or not from reset on; mixing both kinds would add sums with and without
    // the mass unit.
    if (withMass_ != (mass != nullptr)) return false;
    const auto chunk = [&](int first, int count) {
        const double* f = frequency != nullptr ? frequency + first : nullptr;
        return withMass_
                   ? addWeightedChunk(columns + first, stride, count, missing, f, mass + first)
                   : addChunk(columns + first, stride, count, missing, f);
    };
    // For one unweighted chunk no copy is needed, because addChunk refuses before it changes a
    // sum.
    if (rows <= kChunkCases) return chunk(0, rows);
    // Whole or nothing: a copy to go back to when a later chunk does not fit.
    PairwiseMomentState before;
    try {
        before = *this;
    } catch (...) {
        return false;
    }
    for (int first = 0; first < rows; first += kChunkCases)
        if (!chunk(first, std::min(kChunkCases, rows - first))) {
            // Also undoes the earlier chunks of this call that had fitted, so the caller can
            // handle all the rows in another way.
            std::swap(*this, before);
            return false;
        }
    return true;
}

// Adds the sums of another part of the data. Both states must have the same variables and the same
// kind of weighting. The own sums are first refined to the merged units, then the other's are
// shifted up to those units and added; a false return leaves this state's sums unchanged.
bool PairwiseMomentState::merge(const PairwiseMomentState& other) {
    if (other.nvar_ != nvar_ || !other.exact_ || other.withMass_ != withMass_) return false;
    if (!fits(other.range_.data(), other.cases_, scratchMerged_, other.massRange_)) return false;
    refine(scratchMerged_, other.massRange_);
    cases_ += other.cases_;
    // A weighted part without a mass has no case: every sum of it is 0.
    if (withMass_ && !other.massRange_.any) return true;
    // Taken after refine, so massUnit() is already the merged one; it is 0 for unweighted states.
    const int m = other.massUnit() - massUnit();
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) {
            const Pair& o = other.pair_[packedAt(i, j)];
            Pair& p = pair_[packedAt(i, j)];
            p.count += o.count;
            const int si = other.unit(i) - unit(i) + m;
            const int sj = other.unit(j) - unit(j) + m;
            // `from` is a copy, so the shift does not alter the other state.
            const auto add = [](Sum& to, Sum from, int shift) {
                exact_sums::shiftUp(from, shift);
                exact_sums::addSum(to, from);
            };
            // A variable with no nonzero value in `other` has only zeros there.
            if (other.range_[static_cast<std::size_t>(i)].any) {
                add(p.sumHigh, o.sumHigh, si);
                // si already includes m, so doubling it counts the mass shift twice. With a unit
                // shift of 3 and m = 2, si is 5 and 2 * 5 - 2 = 8, the required 2 * 3 + 2. The
                // cross-product drops one m for the same reason.
                add(p.squareHigh, o.squareHigh, 2 * si - m);
            }
            if (other.range_[static_cast<std::size_t>(j)].any) {
                add(p.sumLow, o.sumLow, sj);
                add(p.squareLow, o.squareLow, 2 * sj - m);
            }
            if (other.range_[static_cast<std::size_t>(i)].any &&
                other.range_[static_cast<std::size_t>(j)].any)
                add(p.cross, o.cross, si + sj - m);
            if (withMass_) add(p.mass, o.mass, m);
        }
    return true;
}

std::int64_t PairwiseMomentState::count(int i, int j) const { return pairOf(i - 1, j - 1).count; }

// The sum of the weights over the pair's cases, rounded to a double; unweighted, each case has
// weight 1 and this is the count.
double PairwiseMomentState::pairMass(int i, int j) const {
    const Pair& p = pairOf(i - 1, j - 1);
    if (!withMass_) return static_cast<double>(p.count);
    return exact_sums::roundedRatio(p.mass, 1, massUnit());
}

// The exact integer W * sum(xy) - sum(x) * sum(y), with the count in place of W when unweighted.
// Passing a variable's squares as xy and its sum twice gives the numerator of its variance.
// Nothing is rounded here, so no digits cancel as they could with rounded means.
Sum PairwiseMomentState::numerator(const Pair& p, const Sum& xy, const Sum& x, const Sum& y) const {
    if (!withMass_) return exact_sums::centredNumerator(xy, x, y, p.count);
    return exact_sums::difference(exact_sums::product(p.mass, xy), exact_sums::product(x, y));
}

Sum PairwiseMomentState::denominator(const Pair& p, std::int64_t divisor) const {
    if (!withMass_) return exact_sums::fromInteger(p.count * divisor);
    return exact_sums::product(p.mass, exact_sums::fromInteger(divisor));
}

// With `once` the exact quotient is rounded a single time. Otherwise numerator and denominator are
// rounded separately and then divided, so the last bits can differ.
double PairwiseMomentState::quotient(const Sum& numerator, const Sum& denominator, int exponent,
                                     bool once) {
    if (once) return exact_sums::roundedQuotient(numerator, denominator, exponent);
    return exact_sums::roundedRatio(numerator, 1, exponent) /
           exact_sums::roundedRatio(denominator, 1, 0);
}

// Unweighted, the quotients divide by a count below 2^64 (one hardware division a limb);
// weighted, by W, a wide sum (its numerators hold the mass unit once more than their
// denominators). Either way the exact value is rounded once.
double PairwiseMomentState::pairMean(int a, int b, double missing, bool once) const {
    const Pair& p = pairOf(a - 1, b - 1);
    if (p.count <= 0) return missing;
    // The mean is that of variable a over the cases it shares with b: pairMean(3, 1) reads sumHigh
    // and pairMean(1, 3) reads sumLow of the same Pair.
    const Sum& sum = a >= b ? p.sumHigh : p.sumLow;
    // In the weighted quotient the mass unit is in both the sum and p.mass and cancels, which
    // leaves only the variable's unit.
    const double m = withMass_ ? quotient(sum, p.mass, unit(a - 1), once)
                               : exact_sums::roundedRatio(sum, static_cast<std::uint64_t>(p.count),
                                                          unit(a - 1));
    return std::isfinite(m) ? m : missing;
}

// The squared deviations of variable a over the cases it shares with b, divided by 2^(2s) so that
// the caller can keep very large or small variables within the range of a double.
double PairwiseMomentState::pairSquares(int a, int b, int s, double missing, bool once) const {
    const Pair& p = pairOf(a - 1, b - 1);
    if (p.count <= 0) return missing;
    const Sum& sum = a >= b ? p.sumHigh : p.sumLow;
    const Sum& square = a >= b ? p.squareHigh : p.squareLow;
    const double v = withMass_ ? quotient(numerator(p, square, sum, sum), p.mass,
                                          massUnit() + 2 * unit(a - 1) - 2 * s, once)
                               : exact_sums::roundedRatio(numerator(p, square, sum, sum),
                                                          static_cast<std::uint64_t>(p.count),
                                                          2 * unit(a - 1) - 2 * s);
    return std::isfinite(v) ? v : missing;
}

// The centred cross-product divided by `divisor`: 1 gives the sum of products of deviations, count
// - 1 the covariance. For x = 1, 2, 3 and y = 2, 4, 6 the numerator is 3 * 28 - 6 * 12 = 12, so
// divisor 1 gives 12 / 3 = 4 and divisor 2 gives 12 / 6 = 2. The result is scaled by 2^-(si + sj).
double PairwiseMomentState::centredProduct(int i, int j, std::int64_t divisor, int si, int sj,
                                           double missing, bool once) const {
    const int hi = std::max(i, j);
    const int lo = std::min(i, j);
    const Pair& p = pairOf(hi - 1, lo - 1);
    if (p.count <= 0 || divisor <= 0) return missing;
    const int scale = hi == i ? si + sj : sj + si;
    const Sum n = numerator(p, p.cross, p.sumHigh, p.sumLow);
    const int exponent = unit(hi - 1) + unit(lo - 1) - scale;
    const double v = withMass_ ? quotient(n, denominator(p, divisor), massUnit() + exponent, once)
                               : exact_sums::roundedRatio(n,
                                                          static_cast<std::uint64_t>(p.count) *
                                                              static_cast<std::uint64_t>(divisor),
                                                          exponent);
    return std::isfinite(v) ? v : missing;
}

// Needs no units: the cross numerator holds each variable's unit once and the two square
// numerators hold them twice, so they cancel under the square root.
double PairwiseMomentState::correlation(int i, int j, double missing) const {
    const Pair& p = pairOf(i - 1, j - 1);
    if (p.count <= 1) return missing;
    const Sum high = numerator(p, p.squareHigh, p.sumHigh, p.sumHigh);
    // The diagonal is exactly 1 without a division, unless the variable is constant over its
    // cases, when its numerator is 0 and the correlation is undefined.
    if (i == j) return exact_sums::isZero(high) || exact_sums::isNegative(high) ? missing : 1.0;
    const Sum low = numerator(p, p.squareLow, p.sumLow, p.sumLow);
    const Sum cross = numerator(p, p.cross, p.sumHigh, p.sumLow);
    return correlationOf(cross, high, low, missing);
}

double PairwiseMomentState::standardDeviation(int j, double missing) const {
    const Pair& p = pairOf(j - 1, j - 1);
    if (p.count <= 1) return missing;
    // The variance is formed for values divided by 2^s. Values near 2^600 have squares near
    // 2^1200, beyond a double, but with s = 600 the scaled variance is moderate and the deviation
    // fits again after ldexp.
    const int s = highestBit(j);
    const Sum n = numerator(p, p.squareHigh, p.sumHigh, p.sumHigh);
    const int exponent = 2 * unit(j - 1) - 2 * s;
    const double variance =
        withMass_
            ? exact_sums::roundedQuotient(n, denominator(p, p.count - 1), massUnit() + exponent)
            : exact_sums::roundedRatio(
                  n, static_cast<std::uint64_t>(p.count) * static_cast<std::uint64_t>(p.count - 1),
                  exponent);
    // Written as !(variance >= 0.0) so that a NaN is caught as well as a negative value.
    if (!(variance >= 0.0) || !std::isfinite(variance)) return missing;
    const double sd = std::ldexp(std::sqrt(variance), s);
    return std::isfinite(sd) ? sd : missing;
}

// Writes head, mass range if weighted, variable ranges and pairs, in the order in which
// deserialise reads them; a change here needs the same change there.
std::vector<unsigned char> PairwiseMomentState::serialise() const {
    std::vector<unsigned char> out;
    try {
        putHead(out, withMass_ ? kMagicWeighted : kMagic,
                StateHead{static_cast<std::uint32_t>(nvar_), exact_, cases_});
        if (withMass_) putRange(out, massRange_);
        for (const Range& r : range_) putRange(out, r);
        for (const Pair& p : pair_) {
            putInteger(out, static_cast<std::uint64_t>(p.count), 8);
            for (const Sum* s : {&p.sumHigh, &p.sumLow, &p.squareHigh, &p.squareLow, &p.cross})
                putSum(out, *s);
            if (withMass_) putSum(out, p.mass);
        }
    } catch (...) {
        // An empty vector tells the caller that memory ran out, since a complete state has at
        // least its head.
        out.clear();
    }
    return out;
}

// Reads into a separate state and swaps it in at the end, so refused bytes leave this one
// unchanged.
bool PairwiseMomentState::deserialise(const unsigned char* bytes, std::size_t size) {
    const unsigned char* p = bytes;
    StateHead head;
    bool weighted = false;
    if (!getPlainOrWeightedHead(p, size, kMagic, kMagicWeighted, kMaxSerialVariables, head,
                                weighted))
        return false;
    const std::size_t n = head.variables;
    const std::size_t sums = weighted ? 6 : 5;
    // The size must match exactly before anything after the head is read. Two unweighted
    // variables, for example, need the head, 2 ranges and 3 pairs of 8 + 5 * kSumBytes bytes.
    if (size != kHeadBytes + (weighted ? kRangeBytes : 0) + n * kRangeBytes +
                    n * (n + 1) / 2 * (8 + sums * kSumBytes))
        return false;
    PairwiseMomentState read;
    if (!read.reset(static_cast<int>(n), weighted)) return false;
    read.exact_ = head.exact;
    read.cases_ = head.cases;
    if (weighted && !getRange(p, read.exact_, read.massRange_)) return false;
    for (Range& r : read.range_)
        if (!getRange(p, read.exact_, r)) return false;
    for (Pair& q : read.pair_) {
        q.count = static_cast<std::int64_t>(getInteger(p, 8));
        // An unsigned value of 2^63 or more turns negative in the conversion and is refused here;
        // a pair cannot have more cases than the whole state.
        if (q.count < 0 || q.count > head.cases) return false;
        for (Sum* s : {&q.sumHigh, &q.sumLow, &q.squareHigh, &q.squareLow, &q.cross}) getSum(p, *s);
        if (weighted) getSum(p, q.mass);
    }
    std::swap(*this, read);
    return true;
}
