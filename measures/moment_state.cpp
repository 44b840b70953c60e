// Exact listwise moment sums. A double is m 2^e with m an integer of at most 53 bits. Within a
// chunk of at most kChunkCases cases, each variable's values are integers q = x 2^-L in the
// unit 2^L of the chunk's lowest set bit; when they span at most 58 bits, |q| < 2^58 and a sum
// of at most 256 products q_i q_j stays below 2^124: one 128-bit multiply-add per pair and case,
// with no rounding and no carry test. Values spanning up to 116 bits are split q = h 2^58 + l
// (four such sums), wider ones go term by term into the wide sums. Each chunk's sums are then
// added once into the state's wide sums, shifted to the state's units. Because every sum is
// exact, the state depends only on the multiset of cases, never on chunks, blocks or order.
#include "measures/moment_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using exact_sums::Range;
using exact_sums::Sum;

constexpr int kChunkCases = 256;
constexpr int kNarrowBits = 63;
constexpr int kCarryFreeBits = 58;
constexpr int kLowBits = 62;  // the low part of a split value
constexpr int kSplitBits = 2 * kLowBits;
constexpr std::int64_t kMaxCases = std::int64_t{1} << 31;
constexpr std::int64_t kLowMask = (std::int64_t{1} << kLowBits) - 1;

std::size_t packedAt(int i, int j) {  // 0-based, j <= i
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2 +
           static_cast<std::size_t>(j);
}

// x = mantissa 2^exponent; false when x is not finite.
inline bool decompose(double x, std::int64_t& mantissa, int& exponent) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    const int field = static_cast<int>((bits >> 52) & 0x7FF);
    if (field == 0x7FF) return false;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = field == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    exponent = field == 0 ? -1074 : field - 1075;
    mantissa = (bits >> 63) != 0 ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    return true;
}

// The binary range of n values: every nonzero value is an integer multiple of 2^lowest, the
// last place of the mantissa of the smallest nonzero magnitude (exponents are monotone in the
// magnitude), and below 2^highest. A deterministic function of the values whatever their
// order; two reductions over doubles, so that it runs in vector registers.
Range rangeOfColumn(const double* x, int n) {
    // The bit patterns of magnitudes order as the magnitudes do; every pattern from that of
    // infinity up is not finite. Four running extremes apiece keep the loop's chains short.
    constexpr std::uint64_t kMagnitude = ~std::uint64_t{0} >> 1;
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t low[4] = {kNone, kNone, kNone, kNone};
    std::uint64_t high[4] = {0, 0, 0, 0};
    int k = 0;
    const auto take = [&](int lane, double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bits &= kMagnitude;
        low[lane] = std::min(low[lane], bits == 0 ? kNone : bits);
        high[lane] = std::max(high[lane], bits);
    };
    for (; k + 4 <= n; k += 4) {
        take(0, x[k]);
        take(1, x[k + 1]);
        take(2, x[k + 2]);
        take(3, x[k + 3]);
    }
    for (; k < n; ++k) take(0, x[k]);
    const std::uint64_t smallestBits = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    const std::uint64_t largestBits =
        std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
    constexpr std::uint64_t kInfinity = std::uint64_t{0x7FF} << 52;
    Range r;
    r.finite = largestBits < kInfinity;
    if (r.finite && largestBits != 0) {
        double smallest = 0.0;
        double largest = 0.0;
        std::memcpy(&smallest, &smallestBits, sizeof smallest);
        std::memcpy(&largest, &largestBits, sizeof largest);
        r.any = true;
        r.lowest = std::ilogb(smallest) - 52;
        r.highest = std::ilogb(largest) + 1;
    }
    return r;
}

// The values as integers in the unit 2^unit (every value an integer multiple of it below 2^63):
// scaling by a power of two and the conversion of an integer-valued double are exact.
void toUnit(const double* x, int n, int unit, std::int64_t* q) {
    const double scale = std::ldexp(1.0, -unit);
    for (int k = 0; k < n; ++k) q[k] = static_cast<std::int64_t>(x[k] * scale);
}

// A sum over at most 256 cases of products of integers below 2^63: 192 bits, two's complement.
struct Sum192 {
    unsigned __int128 low = 0;
    std::int64_t high = 0;
    void add(__int128 p) {
        const unsigned __int128 before = low;
        low += static_cast<unsigned __int128>(p);
        high += static_cast<std::int64_t>(low < before) - static_cast<std::int64_t>(p < 0);
    }
};

// The same for integers below 2^58 in magnitude: the sum stays below 2^124, and 128 bits hold it
// without a carry.
__int128 narrowDot(const std::int64_t* a, const std::int64_t* b, int n) {
    __int128 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += static_cast<__int128>(a[k]) * b[k];
        s1 += static_cast<__int128>(a[k + 1]) * b[k + 1];
        s2 += static_cast<__int128>(a[k + 2]) * b[k + 2];
        s3 += static_cast<__int128>(a[k + 3]) * b[k + 3];
    }
    for (; k < n; ++k) s0 += static_cast<__int128>(a[k]) * b[k];
    return (s0 + s1) + (s2 + s3);
}

Sum192 dot(const std::int64_t* a, const std::int64_t* b, int n) {
    Sum192 s0, s1;
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        s0.add(static_cast<__int128>(a[k]) * b[k]);
        s1.add(static_cast<__int128>(a[k + 1]) * b[k + 1]);
    }
    if (k < n) s0.add(static_cast<__int128>(a[k]) * b[k]);
    // s0 + s1, the high words carrying the low words' carry.
    const unsigned __int128 before = s0.low;
    s0.low += s1.low;
    s0.high += s1.high + static_cast<std::int64_t>(s0.low < before);
    return s0;
}

// sum += value 2^shift.
void addSum192(Sum& sum, const Sum192& value, int shift) {
    Sum t{};
    t.limb[0] = static_cast<std::uint64_t>(value.low);
    t.limb[1] = static_cast<std::uint64_t>(value.low >> 64);
    t.limb[2] = static_cast<std::uint64_t>(value.high);
    const std::uint64_t extension = value.high < 0 ? ~std::uint64_t{0} : 0;
    for (int k = 3; k < exact_sums::kSumLimbs; ++k) t.limb[k] = extension;
    exact_sums::shiftUp(t, shift);
    exact_sums::addSum(sum, t);
}

Range mergedRange(const Range& a, const Range& b) {
    Range r;
    r.finite = a.finite && b.finite;
    r.any = a.any || b.any;
    if (a.any && b.any) {
        r.lowest = std::min(a.lowest, b.lowest);
        r.highest = std::max(a.highest, b.highest);
    } else if (a.any || b.any) {
        r.lowest = a.any ? a.lowest : b.lowest;
        r.highest = a.any ? a.highest : b.highest;
    }
    return r;
}

inline int unitOfRange(const Range& r) { return r.any ? r.lowest : 0; }

inline __int128 total(const std::int64_t* a, int n) {
    __int128 s = 0;
    for (int k = 0; k < n; ++k) s += a[k];
    return s;
}

// Magnitude products and comparisons of the finish, in twice the limbs of a sum.
constexpr int kWideLimbs = 2 * exact_sums::kSumLimbs;
using Wide = unsigned __int128;

Sum magnitude(const Sum& s) {
    if (!exact_sums::isNegative(s)) return s;
    Sum m = s;
    std::uint64_t carry = 1;
    for (auto& limb : m.limb) {
        const Wide t = static_cast<Wide>(~limb) + carry;
        limb = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
    return m;
}

void wideProduct(const Sum& a, const Sum& b, std::uint64_t* out) {
    std::fill(out, out + kWideLimbs, 0);
    for (int i = 0; i < exact_sums::kSumLimbs; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < exact_sums::kSumLimbs; ++j) {
            const Wide t = static_cast<Wide>(a.limb[i]) * b.limb[j] + out[i + j] + carry;
            out[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        out[i + exact_sums::kSumLimbs] = carry;
    }
}

// |a|^2 == b c, for b, c >= 0.
bool squareEqualsProduct(const Sum& a, const Sum& b, const Sum& c) {
    std::uint64_t left[kWideLimbs];
    std::uint64_t right[kWideLimbs];
    const Sum m = magnitude(a);
    wideProduct(m, m, left);
    wideProduct(b, c, right);
    return std::equal(left, left + kWideLimbs, right);
}

void putBytes(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

std::uint64_t getBytes(const unsigned char*& p, int bytes) {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    p += bytes;
    return value;
}

constexpr std::uint32_t kMagic = 0x4D56524Fu;  // "ORVM" read little-endian
constexpr std::uint32_t kVersion = 1;
constexpr int kMaxSerialVariables = 1 << 16;

}  // namespace

bool MomentState::reset(int nvar) {
    nvar_ = 0;
    exact_ = true;
    count_ = 0;
    try {
        const std::size_t n = static_cast<std::size_t>(std::max(nvar, 0));
        range_.assign(n, Range{});
        sum_.assign(n, Sum{});
        product_.assign(n * (n + 1) / 2, Sum{});
        chunk_.resize(3 * n * kChunkCases);
        scratchRange_.assign(n, Range{});
        scratchMerged_.assign(n, Range{});
        scratchAll_.assign(n, Range{});
        kind_.assign(n, 0);
        shift_.assign(n, 0);
    } catch (...) {
        return false;
    }
    nvar_ = nvar;
    return true;
}

int MomentState::unit(int v) const { return unitOfRange(range_[static_cast<std::size_t>(v)]); }

bool MomentState::hasValue(int i) const { return range_[static_cast<std::size_t>(i - 1)].any; }

int MomentState::highestBit(int i) const {
    const Range& r = range_[static_cast<std::size_t>(i - 1)];
    return r.any ? r.highest : 0;
}

bool MomentState::mergedRangesFit(const Range* a, std::int64_t moreCases,
                                  std::vector<Range>& out) const {
    if (!exact_ || count_ + moreCases > kMaxCases) return false;
    for (int v = 0; v < nvar_; ++v) {
        const Range r = mergedRange(range_[static_cast<std::size_t>(v)], a[v]);
        int u = 0;
        if (!exact_sums::unitOf(r, u)) return false;
        out[static_cast<std::size_t>(v)] = r;
    }
    return true;
}

void MomentState::refine(const std::vector<Range>& ranges) {
    std::vector<int>& shift = shift_;
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        // Sums of a variable with no nonzero value yet are 0 in any unit.
        shift[sv] = range_[sv].any ? unit(v) - unitOfRange(ranges[sv]) : 0;
        exact_sums::shiftUp(sum_[sv], shift[sv]);
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j)
            exact_sums::shiftUp(product_[packedAt(i, j)],
                                shift[static_cast<std::size_t>(i)] + shift[static_cast<std::size_t>(j)]);
    range_ = ranges;
}

bool MomentState::addChunk(const double* columns, std::size_t stride, int rows) {
    const std::size_t n = static_cast<std::size_t>(nvar_);
    std::int64_t* narrow = chunk_.data();
    std::int64_t* high = narrow + n * kChunkCases;
    std::int64_t* low = high + n * kChunkCases;
    // One look at each value: its mantissa and exponent, kept for the conversion, and the
    // chunk's binary range of each variable.
    std::vector<Range>& chunkRange = scratchRange_;
    for (int v = 0; v < nvar_; ++v)
        chunkRange[static_cast<std::size_t>(v)] = rangeOfColumn(columns + v * stride, rows);
    if (!mergedRangesFit(chunkRange.data(), rows, scratchMerged_)) return false;
    refine(scratchMerged_);
    count_ += rows;
    // Per variable: 0 nothing to add (all zero), 1 narrow (q), 2 split (h, l), 3 term by term.
    std::vector<unsigned char>& kind = kind_;
    for (int v = 0; v < nvar_; ++v) {
        const Range& r = chunkRange[static_cast<std::size_t>(v)];
        unsigned char& k = kind[static_cast<std::size_t>(v)];
        k = 0;
        if (!r.any) continue;
        const int span = r.highest - r.lowest;
        k = span <= kNarrowBits ? 1 : span <= kSplitBits ? 2 : 3;
        if (k == 3) continue;
        std::int64_t* q = narrow + static_cast<std::size_t>(v) * kChunkCases;
        const double* x = columns + v * stride;
        if (k == 1) {
            toUnit(x, rows, r.lowest, q);
            continue;
        }
        std::int64_t* h = high + static_cast<std::size_t>(v) * kChunkCases;
        std::int64_t* l = low + static_cast<std::size_t>(v) * kChunkCases;
        for (int c = 0; c < rows; ++c) {
            std::int64_t m = 0;
            int e = 0;
            decompose(x[c], m, e);
            // A mantissa's trailing zeros may put its exponent below the unit.
            const int up = e - r.lowest;
            const __int128 value =
                up >= 0 ? static_cast<__int128>(m) << up : static_cast<__int128>(m >> -up);
            h[c] = static_cast<std::int64_t>(value >> kLowBits);
            l[c] = static_cast<std::int64_t>(value & kLowMask);
        }
    }
    // A narrow variable paired with a split one takes part split too.
    if (std::find(kind.begin(), kind.end(), 2) != kind.end())
        for (int v = 0; v < nvar_; ++v) {
            if (kind[static_cast<std::size_t>(v)] != 1) continue;
            const std::size_t at = static_cast<std::size_t>(v) * kChunkCases;
            for (int c = 0; c < rows; ++c) {
                high[at + c] = narrow[at + c] >> kLowBits;
                low[at + c] = narrow[at + c] & kLowMask;
            }
        }
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        if (kind[sv] == 0) continue;
        const int shift = chunkRange[sv].lowest - unit(v);
        if (kind[sv] == 1) {
            exact_sums::addInteger(sum_[sv], total(narrow + sv * kChunkCases, rows), shift);
        } else if (kind[sv] == 2) {
            exact_sums::addInteger(sum_[sv], total(high + sv * kChunkCases, rows), shift + kLowBits);
            exact_sums::addInteger(sum_[sv], total(low + sv * kChunkCases, rows), shift);
        } else {
            for (int c = 0; c < rows; ++c)
                exact_sums::addValue(sum_[sv], columns[v * stride + c], unit(v), 1);
        }
    }
    for (int i = 0; i < nvar_; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (kind[si] == 0) continue;
        for (int j = 0; j <= i; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            if (kind[sj] == 0) continue;
            Sum& target = product_[packedAt(i, j)];
            const int shift = chunkRange[si].lowest + chunkRange[sj].lowest - unit(i) - unit(j);
            if (kind[si] == 1 && kind[sj] == 1) {
                const std::int64_t* a = narrow + si * kChunkCases;
                const std::int64_t* b = narrow + sj * kChunkCases;
                if (chunkRange[si].highest - chunkRange[si].lowest <= kCarryFreeBits &&
                    chunkRange[sj].highest - chunkRange[sj].lowest <= kCarryFreeBits)
                    exact_sums::addInteger(target, narrowDot(a, b, rows), shift);
                else
                    addSum192(target, dot(a, b, rows), shift);
            } else if (kind[si] == 3 || kind[sj] == 3) {
                for (int c = 0; c < rows; ++c)
                    exact_sums::addProductIn(target, columns[i * stride + c], columns[j * stride + c],
                                             unit(i) + unit(j), 1);
            } else {
                const std::int64_t* hi = high + si * kChunkCases;
                const std::int64_t* li = low + si * kChunkCases;
                const std::int64_t* hj = high + sj * kChunkCases;
                const std::int64_t* lj = low + sj * kChunkCases;
                addSum192(target, dot(hi, hj, rows), shift + kSplitBits);
                addSum192(target, dot(hi, lj, rows), shift + kLowBits);
                addSum192(target, dot(li, hj, rows), shift + kLowBits);
                addSum192(target, dot(li, lj, rows), shift);
            }
        }
    }
    return true;
}

bool MomentState::addCases(const double* columns, std::size_t stride, int rows) {
    // The ranges of all the cases first, so that a refusal leaves the state as it was.
    if (rows <= kChunkCases) return addChunk(columns, stride, rows);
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
    if (!mergedRangesFit(all.data(), rows, scratchMerged_)) return false;
    for (int first = 0; first < rows; first += kChunkCases)
        addChunk(columns + first, stride, std::min(kChunkCases, rows - first));
    return true;
}

bool MomentState::addCase(const double* x) { return addChunk(x, 1, 1); }

bool MomentState::merge(const MomentState& other) {
    if (other.nvar_ != nvar_ || !other.exact_) return false;
    if (!mergedRangesFit(other.range_.data(), other.count_, scratchMerged_)) return false;
    refine(scratchMerged_);
    count_ += other.count_;
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        if (!other.range_[sv].any) continue;
        Sum moved = other.sum_[sv];
        exact_sums::shiftUp(moved, other.unit(v) - unit(v));
        exact_sums::addSum(sum_[sv], moved);
    }
    for (int i = 0; i < nvar_; ++i)
        for (int j = 0; j <= i; ++j) {
            if (!other.range_[static_cast<std::size_t>(i)].any ||
                !other.range_[static_cast<std::size_t>(j)].any)
                continue;
            Sum moved = other.product_[packedAt(i, j)];
            exact_sums::shiftUp(moved, other.unit(i) + other.unit(j) - unit(i) - unit(j));
            exact_sums::addSum(product_[packedAt(i, j)], moved);
        }
    return true;
}

double MomentState::mean(int i, double missing) const {
    if (count_ <= 0) return missing;
    const double m = exact_sums::roundedRatio(sum_[static_cast<std::size_t>(i - 1)],
                                              static_cast<std::uint64_t>(count_), unit(i - 1));
    return std::isfinite(m) ? m : missing;
}

double MomentState::centredProduct(int i, int j, std::int64_t divisor, double missing) const {
    if (count_ <= 0 || divisor <= 0) return missing;
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum numerator = exact_sums::centredNumerator(
        product_[packedAt(a, b)], sum_[static_cast<std::size_t>(a)], sum_[static_cast<std::size_t>(b)], count_);
    const double value = exact_sums::roundedRatio(
        numerator, static_cast<std::uint64_t>(count_) * static_cast<std::uint64_t>(divisor),
        unit(a) + unit(b));
    return std::isfinite(value) ? value : missing;
}

double MomentState::scaledCentredProduct(int i, int j, int scaleI, int scaleJ) const {
    if (count_ <= 0) return 0.0;
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const Sum numerator = exact_sums::centredNumerator(
        product_[packedAt(a, b)], sum_[static_cast<std::size_t>(a)], sum_[static_cast<std::size_t>(b)], count_);
    return exact_sums::roundedRatio(numerator, static_cast<std::uint64_t>(count_),
                                    unit(a) + unit(b) - scaleI - scaleJ);
}

double MomentState::scaledMean(int i, int scale) const {
    if (count_ <= 0) return 0.0;
    return exact_sums::roundedRatio(sum_[static_cast<std::size_t>(i - 1)],
                                    static_cast<std::uint64_t>(count_), unit(i - 1) - scale);
}

// r = A / sqrt(B C) with A = n Sxy - Sx Sy, B = n Sxx - Sx^2, C = n Syy - Sy^2, exact integers
// whose units cancel in the quotient. a, b, c are A, B, C rounded once (1/2 ulp each); b c is
// formed on mantissas in [1/4, 1) with the exponents apart (1/2 ulp, no overflow), its root
// (1/2 ulp, and half of the 3/2 ulp before), the quotient (1/2 ulp): at most 2.25 ulp in all.
// By Cauchy-Schwarz |A| <= sqrt(B C), so clamping to [-1, 1] only comes nearer; A^2 = B C,
// tested exactly, gives +-1 exactly.
double MomentState::correlation(int i, int j, double missing) const {
    const int a = std::max(i, j) - 1;
    const int b = std::min(i, j) - 1;
    const auto sa = static_cast<std::size_t>(a);
    const auto sb = static_cast<std::size_t>(b);
    if (count_ <= 1) return missing;
    const Sum bb = exact_sums::centredNumerator(product_[packedAt(a, a)], sum_[sa], sum_[sa], count_);
    if (exact_sums::isZero(bb) || exact_sums::isNegative(bb)) return missing;
    if (a == b) return 1.0;
    const Sum cc = exact_sums::centredNumerator(product_[packedAt(b, b)], sum_[sb], sum_[sb], count_);
    if (exact_sums::isZero(cc) || exact_sums::isNegative(cc)) return missing;
    const Sum aa = exact_sums::centredNumerator(product_[packedAt(a, b)], sum_[sa], sum_[sb], count_);
    if (exact_sums::isZero(aa)) return 0.0;
    if (squareEqualsProduct(aa, bb, cc)) return exact_sums::isNegative(aa) ? -1.0 : 1.0;
    const double numerator = exact_sums::roundedRatio(aa, 1, 0);
    int eb = 0;
    int ec = 0;
    double mb = std::frexp(exact_sums::roundedRatio(bb, 1, 0), &eb);
    const double mc = std::frexp(exact_sums::roundedRatio(cc, 1, 0), &ec);
    if ((eb + ec) % 2 != 0) {
        mb *= 2.0;
        --eb;
    }
    const double root = std::ldexp(std::sqrt(mb * mc), (eb + ec) / 2);
    const double r = numerator / root;
    return std::clamp(r, -1.0, 1.0);
}

// The variance is rounded on the scale 2^(-2s) of the values' magnitude 2^s and its root
// scaled back by 2^s (both exact), so a deviation exists whenever it fits a double, also when
// the variance does not.
double MomentState::standardDeviation(int j, double missing) const {
    if (count_ <= 1) return missing;
    const int a = j - 1;
    const auto sa = static_cast<std::size_t>(a);
    const int s = highestBit(j);
    const Sum numerator =
        exact_sums::centredNumerator(product_[packedAt(a, a)], sum_[sa], sum_[sa], count_);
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
        out.reserve(24 + range_.size() * (10 + 8 * exact_sums::kSumLimbs) +
                    product_.size() * 8 * exact_sums::kSumLimbs);
        putBytes(out, kMagic, 4);
        putBytes(out, kVersion, 4);
        putBytes(out, static_cast<std::uint32_t>(nvar_), 4);
        putBytes(out, exact_ ? 1 : 0, 1);
        putBytes(out, static_cast<std::uint64_t>(count_), 8);
        for (int v = 0; v < nvar_; ++v) {
            const Range& r = range_[static_cast<std::size_t>(v)];
            putBytes(out, (r.finite ? 1u : 0u) | (r.any ? 2u : 0u), 1);
            putBytes(out, static_cast<std::uint32_t>(r.lowest), 4);
            putBytes(out, static_cast<std::uint32_t>(r.highest), 4);
            for (const std::uint64_t limb : sum_[static_cast<std::size_t>(v)].limb) putBytes(out, limb, 8);
        }
        for (const Sum& s : product_)
            for (const std::uint64_t limb : s.limb) putBytes(out, limb, 8);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool MomentState::deserialise(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kHead = 21;
    constexpr std::size_t kLimbBytes = 8 * exact_sums::kSumLimbs;
    if (bytes == nullptr || size < kHead) return false;
    const unsigned char* p = bytes;
    if (getBytes(p, 4) != kMagic || getBytes(p, 4) != kVersion) return false;
    const auto nvar = static_cast<std::uint32_t>(getBytes(p, 4));
    const std::uint64_t exactFlag = getBytes(p, 1);
    const auto count = static_cast<std::int64_t>(getBytes(p, 8));
    if (nvar == 0 || nvar > kMaxSerialVariables || exactFlag > 1 || count < 0 || count > kMaxCases)
        return false;
    const std::size_t n = nvar;
    if (size != kHead + n * (9 + kLimbBytes) + n * (n + 1) / 2 * kLimbBytes) return false;
    MomentState read;
    if (!read.reset(static_cast<int>(nvar))) return false;
    read.exact_ = exactFlag == 1;
    read.count_ = count;
    for (std::size_t v = 0; v < n; ++v) {
        Range& r = read.range_[v];
        const std::uint64_t flags = getBytes(p, 1);
        if (flags > 3) return false;
        r.finite = (flags & 1u) != 0;
        r.any = (flags & 2u) != 0;
        r.lowest = static_cast<std::int32_t>(getBytes(p, 4));
        r.highest = static_cast<std::int32_t>(getBytes(p, 4));
        int u = 0;
        if (read.exact_ && !exact_sums::unitOf(r, u)) return false;
        for (std::uint64_t& limb : read.sum_[v].limb) limb = getBytes(p, 8);
    }
    for (Sum& s : read.product_)
        for (std::uint64_t& limb : s.limb) limb = getBytes(p, 8);
    std::swap(*this, read);
    return true;
}
