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
// A weighted state: the values' span and the masses' span together, so that every sum and the
// products of two of them in QSK's finish stay below 2^440 (the quotient of two sums).
constexpr int kMaxWeightedSpan = 188;
// Units of two variables at most this far apart take the 128-bit difference.
constexpr int kMaxUnitGap = 63;
// A variable of the chunk without a nonzero value: it takes the unit of the other of a pair.
constexpr int kNoUnit = INT_MIN;

Sum sumOf(const Sum& a, const Sum& b) {
    Sum s = a;
    exact_sums::addSum(s, b);
    return s;
}

// A 256-bit unsigned accumulator of products of a 128-bit and a 64-bit integer (a squared
// difference times a mass): 256 of them below 2^188 never carry out of it.
struct Sum256 {
    std::uint64_t limb[4] = {0, 0, 0, 0};
    void addProduct(unsigned __int128 a, std::uint64_t b) {
        using U = unsigned __int128;
        const U low = static_cast<U>(static_cast<std::uint64_t>(a)) * b;
        const U high = static_cast<U>(static_cast<std::uint64_t>(a >> 64)) * b;
        // low + high 2^64 into the limbs.
        U t = static_cast<U>(limb[0]) + static_cast<std::uint64_t>(low);
        limb[0] = static_cast<std::uint64_t>(t);
        t = (t >> 64) + limb[1] + static_cast<std::uint64_t>(low >> 64) +
            static_cast<std::uint64_t>(high);
        limb[1] = static_cast<std::uint64_t>(t);
        t = (t >> 64) + limb[2] + static_cast<std::uint64_t>(high >> 64);
        limb[2] = static_cast<std::uint64_t>(t);
        limb[3] += static_cast<std::uint64_t>(t >> 64);
    }
};

// sum += value 2^shift.
void addSum256(Sum& sum, const Sum256& value, int shift) {
    Sum t{};
    for (int k = 0; k < 4; ++k) t.limb[k] = value.limb[k];
    exact_sums::shiftUp(t, shift);
    exact_sums::addSum(sum, t);
}

// The exact a - b of two doubles in the unit 2^unit.
Sum exactDifference(double a, double b, int unit) {
    Sum d{};
    exact_sums::addValue(d, a, unit, 1);
    exact_sums::addValue(d, b, unit, -1);
    return d;
}

}  // namespace

int DistanceState::power() const { return code_ == kCommandEuclidean ? 2 : 1; }

bool DistanceState::withValues() const {
    return code_ == kCommandQsk || code_ == kCommandBrayCurtis;
}

bool DistanceState::reset(int nvar, int code, bool pairwise, bool weighted) {
    nvar_ = 0;
    exact_ = true;
    cases_ = 0;
    range_ = Range{};
    massRange_ = Range{};
    weighted_ = weighted;
    if (!isDistanceCommand(code) || nvar < 1) return false;
    code_ = code;
    pairwise_ = pairwise;
    try {
        const auto n = static_cast<std::size_t>(nvar);
        const std::size_t cells = n * kChunkCases;
        pairSum_.assign(n * (n + 1) / 2, Sum{});
        pairCount_.assign(pairwise ? n * (n + 1) / 2 : 0, 0);
        valueSum_.assign(withValues() ? (pairwise ? n * n : n) : 0, Sum{});
        mass_.assign(weighted ? (pairwise ? n * (n + 1) / 2 : 1) : 0, Sum{});
        chunk_.mass.resize(weighted ? kChunkCases : 0);
        chunk_.qm.resize(weighted ? kChunkCases : 0);
        chunk_.smallMass.resize(weighted ? kChunkCases : 0);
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
    return nvar_ == other.nvar_ && code_ == other.code_ && pairwise_ == other.pairwise_ &&
           weighted_ == other.weighted_;
}

// Whether values and masses of these merged ranges, and that many more cases, keep the state
// exact.
bool DistanceState::fits(const Range& values, const Range& masses, std::int64_t moreCases) const {
    int u = 0;
    if (!exact_ || cases_ + moreCases > kMaxCases || !exact_sums::unitOf(values, u)) return false;
    if (!weighted_ || !masses.any) return true;
    const int span = (values.any ? values.highest - values.lowest : 0) + masses.highest -
                     masses.lowest;
    return exact_sums::unitOf(masses, u) && span <= kMaxWeightedSpan;
}

// The sums in the units of the merged ranges (never coarser than now), shifted up exactly.
void DistanceState::refine(const Range& merged, const Range& masses) {
    const int values = range_.any && merged.any ? unit() - merged.lowest : 0;
    const int weights = massRange_.any && masses.any ? massUnit() - masses.lowest : 0;
    if (values > 0 || weights > 0) {
        for (Sum& s : pairSum_) exact_sums::shiftUp(s, power() * values + weights);
        for (Sum& s : valueSum_) exact_sums::shiftUp(s, values + weights);
        for (Sum& s : mass_) exact_sums::shiftUp(s, weights);
    }
    range_ = merged;
    if (weighted_) massRange_ = masses;
}

bool DistanceState::addCases(const double* columns, std::size_t stride, int rows, double missing,
                             const double* frequency, const double* mass) {
    if (weighted_ != (mass != nullptr)) return false;
    if (rows <= kChunkCases) return addChunk(columns, stride, rows, missing, frequency, mass);
    // Every chunk's range and frequencies first, so that a refusal changes nothing: what fits
    // as a whole fits chunk by chunk.
    if (!exact_) return false;
    Range all = range_;
    Range masses = massRange_;
    std::int64_t total = rows;
    for (int first = 0; first < rows; first += kChunkCases) {
        const int count = std::min(kChunkCases, rows - first);
        if (mass != nullptr) masses = mergedRange(masses, rangeOfColumn(mass + first, count));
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
    if (!fits(all, masses, total)) return false;
    for (int first = 0; first < rows; first += kChunkCases)
        addChunk(columns + first, stride, std::min(kChunkCases, rows - first), missing,
                 frequency != nullptr ? frequency + first : nullptr,
                 mass != nullptr ? mass + first : nullptr);
    return true;
}

bool DistanceState::addChunk(const double* columns, std::size_t stride, int rows, double missing,
                             const double* frequency, const double* mass) {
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
    const Range chunkMasses = weighted_ ? rangeOfColumn(mass, rows) : Range{};
    const Range masses = weighted_ ? mergedRange(massRange_, chunkMasses) : Range{};
    if (!fits(merged, masses, total)) return false;
    refine(merged, masses);
    cases_ += total;
    // A weighted chunk's masses as integers below 2^62 in a unit of the chunk (a small one is
    // added term by term, its case with it); the frequencies are then only counted.
    __int128 chunkMass = 0;
    if (weighted_) {
        c.massUnit = std::max(chunkMasses.lowest, chunkMasses.highest - kIntegerBits);
        std::copy(mass, mass + rows, c.mass.begin());
        toUnit(mass, rows, c.massUnit, c.qm.data(), c.smallMass.data(), chunkMass);
        frequencyBits = 0;
    }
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
            const bool held = here && small[k] == 0 &&
                              !(weighted_ && c.smallMass[static_cast<std::size_t>(k)] != 0);
            c.joint[at + static_cast<std::size_t>(k)] = held ? -1 : 0;
            // A weighted chunk's frequencies are in its masses (its q are not narrowed for them).
            c.weighted[at + static_cast<std::size_t>(k)] =
                weighted_ ? q[k] : c.times[static_cast<std::size_t>(k)] * q[k];
            complete = complete && held;
            if (here && !held) c.odd[at + static_cast<std::size_t>(odd++)] = k;
        }
        c.oddCount[sv] = odd;
        c.complete[sv] = complete ? 1 : 0;
        if (code_ == kCommandEuclidean && !weighted_)
            c.squares[sv] = dot(c.weighted.data() + at, q, rows, kIntegerBits, bits);
    }
    if (pairwise_) addCounts(rows);
    if (weighted_) addMasses(rows, chunkMass);
    if (withValues()) addValueSums(rows);
    for (int i = 1; i < nvar_; ++i)
        for (int j = 0; j < i; ++j) {
            if (weighted_)
                addWeightedPair(i, j, rows, code_ == kCommandEuclidean);
            else if (code_ == kCommandEuclidean)
                addSquaresPair(i, j, rows);
            else
                addAbsolutePair(i, j, rows);
        }
    return true;
}

// A weighted chunk's masses: W (LISTWISE) or each pair's, over the cases both have a value in.
void DistanceState::addMasses(int rows, __int128 chunkMass) {
    const Chunk& c = chunk_;
    const int shift = c.massUnit - massUnit();
    const auto addSmall = [&](Sum& target, int k) {
        exact_sums::addValue(target, c.mass[static_cast<std::size_t>(k)], massUnit(), 1);
    };
    if (!pairwise_) {
        exact_sums::addInteger(mass_[0], chunkMass, shift);
        for (int k = 0; k < rows; ++k)
            if (c.smallMass[static_cast<std::size_t>(k)] != 0) addSmall(mass_[0], k);
        return;
    }
    for (int i = 0; i < nvar_; ++i) {
        const unsigned char* pi = c.present.data() + static_cast<std::size_t>(i) * kChunkCases;
        for (int j = 0; j <= i; ++j) {
            const unsigned char* pj = c.present.data() + static_cast<std::size_t>(j) * kChunkCases;
            Sum& target = mass_[packedAt(i, j)];
            __int128 sum = 0;
            for (int k = 0; k < rows; ++k)
                sum += (pi[k] & pj[k]) != 0 ? c.qm[static_cast<std::size_t>(k)] : 0;
            exact_sums::addInteger(target, sum, shift);
            for (int k = 0; k < rows; ++k)
                if (c.smallMass[static_cast<std::size_t>(k)] != 0 && (pi[k] & pj[k]) != 0)
                    addSmall(target, k);
        }
    }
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
            if (weighted_) {
                // Mass times q over the cases its integer holds, the rest term by term.
                const std::int64_t* g = c.joint.data() + sa * kChunkCases;
                const std::int64_t* q = c.q.data() + sa * kChunkCases;
                Sum192 sum;
                for (int k = 0; k < rows; ++k)
                    if (g[k] != 0 && pb[k] != 0)
                        sum.add(static_cast<__int128>(q[k]) * c.qm[static_cast<std::size_t>(k)]);
                addSum192(target, sum, c.unit[sa] + c.massUnit - u - massUnit());
                const int* odd = c.odd.data() + sa * kChunkCases;
                for (int t = 0; t < c.oddCount[sa]; ++t)
                    if (pb[odd[t]] != 0)
                        exact_sums::addProductIn(target, c.mass[static_cast<std::size_t>(odd[t])],
                                                 x[odd[t]], u + massUnit(), 1);
                continue;
            }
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
    if (weighted_) {
        // m |x_i - x_j| as m max(x_i, x_j) + m (-min(x_i, x_j)); m (x_i - x_j)^2 from the exact
        // difference, squared and times the mass in wide integers.
        const double m = c.mass[static_cast<std::size_t>(k)];
        const int both = unit() + massUnit();
        if (code_ == kCommandEuclidean) {
            const Sum d = exactDifference(xi, xj, unit());
            Sum mass{};
            exact_sums::addValue(mass, m, massUnit(), 1);
            exact_sums::addSum(target, exact_sums::product(exact_sums::product(d, d), mass));
        } else {
            exact_sums::addProductIn(target, m, std::max(xi, xj), both, 1);
            exact_sums::addProductIn(target, m, -std::min(xi, xj), both, 1);
        }
        return;
    }
    if (code_ == kCommandEuclidean) {
        exact_sums::addProductTimes(target, xi, xi, times, 2 * unit());
        exact_sums::addProductTimes(target, xj, xj, times, 2 * unit());
        exact_sums::addProductTimes(target, -2.0 * xi, xj, times, 2 * unit());
    } else {
        exact_sums::addValueTimes(target, std::max(xi, xj), times, unit());
        exact_sums::addValueTimes(target, -std::min(xi, xj), times, unit());
    }
}

// The chunk's units of the two variables of a pair; one without a nonzero value takes the
// other's. False when neither has one (nothing to add).
bool DistanceState::pairUnits(int i, int j, int& li, int& lj) const {
    li = chunk_.unit[static_cast<std::size_t>(i)];
    lj = chunk_.unit[static_cast<std::size_t>(j)];
    if (li == kNoUnit && lj == kNoUnit) return false;
    if (li == kNoUnit) li = lj;
    if (lj == kNoUnit) lj = li;
    return true;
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
        const std::size_t k = atI +
                              static_cast<std::size_t>(c.odd[atJ + static_cast<std::size_t>(t)]);
        // Not once more where i's list has the case (i's value present but not in its integer).
        if (c.present[k] == 0 || c.joint[k] != 0) addTermsOf(i, j, static_cast<int>(k - atI));
    }
}

void DistanceState::addAbsolutePair(int i, int j, int rows) {
    const Chunk& c = chunk_;
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    int li = 0, lj = 0;
    if (!pairUnits(i, j, li, lj)) return;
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

// A weighted pair: each case's mass times its difference's magnitude or square, products of a
// 64-bit integer and one of up to 126 bits, where the two units meet in 64-bit differences;
// the other pairs, and the cases of small values or masses, term by term.
void DistanceState::addWeightedPair(int i, int j, int rows, bool squares) {
    const Chunk& c = chunk_;
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    int li = 0, lj = 0;
    if (!pairUnits(i, j, li, lj)) return;
    const int gap = std::abs(li - lj);
    const bool iCoarse = li > lj;
    const std::size_t sc = iCoarse ? si : sj;
    const std::int64_t* qi = c.q.data() + si * kChunkCases;
    const std::int64_t* qj = c.q.data() + sj * kChunkCases;
    const std::int64_t* gi = c.joint.data() + si * kChunkCases;
    const std::int64_t* gj = c.joint.data() + sj * kChunkCases;
    const std::int64_t* coarse = iCoarse ? qi : qj;
    const std::int64_t* fine = iCoarse ? qj : qi;
    const std::int64_t* qm = c.qm.data();
    Sum& target = pairSum_[packedAt(i, j)];
    const int fineUnit = std::min(li, lj);
    if (gap > kMaxUnitGap || (gap > 0 && c.ranges[sc].highest - fineUnit > c.bits)) {
        for (int k = 0; k < rows; ++k)
            if ((gi[k] & gj[k]) != 0) addTermsOf(i, j, k);
        addOddTerms(i, j);
        return;
    }
    const std::int64_t scale = std::int64_t{1} << gap;
    if (squares) {
        Sum256 sum;
        for (int k = 0; k < rows; ++k) {
            const std::int64_t d = (coarse[k] * scale - fine[k]) & gi[k] & gj[k];
            const auto magnitude = static_cast<std::uint64_t>(d < 0 ? -d : d);
            sum.addProduct(static_cast<unsigned __int128>(magnitude) * magnitude,
                           static_cast<std::uint64_t>(qm[k]));
        }
        addSum256(target, sum, 2 * fineUnit + c.massUnit - 2 * unit() - massUnit());
    } else {
        Sum192 sum;
        for (int k = 0; k < rows; ++k) {
            const std::int64_t d = (coarse[k] * scale - fine[k]) & gi[k] & gj[k];
            const auto magnitude = static_cast<std::uint64_t>(d < 0 ? -d : d);
            sum.add(static_cast<__int128>(static_cast<unsigned __int128>(magnitude) *
                                          static_cast<std::uint64_t>(qm[k])));
        }
        addSum192(target, sum, fineUnit + c.massUnit - unit() - massUnit());
    }
    addOddTerms(i, j);
}

void DistanceState::addSquaresPair(int i, int j, int rows) {
    const Chunk& c = chunk_;
    const auto si = static_cast<std::size_t>(i);
    const auto sj = static_cast<std::size_t>(j);
    int li = 0, lj = 0;
    if (!pairUnits(i, j, li, lj)) return;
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
    const Range masses = mergedRange(massRange_, other.massRange_);
    if (!fits(merged, masses, other.cases_)) return false;
    refine(merged, masses);
    cases_ += other.cases_;
    const int shift = other.range_.any ? other.unit() - unit() : 0;
    const int massShift = other.massRange_.any ? other.massUnit() - massUnit() : 0;
    const auto add = [](std::vector<Sum>& to, const std::vector<Sum>& from, int bits) {
        for (std::size_t k = 0; k < to.size(); ++k) {
            Sum moved = from[k];
            exact_sums::shiftUp(moved, bits);
            exact_sums::addSum(to[k], moved);
        }
    };
    add(pairSum_, other.pairSum_, power() * shift + massShift);
    add(valueSum_, other.valueSum_, shift + massShift);
    add(mass_, other.mass_, massShift);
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
    return exact_sums::roundedRatio(valueSumOf(a - 1, b - 1), 1, unit() + massUnit() - scale);
}

double DistanceState::mass(int i, int j) const {
    if (!weighted_) return static_cast<double>(count(i, j));
    const Sum& w = mass_[pairwise_ ? packedAt(std::max(i, j) - 1, std::min(i, j) - 1) : 0];
    return exact_sums::roundedRatio(w, 1, massUnit());
}

double DistanceState::scaledPairSum(int i, int j, int scale) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum& s = pairSum_[packedAt(a, b)];
    if (code_ != kCommandQsk)
        return exact_sums::roundedRatio(s, 1, power() * (unit() - scale) + massUnit());
    // sum f min(x_a, x_b) = (S_a + S_b - sum f |x_a - x_b|) / 2, exactly.
    return exact_sums::roundedRatio(
        exact_sums::difference(sumOf(valueSumOf(a, b), valueSumOf(b, a)), s), 2,
        unit() + massUnit() - scale);
}

// Each measure from its exact rational value, rounded once (EUCLIDEAN: the mean squared
// difference rounded on the scale 2^-2s of the values' magnitude 2^s, then its root scaled back,
// so that it exists whenever it fits a double):
//   EUCLIDEAN  sqrt(D / W),  CITY  A / W,  BC  A / (S_i + S_j),
//   QSK  1 - (S_i + S_j - A)(S_i + S_j) / (4 S_i S_j)  =  (4 S_i S_j - (S_i + S_j - A)(S_i + S_j))
//   / (4 S_i S_j),
// with D and A the pair's sums, W its count (weighted: its masses summed, an exact sum too) and S
// the sums of the values over the pair's cases.
double DistanceState::element(int i, int j, double missing) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum& sum = pairSum_[packedAt(a, b)];
    const std::int64_t w = count(i, j);
    const Sum* massSum = weighted_ ? &mass_[pairwise_ ? packedAt(a, b) : 0] : nullptr;
    // sum 2^exponent / W, rounded once.
    const auto perMass = [&](int exponent) {
        return massSum != nullptr
                   ? exact_sums::roundedQuotient(sum, *massSum, exponent)
                   : exact_sums::roundedRatio(sum, static_cast<std::uint64_t>(w), exponent);
    };
    double value = missing;
    switch (code_) {
        case kCommandEuclidean: {
            if (w <= 0 || (massSum != nullptr && exact_sums::isZero(*massSum))) return missing;
            const int s = highestBit();
            value = std::ldexp(std::sqrt(perMass(2 * unit() - 2 * s)), s);
            break;
        }
        case kCommandCity:
            if (w <= 0 || (massSum != nullptr && exact_sums::isZero(*massSum))) return missing;
            value = perMass(unit());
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
        out.reserve(kHeadBytes + 3 + 2 * kRangeBytes +
                    (pairSum_.size() + valueSum_.size() + mass_.size()) * kSumBytes +
                    pairCount_.size() * 8);
        putHead(out, kMagic, StateHead{static_cast<std::uint32_t>(nvar_), exact_, cases_});
        putInteger(out, static_cast<std::uint64_t>(code_), 1);
        putInteger(out, pairwise_ ? 1 : 0, 1);
        putInteger(out, weighted_ ? 1 : 0, 1);
        putRange(out, range_);
        putRange(out, massRange_);
        for (const Sum& s : pairSum_) putSum(out, s);
        for (const std::int64_t n : pairCount_) putInteger(out, static_cast<std::uint64_t>(n), 8);
        for (const Sum& s : valueSum_) putSum(out, s);
        for (const Sum& s : mass_) putSum(out, s);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool DistanceState::deserialise(const unsigned char* bytes, std::size_t size) {
    const unsigned char* p = bytes;
    StateHead head;
    if (!getHead(p, size, kMagic, kMaxSerialVariables, head)) return false;
    if (size < kHeadBytes + 3 + 2 * kRangeBytes) return false;
    const auto code = static_cast<int>(getInteger(p, 1));
    const std::uint64_t pairwise = getInteger(p, 1);
    const std::uint64_t weighted = getInteger(p, 1);
    if (!isDistanceCommand(code) || pairwise > 1 || weighted > 1) return false;
    DistanceState read;
    if (!read.reset(static_cast<int>(head.variables), code, pairwise == 1, weighted == 1))
        return false;
    const std::size_t expected =
        kHeadBytes + 3 + 2 * kRangeBytes +
        (read.pairSum_.size() + read.valueSum_.size() + read.mass_.size()) * kSumBytes +
        read.pairCount_.size() * 8;
    if (size != expected) return false;
    read.exact_ = head.exact;
    read.cases_ = head.cases;
    if (!getRange(p, read.exact_, read.range_) || !getRange(p, read.exact_, read.massRange_))
        return false;
    for (Sum& s : read.pairSum_) getSum(p, s);
    for (std::int64_t& n : read.pairCount_) {
        n = static_cast<std::int64_t>(getInteger(p, 8));
        if (n < 0 || n > read.cases_) return false;
    }
    for (Sum& s : read.valueSum_) getSum(p, s);
    for (Sum& s : read.mass_) getSum(p, s);
    std::swap(*this, read);
    return true;
}
