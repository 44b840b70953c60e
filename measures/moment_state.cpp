// Exact listwise moment sums. A double is m 2^e with m an integer of at most 53 bits. Within a
// chunk of at most kChunkCases cases, each variable's values are integers q = x 2^-L in a unit
// 2^L of the chunk, at most 63 bits wide, and a sum of products q_i q_j runs in 128-bit integer
// multiply-adds over runs of cases short enough never to carry, each run's sum added to a
// 192-bit one: no rounding anywhere. A small value beside large ones, whose last place lies
// below the chunk's unit, is added term by term into the wide sums instead. Each chunk's sums
// are then added once into the state's wide sums, shifted to the state's units. Because every
// sum is exact, the state depends only on the multiset of cases, never on chunks, blocks or
// order.
#include "measures/moment_state.h"

#include "measures/exact_chunk.h"
#include "platform/kernel_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using exact_sums::Range;
using exact_sums::Sum;
using namespace exact_chunk;

constexpr std::uint32_t kMagic = 0x4D56524Fu;          // "ORVM" read little-endian
constexpr std::uint32_t kMagicWeighted = 0x5756524Fu;  // "ORVW": a weighted state
constexpr int kMaxSerialVariables = 1 << 16;
// Products (pairs times cases) of one chunk below which its pairs are added on the calling
// thread alone: about a millisecond of multiply-adds a thread, as the case parts of a block
// hold (measures/block_parts.h). Only wide lists have two parts of it: 256 cases of some 180
// variables.
constexpr std::int64_t kMinimumPairWork = std::int64_t{1} << 21;

// The first variable (0-based row of the packed triangle) of part k of `parts` that share the
// rows 0 .. nvar-1 with about equal numbers of pairs: row i holds i + 1 of them.
int firstRowOfPart(int k, int parts, int nvar) {
    const double total = 0.5 * static_cast<double>(nvar) * (nvar + 1);
    const double before = total * k / parts;  // pairs in the parts before k
    // Rows 0 .. i-1 hold i (i + 1) / 2 pairs: the least i with that at least `before`.
    int i = static_cast<int>(std::ceil(0.5 * (std::sqrt(1.0 + 8.0 * before) - 1.0)));
    return std::clamp(i, 0, nvar);
}

}  // namespace

bool MomentState::reset(int nvar, bool weighted) {
    nvar_ = 0;
    exact_ = true;
    withMass_ = weighted;
    count_ = 0;
    massRange_ = Range{};
    exact_sums::clear(mass_);
    try {
        const std::size_t n = static_cast<std::size_t>(std::max(nvar, 0));
        range_.assign(n, Range{});
        sum_.assign(n, Sum{});
        product_.assign(n * (n + 1) / 2, Sum{});
        chunk_.resize(n * kChunkCases);
        weighted_.resize(n * kChunkCases);
        times_.resize(kChunkCases);
        small_.resize(n * kChunkCases);
        rowHasSmall_.resize(kChunkCases);
        chunkUnit_.resize(n);
        bits_.resize(n);
        scratchRange_.assign(n, Range{});
        scratchMerged_.assign(n, Range{});
        scratchAll_.assign(n, Range{});
        shift_.assign(n, 0);
        qm_.resize(weighted ? kChunkCases : 0);
        smallMass_.resize(weighted ? kChunkCases : 0);
        mq_.resize(weighted ? 3 * n * kChunkCases : 0);
    } catch (...) {
        return false;
    }
    nvar_ = nvar;
    return true;
}

int MomentState::unit(int v) const { return unitOfRange(range_[static_cast<std::size_t>(v)]); }

int MomentState::massUnit() const { return withMass_ ? unitOfRange(massRange_) : 0; }

double MomentState::totalMass() const {
    if (!withMass_) return static_cast<double>(count_);
    return exact_sums::roundedRatio(mass_, 1, massUnit());
}

bool MomentState::hasValue(int i) const { return range_[static_cast<std::size_t>(i - 1)].any; }

int MomentState::highestBit(int i) const {
    const Range& r = range_[static_cast<std::size_t>(i - 1)];
    return r.any ? r.highest : 0;
}

bool MomentState::mergedRangesFit(const Range* a, std::int64_t moreCases, std::vector<Range>& out,
                                  const Range& masses) const {
    if (!exact_ || count_ + moreCases > kMaxCases) return false;
    for (int v = 0; v < nvar_; ++v) {
        const Range r = mergedRange(range_[static_cast<std::size_t>(v)], a[v]);
        int u = 0;
        if (!exact_sums::unitOf(r, u)) return false;
        out[static_cast<std::size_t>(v)] = r;
    }
    return !withMass_ || weightedFits(out, mergedRange(massRange_, masses));
}

void MomentState::refine(const std::vector<Range>& ranges, const Range& masses) {
    std::vector<int>& shift = shift_;
    // A weighted state's sums all hold the mass unit too; a finer one shifts them all.
    int massShift = 0;
    if (withMass_) {
        const Range merged = mergedRange(massRange_, masses);
        massShift = massRange_.any ? massUnit() - unitOfRange(merged) : 0;
        exact_sums::shiftUp(mass_, massShift);
        massRange_ = merged;
    }
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        // Sums of a variable with no nonzero value yet are 0 in any unit.
        shift[sv] = range_[sv].any ? unit(v) - unitOfRange(ranges[sv]) : 0;
        exact_sums::shiftUp(sum_[sv], shift[sv] + massShift);
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j)
            exact_sums::shiftUp(product_[packedAt(i, j)], shift[static_cast<std::size_t>(i)] +
                                                              shift[static_cast<std::size_t>(j)] +
                                                              massShift);
    range_ = ranges;
}

bool MomentState::addChunk(const double* columns, std::size_t stride, int rows,
                           const double* frequency) {
    std::int64_t cases = rows;
    int frequencyBits = 0;
    if (frequency != nullptr &&
        !frequenciesOf(frequency, rows, times_.data(), cases, frequencyBits))
        return false;
    std::vector<Range>& chunkRange = scratchRange_;
    for (int v = 0; v < nvar_; ++v)
        chunkRange[static_cast<std::size_t>(v)] = rangeOfColumn(columns + v * stride, rows);
    if (!mergedRangesFit(chunkRange.data(), cases, scratchMerged_)) return false;
    refine(scratchMerged_);
    count_ += cases;
    // Each variable's values as integers q in the chunk's unit 2^L, L the coarser of the last
    // place of the smallest value and 2^(63 - f) below the top (f the bits of the largest
    // frequency), so that |q| and |frequency q| < 2^63. A value whose last place lies below L
    // (a small one beside large ones) is 0 there and added term by term.
    std::int64_t* q = chunk_.data();
    unsigned char* small = small_.data();
    std::fill(rowHasSmall_.begin(), rowHasSmall_.begin() + rows, 0);
    bool anySmall = false;
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        const Range& r = chunkRange[sv];
        if (!r.any) {
            bits_[sv] = -1;  // nothing to add
            continue;
        }
        chunkUnit_[sv] = std::max(r.lowest, r.highest - (kNarrowBits - frequencyBits));
        bits_[sv] = r.highest - chunkUnit_[sv];
        __int128 sum = 0;
        const bool some = toUnit(columns + v * stride, rows, chunkUnit_[sv], q + sv * kChunkCases,
                                 small + sv * kChunkCases, sum);
        if (frequency != nullptr) {
            bits_[sv] += frequencyBits;  // of the weighted integers; q itself is narrower
            std::int64_t* w = weighted_.data() + sv * kChunkCases;
            const std::int64_t* qv = q + sv * kChunkCases;
            for (int c = 0; c < rows; ++c) w[c] = times_[static_cast<std::size_t>(c)] * qv[c];
            sum = total(w, rows);
        }
        exact_sums::addInteger(sum_[sv], sum, chunkUnit_[sv] - unit(v));
        if (!some) continue;
        anySmall = true;
        for (int c = 0; c < rows; ++c)
            rowHasSmall_[static_cast<std::size_t>(c)] |= small[sv * kChunkCases + c];
    }
    // Every pair's sum is its own, added in case order whichever thread adds it: the rows of the
    // triangle are shared out among the threads when the chunk is large enough for them to pay,
    // and the sums are the same to the bit.
    const std::int64_t work = static_cast<std::int64_t>(nvar_) * (nvar_ + 1) / 2 *
                              static_cast<std::int64_t>(rows);
    const int parts = work >= 2 * kMinimumPairWork ? parallel_parts_ex(work, kMinimumPairWork) : 1;
    const bool withFrequency = frequency != nullptr;
    struct RowParts {
        MomentState* state;
        const double* columns;
        std::size_t stride;
        int rows;
        const double* frequency;
        bool withFrequency;
        bool anySmall;
        int parts;
    } context{this, columns, stride, rows, frequency, withFrequency, anySmall, parts};
    const auto body = [](void* raw, int part, std::int64_t, std::int64_t) {
        auto& c = *static_cast<RowParts*>(raw);
        const int first = firstRowOfPart(part, c.parts, c.state->nvar_);
        const int last = firstRowOfPart(part + 1, c.parts, c.state->nvar_);
        c.state->addProductRows(c.rows, c.withFrequency, first, last);
        if (c.anySmall)
            c.state->addSmallTerms(c.columns, c.stride, c.rows, c.frequency, first, last);
    };
    if (parts > 1) {
        parallel_for_ex(parts, parts, body, &context);
    } else {
        addProductRows(rows, withFrequency, 0, nvar_);
        if (anySmall) addSmallTerms(columns, stride, rows, frequency, 0, nvar_);
    }
    return true;
}

// The chunk's products of the rows first .. last-1 of the triangle (every j <= i of each).
void MomentState::addProductRows(int rows, bool withFrequency, int first, int last) {
    const std::int64_t* q = chunk_.data();
    // With frequencies the second factor of each product is frequency q: its sums are exact.
    const std::int64_t* partner = withFrequency ? weighted_.data() : q;
    for (int i = first; i < last; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (bits_[si] < 0) continue;
        const std::int64_t* a = q + si * kChunkCases;
        int j = 0;
        // Two pairs at a time share the loads of variable i's values.
        for (; j + 1 <= i; j += 2) {
            const auto sj = static_cast<std::size_t>(j);
            if (bits_[sj] < 0 || bits_[sj + 1] < 0) {
                for (int t = j; t <= j + 1; ++t) {
                    const auto st = static_cast<std::size_t>(t);
                    if (bits_[st] < 0) continue;
                    addSum192(product_[packedAt(i, t)],
                              dot(a, partner + st * kChunkCases, rows, bits_[si], bits_[st]),
                              chunkUnit_[si] + chunkUnit_[st] - unit(i) - unit(t));
                }
                continue;
            }
            Sum192 first, second;
            dot2(a, partner + sj * kChunkCases, partner + (sj + 1) * kChunkCases, rows, bits_[si],
                 std::max(bits_[sj], bits_[sj + 1]), first, second);
            addSum192(product_[packedAt(i, j)], first,
                      chunkUnit_[si] + chunkUnit_[sj] - unit(i) - unit(j));
            addSum192(product_[packedAt(i, j + 1)], second,
                      chunkUnit_[si] + chunkUnit_[sj + 1] - unit(i) - unit(j + 1));
        }
        for (; j <= i; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            if (bits_[sj] < 0) continue;
            addSum192(product_[packedAt(i, j)],
                      dot(a, partner + sj * kChunkCases, rows, bits_[si], bits_[sj]),
                      chunkUnit_[si] + chunkUnit_[sj] - unit(i) - unit(j));
        }
    }
}

// The terms the integer sums left out: the small values of each variable, and each product of
// a case in which one of its two values is small.
void MomentState::addSmallTerms(const double* columns, std::size_t stride, int rows,
                                const double* frequency, int first, int last) {
    const unsigned char* small = small_.data();
    for (int c = 0; c < rows; ++c) {
        if (rowHasSmall_[static_cast<std::size_t>(c)] == 0) continue;
        const auto times = static_cast<std::uint32_t>(
            frequency != nullptr ? times_[static_cast<std::size_t>(c)] : 1);
        for (int i = first; i < last; ++i) {
            const auto si = static_cast<std::size_t>(i);
            const double xi = columns[i * stride + c];
            const bool smallI = bits_[si] >= 0 && small[si * kChunkCases + c] != 0;
            if (smallI) exact_sums::addValueTimes(sum_[si], xi, times, unit(i));
            for (int j = 0; j <= i; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                const bool smallJ = bits_[sj] >= 0 && small[sj * kChunkCases + c] != 0;
                if (smallI || smallJ)
                    exact_sums::addProductTimes(product_[packedAt(i, j)], xi,
                                                columns[j * stride + c], times, unit(i) + unit(j));
            }
        }
    }
}

bool MomentState::addCases(const double* columns, std::size_t stride, int rows,
                           const double* frequency, const double* mass) {
    if (withMass_ != (mass != nullptr)) return false;
    if (withMass_) {
        if (rows <= kChunkCases) return addWeightedChunk(columns, stride, rows, frequency, mass);
        // Whole or nothing: a copy to go back to when a later chunk does not fit.
        MomentState before;
        try {
            before = *this;
        } catch (...) {
            return false;
        }
        for (int first = 0; first < rows; first += kChunkCases)
            if (!addWeightedChunk(columns + first, stride, std::min(kChunkCases, rows - first),
                                  frequency != nullptr ? frequency + first : nullptr,
                                  mass + first)) {
                std::swap(*this, before);
                return false;
            }
        return true;
    }
    if (rows <= kChunkCases) return addChunk(columns, stride, rows, frequency);
    std::int64_t cases = rows;
    if (frequency != nullptr) {
        cases = 0;
        for (int first = 0; first < rows; first += kChunkCases) {
            std::int64_t part = 0;
            int bits = 0;
            if (!frequenciesOf(frequency + first, std::min(kChunkCases, rows - first),
                               times_.data(), part, bits))
                return false;
            cases += part;
        }
    }
    // All the cases' ranges first (a chunk at a time), so that a refusal changes nothing.
    std::vector<Range>& all = scratchAll_;
    std::fill(all.begin(), all.end(), Range{});
    for (int first = 0; first < rows; first += kChunkCases) {
        const int count = std::min(kChunkCases, rows - first);
        for (int v = 0; v < nvar_; ++v) {
            const auto sv = static_cast<std::size_t>(v);
            all[sv] = mergedRange(all[sv], rangeOfColumn(columns + v * stride + first, count));
        }
    }
    if (!mergedRangesFit(all.data(), cases, scratchMerged_)) return false;
    for (int first = 0; first < rows; first += kChunkCases)
        addChunk(columns + first, stride, std::min(kChunkCases, rows - first),
                 frequency != nullptr ? frequency + first : nullptr);
    return true;
}

bool MomentState::addCase(const double* x, double frequency, double mass) {
    if (withMass_) return addWeightedChunk(x, 1, 1, frequency == 1.0 ? nullptr : &frequency, &mass);
    return addChunk(x, 1, 1, frequency == 1.0 ? nullptr : &frequency);
}

bool MomentState::merge(const MomentState& other) {
    if (other.nvar_ != nvar_ || !other.exact_ || other.withMass_ != withMass_) return false;
    if (!mergedRangesFit(other.range_.data(), other.count_, scratchMerged_, other.massRange_))
        return false;
    refine(scratchMerged_, other.massRange_);
    count_ += other.count_;
    // A weighted part without a mass has no case: every sum of it is 0.
    if (withMass_ && !other.massRange_.any) return true;
    const int massShift = other.massUnit() - massUnit();
    if (withMass_) {
        Sum moved = other.mass_;
        exact_sums::shiftUp(moved, massShift);
        exact_sums::addSum(mass_, moved);
    }
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        if (!other.range_[sv].any) continue;
        Sum moved = other.sum_[sv];
        exact_sums::shiftUp(moved, other.unit(v) - unit(v) + massShift);
        exact_sums::addSum(sum_[sv], moved);
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) {
            if (!other.range_[static_cast<std::size_t>(i)].any ||
                !other.range_[static_cast<std::size_t>(j)].any)
                continue;
            Sum moved = other.product_[packedAt(i, j)];
            exact_sums::shiftUp(moved,
                                other.unit(i) + other.unit(j) - unit(i) - unit(j) + massShift);
            exact_sums::addSum(product_[packedAt(i, j)], moved);
        }
    return true;
}

double MomentState::mean(int i, double missing) const {
    if (count_ <= 0) return missing;
    if (withMass_) {
        const double m = exact_sums::roundedQuotient(sum_[static_cast<std::size_t>(i - 1)], mass_,
                                                     unit(i - 1));
        return std::isfinite(m) ? m : missing;
    }
    const double m = exact_sums::roundedRatio(sum_[static_cast<std::size_t>(i - 1)],
                                              static_cast<std::uint64_t>(count_), unit(i - 1));
    return std::isfinite(m) ? m : missing;
}

double MomentState::centredProduct(int i, int j, std::int64_t divisor, double missing) const {
    if (count_ <= 0 || divisor <= 0) return missing;
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    if (withMass_) {
        // (W P - S_a S_b) / (W divisor), in 2^(2 mu + unit(a) + unit(b) - mu).
        const Sum denominator = exact_sums::product(mass_, exact_sums::fromInteger(divisor));
        const double value = exact_sums::roundedQuotient(weightedNumerator(a, b), denominator,
                                                         massUnit() + unit(a) + unit(b));
        return std::isfinite(value) ? value : missing;
    }
    const Sum numerator = exact_sums::centredNumerator(product_[packedAt(a, b)],
                                                       sum_[static_cast<std::size_t>(a)],
                                                       sum_[static_cast<std::size_t>(b)], count_);
    const double value = exact_sums::roundedRatio(
        numerator, static_cast<std::uint64_t>(count_) * static_cast<std::uint64_t>(divisor),
        unit(a) + unit(b));
    return std::isfinite(value) ? value : missing;
}

double MomentState::scaledCentredProduct(int i, int j, int scaleI, int scaleJ) const {
    if (count_ <= 0) return 0.0;
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    if (withMass_)
        return exact_sums::roundedRatio(weightedNumerator(a, b), 1,
                                        2 * massUnit() + unit(a) + unit(b) - scaleI - scaleJ) /
               exact_sums::roundedRatio(mass_, 1, massUnit());
    const Sum numerator = exact_sums::centredNumerator(product_[packedAt(a, b)],
                                                       sum_[static_cast<std::size_t>(a)],
                                                       sum_[static_cast<std::size_t>(b)], count_);
    return exact_sums::roundedRatio(numerator, static_cast<std::uint64_t>(count_),
                                    unit(a) + unit(b) - scaleI - scaleJ);
}

double MomentState::scaledMean(int i, int scale) const {
    if (count_ <= 0) return 0.0;
    if (withMass_)
        return exact_sums::roundedRatio(sum_[static_cast<std::size_t>(i - 1)], 1,
                                        massUnit() + unit(i - 1) - scale) /
               exact_sums::roundedRatio(mass_, 1, massUnit());
    return exact_sums::roundedRatio(sum_[static_cast<std::size_t>(i - 1)],
                                    static_cast<std::uint64_t>(count_), unit(i - 1) - scale);
}

// r from the exact numerators A = n Sxy - Sx Sy, B = n Sxx - Sx^2, C = n Syy - Sy^2
// (exact_chunk::correlationOf).
double MomentState::correlation(int i, int j, double missing) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    if (count_ <= 1) return missing;
    // Weighted: the same with W in place of n (A = W P_ab - S_a S_b, ...), r being scale-free.
    const auto numerator = [&](int x, int y) {
        if (withMass_) return weightedNumerator(x, y);
        return exact_sums::centredNumerator(product_[packedAt(x, y)],
                                            sum_[static_cast<std::size_t>(x)],
                                            sum_[static_cast<std::size_t>(y)], count_);
    };
    const Sum bb = numerator(a, a);
    if (exact_sums::isZero(bb) || exact_sums::isNegative(bb)) return missing;
    if (a == b) return 1.0;
    const Sum cc = numerator(b, b);
    const Sum aa = numerator(a, b);
    return correlationOf(aa, bb, cc, missing);
}

// The variance is rounded on the scale 2^(-2s) of the values' magnitude 2^s and its root
// scaled back by 2^s (both exact), so a deviation exists whenever it fits a double, also when
// the variance does not.
double MomentState::standardDeviation(int j, double missing) const {
    if (count_ <= 1) return missing;
    const int a = j - 1;
    const auto sa = static_cast<std::size_t>(a);
    const int s = highestBit(j);
    if (withMass_) {
        // (W P_aa - S_a^2) / (W (N - 1)), on the scale 2^-2s.
        const Sum denominator = exact_sums::product(mass_, exact_sums::fromInteger(count_ - 1));
        const double variance = exact_sums::roundedQuotient(weightedNumerator(a, a), denominator,
                                                            massUnit() + 2 * unit(a) - 2 * s);
        if (!(variance >= 0.0) || !std::isfinite(variance)) return missing;
        const double sd = std::ldexp(std::sqrt(variance), s);
        return std::isfinite(sd) ? sd : missing;
    }
    const Sum numerator = exact_sums::centredNumerator(product_[packedAt(a, a)], sum_[sa], sum_[sa],
                                                       count_);
    const double variance = exact_sums::roundedRatio(
        numerator, static_cast<std::uint64_t>(count_) * static_cast<std::uint64_t>(count_ - 1),
        2 * unit(a) - 2 * s);
    if (!(variance >= 0.0) || !std::isfinite(variance)) return missing;
    const double sd = std::ldexp(std::sqrt(variance), s);
    return std::isfinite(sd) ? sd : missing;
}

std::vector<unsigned char> MomentState::serialise() const {
    std::vector<unsigned char> out;
    try {
        out.reserve(kHeadBytes + range_.size() * (kRangeBytes + kSumBytes) +
                    product_.size() * kSumBytes);
        putHead(out, withMass_ ? kMagicWeighted : kMagic,
                StateHead{static_cast<std::uint32_t>(nvar_), exact_, count_});
        if (withMass_) {
            putRange(out, massRange_);
            putSum(out, mass_);
        }
        for (int v = 0; v < nvar_; ++v) {
            putRange(out, range_[static_cast<std::size_t>(v)]);
            putSum(out, sum_[static_cast<std::size_t>(v)]);
        }
        for (const Sum& s : product_) putSum(out, s);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool MomentState::deserialise(const unsigned char* bytes, std::size_t size) {
    const unsigned char* p = bytes;
    StateHead head;
    bool weighted = false;
    if (!getPlainOrWeightedHead(p, size, kMagic, kMagicWeighted, kMaxSerialVariables, head,
                                weighted))
        return false;
    const std::size_t n = head.variables;
    const std::size_t massBytes = weighted ? kRangeBytes + kSumBytes : 0;
    if (size !=
        kHeadBytes + massBytes + n * (kRangeBytes + kSumBytes) + n * (n + 1) / 2 * kSumBytes)
        return false;
    MomentState read;
    if (!read.reset(static_cast<int>(n), weighted)) return false;
    read.exact_ = head.exact;
    read.count_ = head.cases;
    if (weighted) {
        if (!getRange(p, read.exact_, read.massRange_)) return false;
        getSum(p, read.mass_);
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (!getRange(p, read.exact_, read.range_[v])) return false;
        getSum(p, read.sum_[v]);
    }
    for (Sum& s : read.product_) getSum(p, s);
    std::swap(*this, read);
    return true;
}
