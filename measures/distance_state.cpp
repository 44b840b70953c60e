// Exact distance sums. A double is m 2^e with m an integer of at most 53 bits. Within a chunk of
// at most kChunkCases cases each variable's values are integers q = x 2^-L in a unit 2^L of the
// chunk and the variable, below 2^(62 - f) (f the bits of the chunk's largest frequency), so that
// frequency times q stays below 2^62. A pair of variables meets in the finer of its two units:
//   |x_i - x_j| = |q_i 2^(L_i - L) - q_j 2^(L_j - L)| 2^L, an integer below 2^127 while the two
//     units lie at most 63 places apart (a pair further apart is added term by term);
//   (x_i - x_j)^2 = x_i^2 + x_j^2 - 2 x_i x_j, three sums of products below 2^124 in 192 bits,
//     each shifted into the wide sum, so any two units meet exactly.
// A value whose last place lies below its variable's unit (a small one beside large ones) is
// added term by term into the wide sums instead. Every chunk's sums are added once into the
// state's wide sums, in the one unit 2^U of the state (U the last place of the smallest value
// seen, which only ever becomes finer, shifting the sums up exactly). Because every sum is exact,
// the state depends only on the multiset of cases, never on chunks, blocks or order.
#include "measures/distance_state.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "module/command_codes.h"

namespace {

using exact_sums::Range;
using exact_sums::Sum;
using namespace exact_chunk;

constexpr std::uint32_t kMagic = 0x4456524Fu;  // "ORVD" read little-endian
constexpr int kMaxSerialVariables = 1 << 16;
// The bits of a chunk's integers before a frequency's: frequency times q below 2^62, a
// difference of two below 2^63.
constexpr int kIntegerBits = 62;
// Units of two variables at most this far apart take the 128-bit difference.
constexpr int kMaxUnitGap = 63;
// A variable of the chunk without a nonzero value: it takes the unit of the other of a pair.
constexpr int kNoUnit = INT_MIN;

Sum sumOf(const Sum& a, const Sum& b) {
    Sum s = a;
    exact_sums::addSum(s, b);
    return s;
}

}  // namespace

int DistanceState::power() const { return code_ == kCommandEuclidean ? 2 : 1; }

bool DistanceState::withValues() const {
    return code_ == kCommandQsk || code_ == kCommandBrayCurtis;
}

bool DistanceState::reset(int nvar, int code, bool pairwise) {
    nvar_ = 0;
    exact_ = true;
    cases_ = 0;
    range_ = Range{};
    if (!isDistanceCommand(code) || nvar < 1) return false;
    code_ = code;
    pairwise_ = pairwise;
    try {
        const auto n = static_cast<std::size_t>(nvar);
        const std::size_t cells = n * kChunkCases;
        pairSum_.assign(n * (n + 1) / 2, Sum{});
        pairCount_.assign(pairwise ? n * (n + 1) / 2 : 0, 0);
        valueSum_.assign(withValues() ? (pairwise ? n * n : n) : 0, Sum{});
        chunk_.values.resize(cells);
        chunk_.q.resize(cells);
        chunk_.weighted.resize(cells);
        chunk_.joint.resize(cells);
        chunk_.present.resize(cells);
        chunk_.small.resize(cells);
        chunk_.times.resize(kChunkCases);
        chunk_.ranges.resize(n);
        chunk_.unit.resize(n);
        chunk_.complete.resize(n);
        chunk_.squares.resize(n);
        chunk_.odd.resize(cells);
        chunk_.oddCount.resize(n);
        chunk_.maskedI.resize(kChunkCases);
        chunk_.maskedJ.resize(kChunkCases);
    } catch (...) {
        return false;
    }
    nvar_ = nvar;
    return true;
}

bool DistanceState::sameShape(const DistanceState& other) const {
    return nvar_ == other.nvar_ && code_ == other.code_ && pairwise_ == other.pairwise_;
}

void DistanceState::refine(const Range& merged) {
    const int next = merged.any ? merged.lowest : 0;
    if (range_.any && next < unit()) {
        const int shift = unit() - next;
        for (Sum& s : pairSum_) exact_sums::shiftUp(s, power() * shift);
        for (Sum& s : valueSum_) exact_sums::shiftUp(s, shift);
    }
    range_ = merged;
}

bool DistanceState::addCases(const double* columns, std::size_t stride, int rows, double missing,
                             const double* frequency) {
    if (rows <= kChunkCases) return addChunk(columns, stride, rows, missing, frequency);
    // Every chunk's range and frequencies first, so that a refusal changes nothing: what fits
    // as a whole fits chunk by chunk.
    if (!exact_) return false;
    Range all = range_;
    std::int64_t total = rows;
    for (int first = 0; first < rows; first += kChunkCases) {
        const int count = std::min(kChunkCases, rows - first);
        if (frequency != nullptr) {
            std::int64_t part = 0;
            int bits = 0;
            if (!frequenciesOf(frequency + first, count, chunk_.times.data(), part, bits))
                return false;
            total += part - count;
        }
        for (int v = 0; v < nvar_; ++v) {
            double* x = chunk_.values.data();
            for (int k = 0; k < count; ++k) {
                const double value = columns[static_cast<std::size_t>(v) * stride +
                                             static_cast<std::size_t>(first + k)];
                x[k] = value == missing ? 0.0 : value;
            }
            all = mergedRange(all, rangeOfColumn(x, count));
        }
    }
    int u = 0;
    if (cases_ + total > kMaxCases || !exact_sums::unitOf(all, u)) return false;
    for (int first = 0; first < rows; first += kChunkCases)
        addChunk(columns + first, stride, std::min(kChunkCases, rows - first), missing,
                 frequency != nullptr ? frequency + first : nullptr);
    return true;
}

bool DistanceState::addChunk(const double* columns, std::size_t stride, int rows, double missing,
                             const double* frequency) {
    if (!exact_) return false;
    Chunk& c = chunk_;
    std::int64_t total = rows;
    int frequencyBits = 0;
    if (frequency != nullptr) {
        if (!frequenciesOf(frequency, rows, c.times.data(), total, frequencyBits)) return false;
    } else {
        std::fill(c.times.begin(), c.times.begin() + rows, 1);
    }
    c.unitTimes = total == rows;
    Range all;
    for (int v = 0; v < nvar_; ++v) {
        const std::size_t at = static_cast<std::size_t>(v) * kChunkCases;
        for (int k = 0; k < rows; ++k) {
            const double value =
                columns[static_cast<std::size_t>(v) * stride + static_cast<std::size_t>(k)];
            const bool here = value != missing;
            c.present[at + static_cast<std::size_t>(k)] = here ? 1 : 0;
            c.values[at + static_cast<std::size_t>(k)] = here ? value : 0.0;
        }
        c.ranges[static_cast<std::size_t>(v)] = rangeOfColumn(c.values.data() + at, rows);
        all = mergedRange(all, c.ranges[static_cast<std::size_t>(v)]);
    }
    const Range merged = mergedRange(range_, all);
    int u = 0;
    if (cases_ + total > kMaxCases || !exact_sums::unitOf(merged, u)) return false;
    refine(merged);
    cases_ += total;
    const int bits = kIntegerBits - frequencyBits;
    c.bits = bits;
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        const std::size_t at = sv * kChunkCases;
        const Range& r = c.ranges[sv];
        c.unit[sv] = r.any ? std::max(r.lowest, r.highest - bits) : kNoUnit;
        std::int64_t* q = c.q.data() + at;
        unsigned char* small = c.small.data() + at;
        __int128 sum = 0;
        if (r.any) {
            toUnit(c.values.data() + at, rows, c.unit[sv], q, small, sum);
        } else {
            std::fill(q, q + rows, 0);
            std::fill(small, small + rows, 0);
        }
        bool complete = true;
        int odd = 0;
        for (int k = 0; k < rows; ++k) {
            const bool here = c.present[at + static_cast<std::size_t>(k)] != 0;
            const bool held = here && small[k] == 0;
            c.joint[at + static_cast<std::size_t>(k)] = held ? -1 : 0;
            c.weighted[at + static_cast<std::size_t>(k)] = c.times[static_cast<std::size_t>(k)] *
                                                           q[k];
            complete = complete && held;
            if (here && small[k] != 0) c.odd[at + static_cast<std::size_t>(odd++)] = k;
        }
        c.oddCount[sv] = odd;
        c.complete[sv] = complete ? 1 : 0;
        if (code_ == kCommandEuclidean)
            c.squares[sv] = dot(c.weighted.data() + at, q, rows, kIntegerBits, bits);
    }
    if (pairwise_) addCounts(rows);
    if (withValues()) addValueSums(rows);
    for (int i = 1; i < nvar_; ++i)
        for (int j = 0; j < i; ++j) {
            if (code_ == kCommandEuclidean)
                addSquaresPair(i, j, rows);
            else
                addAbsolutePair(i, j, rows);
        }
    return true;
}

// Each pair's count: the frequencies of the cases in which both have a value.
void DistanceState::addCounts(int rows) {
    const Chunk& c = chunk_;
    for (int i = 0; i < nvar_; ++i) {
        const unsigned char* pi = c.present.data() + static_cast<std::size_t>(i) * kChunkCases;
        for (int j = 0; j <= i; ++j) {
            const unsigned char* pj = c.present.data() + static_cast<std::size_t>(j) * kChunkCases;
            std::int64_t n = 0;
            if (c.unitTimes) {
                int both = 0;
                for (int k = 0; k < rows; ++k) both += pi[k] & pj[k];
                n = both;
            } else {
                for (int k = 0; k < rows; ++k)
                    n += (pi[k] & pj[k]) * c.times[static_cast<std::size_t>(k)];
            }
            pairCount_[packedAt(i, j)] += n;
        }
    }
}

// QSK's and BC's sums of frequency times value: LISTWISE per variable, PAIRWISE of a over the
// cases in which b has a value too.
void DistanceState::addValueSums(int rows) {
    const Chunk& c = chunk_;
    const int u = unit();
    const int others = pairwise_ ? nvar_ : 1;
    for (int a = 0; a < nvar_; ++a) {
        const auto sa = static_cast<std::size_t>(a);
        if (!c.ranges[sa].any) continue;  // every value 0 or absent
        const std::int64_t* w = c.weighted.data() + sa * kChunkCases;
        const unsigned char* small = c.small.data() + sa * kChunkCases;
        const double* x = c.values.data() + sa * kChunkCases;
        for (int other = 0; other < others; ++other) {
            const int b = pairwise_ ? other : a;
            const unsigned char* pb = c.present.data() + static_cast<std::size_t>(b) * kChunkCases;
            Sum& target = valueSum_[pairwise_ ? sa * static_cast<std::size_t>(nvar_) +
                                                    static_cast<std::size_t>(b)
                                              : sa];
            __int128 sum = 0;
            for (int k = 0; k < rows; ++k) sum += pb[k] != 0 ? w[k] : 0;
            exact_sums::addInteger(target, sum, c.unit[sa] - u);
            for (int k = 0; k < rows; ++k)
                if (small[k] != 0 && pb[k] != 0)
                    exact_sums::addValueTimes(
                        target, x[k],
                        static_cast<std::uint32_t>(c.times[static_cast<std::size_t>(k)]), u);
        }
    }
}

// Case k of pair (i, j) term by term into the pair's wide sum, when both values are present:
// f |x_i - x_j| as f max(x_i, x_j) plus f (-min(x_i, x_j)); f (x_i - x_j)^2 as f x_i^2 + f x_j^2
// + f (-2 x_i) x_j. Each term is an exact multiple of the state's unit.
void DistanceState::addTermsOf(int i, int j, int k) {
    const Chunk& c = chunk_;
    const std::size_t ai = static_cast<std::size_t>(i) * kChunkCases + static_cast<std::size_t>(k);
    const std::size_t aj = static_cast<std::size_t>(j) * kChunkCases + static_cast<std::size_t>(k);
    if (c.present[ai] == 0 || c.present[aj] == 0) return;
    const double xi = c.values[ai];
    const double xj = c.values[aj];
    const auto times = static_cast<std::uint32_t>(c.times[static_cast<std::size_t>(k)]);
    Sum& target = pairSum_[packedAt(i, j)];
    if (code_ == kCommandEuclidean) {
        exact_sums::addProductTimes(target, xi, xi, times, 2 * unit());
        exact_sums::addProductTimes(target, xj, xj, times, 2 * unit());
        exact_sums::addProductTimes(target, -2.0 * xi, xj, times, 2 * unit());
    } else {
        exact_sums::addValueTimes(target, std::max(xi, xj), times, unit());
        exact_sums::addValueTimes(target, -std::min(xi, xj), times, unit());
    }
}

// The cases of pair (i, j) that the integer sums leave out, term by term: those in which one of
// the two values is small (each once).
void DistanceState::addOddTerms(int i, int j) {
    const Chunk& c = chunk_;
    const std::size_t atI = static_cast<std::size_t>(i) * kChunkCases;
    const std::size_t atJ = static_cast<std::size_t>(j) * kChunkCases;
    for (int t = 0; t < c.oddCount[static_cast<std::size_t>(i)]; ++t)
        addTermsOf(i, j, c.odd[atI + static_cast<std::size_t>(t)]);
    for (int t = 0; t < c.oddCount[static_cast<std::size_t>(j)]; ++t) {
        const int k = c.odd[atJ + static_cast<std::size_t>(t)];
        if (c.small[atI + static_cast<std::size_t>(k)] == 0) addTermsOf(i, j, k);
    }
}

void DistanceState::addAbsolutePair(int i, int j, int rows) {
    const Chunk& c = chunk_;
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    int li = c.unit[si];
    int lj = c.unit[sj];
    if (li == kNoUnit && lj == kNoUnit) return;  // every value 0 or absent: nothing to add
    if (li == kNoUnit) li = lj;
    if (lj == kNoUnit) lj = li;
    const int gap = std::abs(li - lj);
    if (gap > kMaxUnitGap) {
        for (int k = 0; k < rows; ++k) addTermsOf(i, j, k);
        return;
    }
    const std::int64_t* qi = c.q.data() + si * kChunkCases;
    const std::int64_t* qj = c.q.data() + sj * kChunkCases;
    const std::int64_t* gi = c.joint.data() + si * kChunkCases;
    const std::int64_t* gj = c.joint.data() + sj * kChunkCases;
    const std::int64_t* times = c.times.data();
    Sum& target = pairSum_[packedAt(i, j)];
    const int shift = std::min(li, lj) - unit();
    const bool iCoarse = li > lj;
    const std::size_t sc = iCoarse ? si : sj;
    const std::int64_t* coarse = iCoarse ? qi : qj;
    const std::int64_t* fine = iCoarse ? qj : qi;
    if (gap == 0 || c.ranges[sc].highest - std::min(li, lj) <= c.bits) {
        // The coarser variable's integers in the finer unit stay below 2^(62 - f) when its
        // values do (as for two variables of one unit): |difference| < 2^(63 - f), times f
        // below 2^63.
        const std::int64_t scale = std::int64_t{1} << gap;
        if (c.unitTimes) {
            // In two halves of 64-bit sums, which 256 cases never carry out of.
            std::uint64_t high = 0, low = 0;
            for (int k = 0; k < rows; ++k) {
                const std::int64_t d = (coarse[k] * scale - fine[k]) & gi[k] & gj[k];
                const auto magnitude = static_cast<std::uint64_t>(d < 0 ? -d : d);
                high += magnitude >> 32;
                low += magnitude & 0xFFFFFFFFu;
            }
            exact_sums::addInteger(target, (static_cast<__int128>(high) << 32) + low, shift);
        } else {
            __int128 sum = 0;
            for (int k = 0; k < rows; ++k) {
                const std::int64_t d = (coarse[k] * scale - fine[k]) & gi[k] & gj[k];
                sum += (d < 0 ? -d : d) * times[k];
            }
            exact_sums::addInteger(target, sum, shift);
        }
    } else {
        // Shifted into the finer unit the coarser integers reach 2^(62 - f + gap): differences
        // times f below 2^126.
        const __int128 factor = static_cast<__int128>(1) << gap;
        Sum192 sum;
        for (int k = 0; k < rows; ++k) {
            if ((gi[k] & gj[k]) == 0) continue;
            __int128 d = coarse[k] * factor - fine[k];
            if (d < 0) d = -d;
            sum.add(d * times[k]);
        }
        addSum192(target, sum, shift);
    }
    addOddTerms(i, j);
}

void DistanceState::addSquaresPair(int i, int j, int rows) {
    const Chunk& c = chunk_;
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    int li = c.unit[si];
    int lj = c.unit[sj];
    if (li == kNoUnit && lj == kNoUnit) return;
    if (li == kNoUnit) li = lj;
    if (lj == kNoUnit) lj = li;
    const std::int64_t* qi = c.q.data() + si * kChunkCases;
    const std::int64_t* qj = c.q.data() + sj * kChunkCases;
    const std::int64_t* wi = c.weighted.data() + si * kChunkCases;
    const std::int64_t* wj = c.weighted.data() + sj * kChunkCases;
    // sum f q_i^2, sum f q_j^2 and sum f q_i q_j over the cases both integers hold.
    Sum192 squaresI, squaresJ, cross;
    const bool complete = c.complete[si] != 0 && c.complete[sj] != 0;
    if (complete) {
        squaresI = c.squares[si];
        squaresJ = c.squares[sj];
        cross = dot(wi, qj, rows, kIntegerBits, kIntegerBits);
    } else {
        // Each variable's frequency times q where the other's integer holds its value (q is 0
        // where its own does not), so that the sums run over the cases both hold.
        const std::int64_t* gi = c.joint.data() + si * kChunkCases;
        const std::int64_t* gj = c.joint.data() + sj * kChunkCases;
        std::int64_t* mi = chunk_.maskedI.data();
        std::int64_t* mj = chunk_.maskedJ.data();
        for (int k = 0; k < rows; ++k) {
            mi[k] = wi[k] & gj[k];
            mj[k] = wj[k] & gi[k];
        }
        squaresI = dot(mi, qi, rows, kIntegerBits, kIntegerBits);
        squaresJ = dot(mj, qj, rows, kIntegerBits, kIntegerBits);
        cross = dot(mi, qj, rows, kIntegerBits, kIntegerBits);
    }
    Sum& target = pairSum_[packedAt(i, j)];
    const int u2 = 2 * unit();
    addSum192(target, squaresI, 2 * li - u2);
    addSum192(target, squaresJ, 2 * lj - u2);
    Sum twiceCross{};
    addSum192(twiceCross, cross, li + lj - u2 + 1);
    target = exact_sums::difference(target, twiceCross);
    addOddTerms(i, j);
}

bool DistanceState::merge(const DistanceState& other) {
    if (!sameShape(other) || !exact_ || !other.exact_) return false;
    const Range merged = mergedRange(range_, other.range_);
    int u = 0;
    if (cases_ + other.cases_ > kMaxCases || !exact_sums::unitOf(merged, u)) return false;
    refine(merged);
    cases_ += other.cases_;
    const int shift = other.range_.any ? other.unit() - unit() : 0;
    for (std::size_t k = 0; k < pairSum_.size(); ++k) {
        Sum moved = other.pairSum_[k];
        exact_sums::shiftUp(moved, power() * shift);
        exact_sums::addSum(pairSum_[k], moved);
    }
    for (std::size_t k = 0; k < valueSum_.size(); ++k) {
        Sum moved = other.valueSum_[k];
        exact_sums::shiftUp(moved, shift);
        exact_sums::addSum(valueSum_[k], moved);
    }
    for (std::size_t k = 0; k < pairCount_.size(); ++k) pairCount_[k] += other.pairCount_[k];
    return true;
}

std::int64_t DistanceState::count(int i, int j) const {
    if (!pairwise_) return cases_;
    return pairCount_[packedAt(std::max(i, j) - 1, std::min(i, j) - 1)];
}

const Sum& DistanceState::valueSumOf(int a, int b) const {
    const auto sa = static_cast<std::size_t>(a);
    return valueSum_[pairwise_ ? sa * static_cast<std::size_t>(nvar_) + static_cast<std::size_t>(b)
                               : sa];
}

double DistanceState::valueSum(int a, int b, int scale) const {
    if (!withValues()) return 0.0;
    return exact_sums::roundedRatio(valueSumOf(a - 1, b - 1), 1, unit() - scale);
}

double DistanceState::scaledPairSum(int i, int j, int scale) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum& s = pairSum_[packedAt(a, b)];
    if (code_ != kCommandQsk) return exact_sums::roundedRatio(s, 1, power() * (unit() - scale));
    // sum f min(x_a, x_b) = (S_a + S_b - sum f |x_a - x_b|) / 2, exactly.
    return exact_sums::roundedRatio(
        exact_sums::difference(sumOf(valueSumOf(a, b), valueSumOf(b, a)), s), 2, unit() - scale);
}

// Each measure from its exact rational value, rounded once (EUCLIDEAN: the mean squared
// difference rounded on the scale 2^-2s of the values' magnitude 2^s, then its root scaled back,
// so that it exists whenever it fits a double):
//   EUCLIDEAN  sqrt(D / W),  CITY  A / W,  BC  A / (S_i + S_j),
//   QSK  1 - (S_i + S_j - A)(S_i + S_j) / (4 S_i S_j)  =  (4 S_i S_j - (S_i + S_j - A)(S_i + S_j))
//   / (4 S_i S_j),
// with D and A the pair's sums, W its count and S the sums of the values over the pair's cases.
double DistanceState::element(int i, int j, double missing) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum& sum = pairSum_[packedAt(a, b)];
    const std::int64_t w = count(i, j);
    double value = missing;
    switch (code_) {
        case kCommandEuclidean: {
            if (w <= 0) return missing;
            const int s = highestBit();
            const double mean = exact_sums::roundedRatio(sum, static_cast<std::uint64_t>(w),
                                                         2 * unit() - 2 * s);
            value = std::ldexp(std::sqrt(mean), s);
            break;
        }
        case kCommandCity:
            if (w <= 0) return missing;
            value = exact_sums::roundedRatio(sum, static_cast<std::uint64_t>(w), unit());
            break;
        case kCommandQsk: {
            const Sum& si = valueSumOf(a, b);
            const Sum& sj = valueSumOf(b, a);
            if (exact_sums::isZero(si) || exact_sums::isZero(sj)) return missing;
            Sum denominator = exact_sums::product(si, sj);
            exact_sums::shiftUp(denominator, 2);
            const Sum both = sumOf(si, sj);
            const Sum numerator = exact_sums::difference(
                denominator, exact_sums::product(exact_sums::difference(both, sum), both));
            value = exact_sums::roundedQuotient(numerator, denominator, 0);
            break;
        }
        case kCommandBrayCurtis: {
            const Sum both = sumOf(valueSumOf(a, b), valueSumOf(b, a));
            if (exact_sums::isZero(both)) return missing;
            value = exact_sums::roundedQuotient(sum, both, 0);
            break;
        }
        default: return missing;
    }
    return std::isfinite(value) ? value : missing;
}

std::vector<unsigned char> DistanceState::serialise() const {
    std::vector<unsigned char> out;
    try {
        out.reserve(kHeadBytes + 2 + kRangeBytes +
                    (pairSum_.size() + valueSum_.size()) * kSumBytes + pairCount_.size() * 8);
        putHead(out, kMagic, StateHead{static_cast<std::uint32_t>(nvar_), exact_, cases_});
        putInteger(out, static_cast<std::uint64_t>(code_), 1);
        putInteger(out, pairwise_ ? 1 : 0, 1);
        putRange(out, range_);
        for (const Sum& s : pairSum_) putSum(out, s);
        for (const std::int64_t n : pairCount_) putInteger(out, static_cast<std::uint64_t>(n), 8);
        for (const Sum& s : valueSum_) putSum(out, s);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool DistanceState::deserialise(const unsigned char* bytes, std::size_t size) {
    const unsigned char* p = bytes;
    StateHead head;
    if (!getHead(p, size, kMagic, kMaxSerialVariables, head)) return false;
    if (size < kHeadBytes + 2 + kRangeBytes) return false;
    const auto code = static_cast<int>(getInteger(p, 1));
    const std::uint64_t pairwise = getInteger(p, 1);
    if (!isDistanceCommand(code) || pairwise > 1) return false;
    DistanceState read;
    if (!read.reset(static_cast<int>(head.variables), code, pairwise == 1)) return false;
    const std::size_t expected = kHeadBytes + 2 + kRangeBytes +
                                 (read.pairSum_.size() + read.valueSum_.size()) * kSumBytes +
                                 read.pairCount_.size() * 8;
    if (size != expected) return false;
    read.exact_ = head.exact;
    read.cases_ = head.cases;
    if (!getRange(p, read.exact_, read.range_)) return false;
    for (Sum& s : read.pairSum_) getSum(p, s);
    for (std::int64_t& n : read.pairCount_) {
        n = static_cast<std::int64_t>(getInteger(p, 8));
        if (n < 0 || n > read.cases_) return false;
    }
    for (Sum& s : read.valueSum_) getSum(p, s);
    std::swap(*this, read);
    return true;
}
