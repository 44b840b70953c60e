// The shared pieces of the exact moment states; see measures/exact_chunk.h and the head of
// measures/moment_state.cpp.
#include "measures/exact_chunk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace exact_chunk {
namespace {

using exact_sums::Range;
using exact_sums::Sum;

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

}  // namespace

bool frequenciesOf(const double* frequency, int n, std::int64_t* times, std::int64_t& total,
                   int& bits) {
    constexpr double kMaxFrequency = 0x1p20;
    total = 0;
    std::int64_t largest = 1;
    for (int k = 0; k < n; ++k) {
        const double f = frequency[k];
        if (!(f >= 1.0 && f <= kMaxFrequency) || f != std::floor(f)) return false;
        times[k] = static_cast<std::int64_t>(f);
        total += times[k];
        largest = std::max(largest, times[k]);
    }
    bits = 64 - __builtin_clzll(static_cast<std::uint64_t>(largest));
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
    // bits - 1 wraps 0 (a zero, which has no last place) to the largest pattern.
    const auto take = [&](int lane, double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bits &= kMagnitude;
        low[lane] = std::min(low[lane], bits - 1);
        high[lane] = std::max(high[lane], bits);
    };
    for (; k + 4 <= n; k += 4) {
        take(0, x[k]);
        take(1, x[k + 1]);
        take(2, x[k + 2]);
        take(3, x[k + 3]);
    }
    for (; k < n; ++k) take(0, x[k]);
    const std::uint64_t smallestBits =
        std::min(std::min(low[0], low[1]), std::min(low[2], low[3])) + 1;
    const std::uint64_t largestBits = std::max(std::max(high[0], high[1]),
                                               std::max(high[2], high[3]));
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
bool toUnit(const double* x, int n, int unit, std::int64_t* q, unsigned char* small,
            __int128& sum) {
    const double scale = std::ldexp(1.0, -unit);
    const double smallest = std::ldexp(1.0, unit + 52);  // the least magnitude of last place 2^unit
    int some = 0;
    __int128 total = 0;
    for (int k = 0; k < n; ++k) {
        const double a = std::fabs(x[k]);
        const int isSmall = static_cast<int>(a < smallest && a != 0.0);
        small[k] = static_cast<unsigned char>(isSmall);
        some |= isSmall;
        q[k] = isSmall != 0 ? 0 : static_cast<std::int64_t>(x[k] * scale);
        total += q[k];
    }
    sum = total;
    return some != 0;
}

namespace {

// The cases one 128-bit accumulator may take when its terms lie below 2^(bitsA + bitsB): its
// sum stays below 2^127, so it never overflows (at most 256, the chunk).
int termsPerAccumulator(int bitsA, int bitsB) {
    const int room = 127 - bitsA - bitsB;
    return room >= 8 ? 256 : 1 << std::max(room, 0);
}

}  // namespace

// The same for integers below 2^bitsA and 2^bitsB in magnitude (bitsA + bitsB <= 127): four
// accumulators take every fourth case of a run short enough that none of them overflows, and
// each is then added to the 192-bit total on its own.
Sum192 dot(const std::int64_t* a, const std::int64_t* b, int n, int bitsA, int bitsB) {
    const int run = 4 * termsPerAccumulator(bitsA, bitsB);
    Sum192 total;
    for (int first = 0; first < n; first += run) {
        const int last = std::min(n, first + run);
        __int128 s[4] = {0, 0, 0, 0};
        int k = first;
        for (; k + 4 <= last; k += 4) {
            s[0] += static_cast<__int128>(a[k]) * b[k];
            s[1] += static_cast<__int128>(a[k + 1]) * b[k + 1];
            s[2] += static_cast<__int128>(a[k + 2]) * b[k + 2];
            s[3] += static_cast<__int128>(a[k + 3]) * b[k + 3];
        }
        for (int lane = 0; k < last; ++k, ++lane) s[lane] += static_cast<__int128>(a[k]) * b[k];
        for (const __int128 part : s) total.add(part);
    }
    return total;
}

// The sums of a b and of a c at once (b and c below 2^bitsB), as dot does with two
// accumulators apiece.
void dot2(const std::int64_t* a, const std::int64_t* b, const std::int64_t* c, int n, int bitsA,
          int bitsB, Sum192& ab, Sum192& ac) {
    const int run = 2 * termsPerAccumulator(bitsA, bitsB);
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
            b1 += static_cast<__int128>(a[k]) * b[k];  // still at most the terms a lane takes
            c1 += static_cast<__int128>(a[k]) * c[k];
        }
        ab.add(b0);
        ab.add(b1);
        ac.add(c0);
        ac.add(c1);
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

__int128 total(const std::int64_t* a, int n) {
    __int128 s = 0;
    for (int k = 0; k < n; ++k) s += a[k];
    return s;
}

// a, b, c are A, B, C rounded once (1/2 ulp each); b c is formed on mantissas in [1/4, 1) with
// the exponents apart (1/2 ulp, no overflow), its root (1/2 ulp, and half of the 3/2 ulp
// before), the quotient (1/2 ulp): at most 2.25 ulp in all. By Cauchy-Schwarz |A| <= sqrt(B C),
// so clamping to [-1, 1] only comes nearer. The units of A, B and C cancel in the quotient.
double correlationOf(const Sum& a, const Sum& b, const Sum& c, double missing) {
    if (exact_sums::isZero(b) || exact_sums::isNegative(b)) return missing;
    if (exact_sums::isZero(c) || exact_sums::isNegative(c)) return missing;
    if (exact_sums::isZero(a)) return 0.0;
    if (squareEqualsProduct(a, b, c)) return exact_sums::isNegative(a) ? -1.0 : 1.0;
    const double numerator = exact_sums::roundedRatio(a, 1, 0);
    int eb = 0;
    int ec = 0;
    double mb = std::frexp(exact_sums::roundedRatio(b, 1, 0), &eb);
    const double mc = std::frexp(exact_sums::roundedRatio(c, 1, 0), &ec);
    if ((eb + ec) % 2 != 0) {
        mb *= 2.0;
        --eb;
    }
    const double root = std::ldexp(std::sqrt(mb * mc), (eb + ec) / 2);
    return std::clamp(numerator / root, -1.0, 1.0);
}

void putInteger(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

std::uint64_t getInteger(const unsigned char*& p, int bytes) {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    p += bytes;
    return value;
}

constexpr std::uint32_t kVersion = 1;

void putHead(std::vector<unsigned char>& out, std::uint32_t magic, const StateHead& head) {
    putInteger(out, magic, 4);
    putInteger(out, kVersion, 4);
    putInteger(out, head.variables, 4);
    putInteger(out, head.exact ? 1 : 0, 1);
    putInteger(out, static_cast<std::uint64_t>(head.cases), 8);
}

void putRange(std::vector<unsigned char>& out, const Range& r) {
    putInteger(out, (r.finite ? 1u : 0u) | (r.any ? 2u : 0u), 1);
    putInteger(out, static_cast<std::uint32_t>(r.lowest), 4);
    putInteger(out, static_cast<std::uint32_t>(r.highest), 4);
}

void putSum(std::vector<unsigned char>& out, const Sum& s) {
    for (const std::uint64_t limb : s.limb) putInteger(out, limb, 8);
}

bool getHead(const unsigned char*& p, std::size_t size, std::uint32_t magic,
             std::uint32_t maxVariables, StateHead& head) {
    if (p == nullptr || size < kHeadBytes) return false;
    if (getInteger(p, 4) != magic || getInteger(p, 4) != kVersion) return false;
    head.variables = static_cast<std::uint32_t>(getInteger(p, 4));
    const std::uint64_t exact = getInteger(p, 1);
    head.exact = exact == 1;
    head.cases = static_cast<std::int64_t>(getInteger(p, 8));
    return head.variables >= 1 && head.variables <= maxVariables && exact <= 1 && head.cases >= 0 &&
           head.cases <= kMaxCases;
}

bool getPlainOrWeightedHead(const unsigned char*& p, std::size_t size, std::uint32_t plain,
                            std::uint32_t weighted, std::uint32_t maxVariables, StateHead& head,
                            bool& isWeighted) {
    const unsigned char* start = p;
    isWeighted = false;
    if (getHead(p, size, plain, maxVariables, head)) return true;
    p = start;
    isWeighted = true;
    return getHead(p, size, weighted, maxVariables, head);
}

bool getRange(const unsigned char*& p, bool exact, Range& r) {
    const std::uint64_t flags = getInteger(p, 1);
    r.finite = (flags & 1u) != 0;
    r.any = (flags & 2u) != 0;
    r.lowest = static_cast<std::int32_t>(getInteger(p, 4));
    r.highest = static_cast<std::int32_t>(getInteger(p, 4));
    int unit = 0;
    return flags <= 3 && (!exact || exact_sums::unitOf(r, unit));
}

void getSum(const unsigned char*& p, Sum& s) {
    for (std::uint64_t& limb : s.limb) limb = getInteger(p, 8);
}

}  // namespace exact_chunk
