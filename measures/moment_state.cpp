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

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using exact_sums::Range;
using exact_sums::Sum;

constexpr int kChunkCases = 256;
constexpr int kNarrowBits = 63;
constexpr std::int64_t kMaxCases = std::int64_t{1} << 31;

std::size_t packedAt(int i, int j) {  // 0-based, j <= i
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2 +
           static_cast<std::size_t>(j);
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

// The values as integers in the unit 2^unit (those below 2^63 that are integer multiples of it:
// scaling by a power of two and the conversion of an integer-valued double are exact); a
// nonzero value whose last place lies below the unit is marked small and taken as 0. True when
// one is.
bool toUnit(const double* x, int n, int unit, std::int64_t* q, unsigned char* small) {
    const double scale = std::ldexp(1.0, -unit);
    const double smallest = std::ldexp(1.0, unit + 52);  // the least magnitude of last place 2^unit
    int some = 0;
    for (int k = 0; k < n; ++k) {
        const double a = std::fabs(x[k]);
        const int isSmall = static_cast<int>(a < smallest && a != 0.0);
        small[k] = static_cast<unsigned char>(isSmall);
        some |= isSmall;
        q[k] = isSmall != 0 ? 0 : static_cast<std::int64_t>(x[k] * scale);
    }
    return some != 0;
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

// The same for integers below 2^bitsA and 2^bitsB in magnitude (bitsA + bitsB <= 126): runs of
// cases short enough that their sum stays below 2^126 are summed in 128 bits, without a carry
// test, and each run's sum is then added to the 192-bit total.
Sum192 dot(const std::int64_t* a, const std::int64_t* b, int n, int bitsA, int bitsB) {
    const int room = 126 - bitsA - bitsB;
    const int run = room >= 8 ? 256 : 1 << std::max(room, 0);
    Sum192 total;
    for (int first = 0; first < n; first += run) {
        const int last = std::min(n, first + run);
        __int128 s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int k = first;
        for (; k + 4 <= last; k += 4) {
            s0 += static_cast<__int128>(a[k]) * b[k];
            s1 += static_cast<__int128>(a[k + 1]) * b[k + 1];
            s2 += static_cast<__int128>(a[k + 2]) * b[k + 2];
            s3 += static_cast<__int128>(a[k + 3]) * b[k + 3];
        }
        for (; k < last; ++k) s0 += static_cast<__int128>(a[k]) * b[k];
        total.add((s0 + s1) + (s2 + s3));
    }
    return total;
}

// The sums of a b and of a c at once (b and c below 2^bitsB), as dot does.
void dot2(const std::int64_t* a, const std::int64_t* b, const std::int64_t* c, int n, int bitsA,
          int bitsB, Sum192& ab, Sum192& ac) {
    const int room = 126 - bitsA - bitsB;
    const int run = room >= 8 ? 256 : 1 << std::max(room, 0);
    for (int first = 0; first < n; first += run) {
        const int last = std::min(n, first + run);
        __int128 b0 = 0, b1 = 0, c0 = 0, c1 = 0;
        int k = first;
        for (; k + 2 <= last; k += 2) {
            const std::int64_t a0 = a[k], a1 = a[k + 1];
            b0 += static_cast<__int128>(a0) * b[k];
            c0 += static_cast<__int128>(a0) * c[k];
            b1 += static_cast<__int128>(a1) * b[k + 1];
            c1 += static_cast<__int128>(a1) * c[k + 1];
        }
        if (k < last) {
            b0 += static_cast<__int128>(a[k]) * b[k];
            c0 += static_cast<__int128>(a[k]) * c[k];
        }
        ab.add(b0 + b1);
        ac.add(c0 + c1);
    }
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
        chunk_.resize(n * kChunkCases);
        small_.resize(n * kChunkCases);
        rowHasSmall_.resize(kChunkCases);
        chunkUnit_.resize(n);
        bits_.resize(n);
        scratchRange_.assign(n, Range{});
        scratchMerged_.assign(n, Range{});
        scratchAll_.assign(n, Range{});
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
    std::vector<Range>& chunkRange = scratchRange_;
    for (int v = 0; v < nvar_; ++v)
        chunkRange[static_cast<std::size_t>(v)] = rangeOfColumn(columns + v * stride, rows);
    if (!mergedRangesFit(chunkRange.data(), rows, scratchMerged_)) return false;
    refine(scratchMerged_);
    count_ += rows;
    // Each variable's values as integers q in the chunk's unit 2^L, L the coarser of the last
    // place of the smallest value and 2^63 below the top, so that |q| < 2^63. A value whose last
    // place lies below L (a small one beside large ones) is 0 there and added term by term.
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
        chunkUnit_[sv] = std::max(r.lowest, r.highest - kNarrowBits);
        bits_[sv] = r.highest - chunkUnit_[sv];
        const bool some = toUnit(columns + v * stride, rows, chunkUnit_[sv], q + sv * kChunkCases,
                                 small + sv * kChunkCases);
        if (!some) continue;
        anySmall = true;
        for (int c = 0; c < rows; ++c) rowHasSmall_[static_cast<std::size_t>(c)] |= small[sv * kChunkCases + c];
    }
    for (int v = 0; v < nvar_; ++v) {
        const auto sv = static_cast<std::size_t>(v);
        if (bits_[sv] < 0) continue;
        exact_sums::addInteger(sum_[sv], total(q + sv * kChunkCases, rows), chunkUnit_[sv] - unit(v));
    }
    for (int i = 0; i < nvar_; ++i) {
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
                    addSum192(product_[packedAt(i, t)], dot(a, q + st * kChunkCases, rows, bits_[si], bits_[st]),
                              chunkUnit_[si] + chunkUnit_[st] - unit(i) - unit(t));
                }
                continue;
            }
            Sum192 first, second;
            dot2(a, q + sj * kChunkCases, q + (sj + 1) * kChunkCases, rows, bits_[si],
                 std::max(bits_[sj], bits_[sj + 1]), first, second);
            addSum192(product_[packedAt(i, j)], first, chunkUnit_[si] + chunkUnit_[sj] - unit(i) - unit(j));
            addSum192(product_[packedAt(i, j + 1)], second,
                      chunkUnit_[si] + chunkUnit_[sj + 1] - unit(i) - unit(j + 1));
        }
        for (; j <= i; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            if (bits_[sj] < 0) continue;
            addSum192(product_[packedAt(i, j)], dot(a, q + sj * kChunkCases, rows, bits_[si], bits_[sj]),
                      chunkUnit_[si] + chunkUnit_[sj] - unit(i) - unit(j));
        }
    }
    if (anySmall) addSmallTerms(columns, stride, rows);
    return true;
}

// The terms the integer sums left out: the small values of each variable, and each product of
// a case in which one of its two values is small.
void MomentState::addSmallTerms(const double* columns, std::size_t stride, int rows) {
    const unsigned char* small = small_.data();
    for (int c = 0; c < rows; ++c) {
        if (rowHasSmall_[static_cast<std::size_t>(c)] == 0) continue;
        for (int i = 0; i < nvar_; ++i) {
            const auto si = static_cast<std::size_t>(i);
            const double xi = columns[i * stride + c];
            const bool smallI = bits_[si] >= 0 && small[si * kChunkCases + c] != 0;
            if (smallI) exact_sums::addValue(sum_[si], xi, unit(i), 1);
            for (int j = 0; j <= i; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                const bool smallJ = bits_[sj] >= 0 && small[sj * kChunkCases + c] != 0;
                if (smallI || smallJ)
                    exact_sums::addProductIn(product_[packedAt(i, j)], xi, columns[j * stride + c],
                                             unit(i) + unit(j), 1);
            }
        }
    }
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
