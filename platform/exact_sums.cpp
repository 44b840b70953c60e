// Fixed-point sums exact by construction. A double x is m 2^e with m an integer of at most 53
// bits; with a unit 2^u below every e in play, x is the integer m 2^(e - u), and a product x y
// the integer (m_x m_y) 2^(e_x + e_y - 2u), a 106-bit integer shifted. Values below
// 2^(u + kMaxValueBits) give products below 2^(2 kMaxValueBits), and a sum of at most 2^31 of
// them, or `count` times one, stays below 2^(2 kMaxValueBits + 62), far inside the kSumLimbs
// limbs of a Sum: nothing ever rounds or overflows until the one rounding at the end.
#include "platform/exact_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace exact_sums {
namespace {

using Wide = unsigned __int128;

// Magnitudes of values, in bits above the unit, that the sums take (see the head of the file).
constexpr int kMaxValueBits = 170;
// Units within this binary exponent of 0 keep every result a normal double far from overflow:
// a mean is at least 2^u / 2^31, a centred product at least 2^2u / 2^62 when not zero.
constexpr int kMaxUnitMagnitude = 400;
constexpr int kMantissaBits = 53;
// columnMoments: values below 2^kNarrowValueBits in the unit take the 128-bit path; a column
// takes at most this many values (the head of the file).
constexpr int kNarrowValueBits = 62;
constexpr std::int64_t kMaxColumnValues = std::int64_t{1} << 31;

// x = mantissa 2^exponent, mantissa a signed integer of at most 53 bits (0 for x = 0).
void split(double x, std::int64_t& mantissa, int& exponent) {
    int e = 0;
    const double f = std::frexp(x, &e);
    mantissa = static_cast<std::int64_t>(std::ldexp(f, kMantissaBits));
    exponent = e - kMantissaBits;
}

// sum += sign magnitude 2^shift (shift >= 0), carrying or borrowing through the top limb.
void addShifted(Sum& sum, Wide magnitude, int shift, int sign) {
    const int q = shift / 64;
    const int r = shift % 64;
    std::uint64_t part[3];
    part[0] = static_cast<std::uint64_t>(magnitude) << r;
    part[1] = r == 0 ? static_cast<std::uint64_t>(magnitude >> 64)
                     : static_cast<std::uint64_t>(magnitude >> (64 - r));
    part[2] = r == 0 ? 0 : static_cast<std::uint64_t>((magnitude >> 64) >> (64 - r));
    if (sign > 0) {
        std::uint64_t carry = 0;
        for (int k = q; k < kSumLimbs; ++k) {
            const std::uint64_t add = k - q < 3 ? part[k - q] : 0;
            if (k - q >= 3 && carry == 0) break;
            const Wide t = static_cast<Wide>(sum.limb[k]) + add + carry;
            sum.limb[k] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
    } else {
        std::uint64_t borrow = 0;
        for (int k = q; k < kSumLimbs; ++k) {
            const std::uint64_t sub = k - q < 3 ? part[k - q] : 0;
            if (k - q >= 3 && borrow == 0) break;
            const std::uint64_t before = sum.limb[k];
            const std::uint64_t after = before - sub - borrow;
            borrow = (before < sub || (before == sub && borrow)) ? 1 : 0;
            sum.limb[k] = after;
        }
    }
}

bool negative(const Sum& s) { return (s.limb[kSumLimbs - 1] >> 63) != 0; }

void negate(Sum& s) {
    std::uint64_t carry = 1;
    for (auto& limb : s.limb) {
        const Wide t = static_cast<Wide>(~limb) + carry;
        limb = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
}

Sum magnitudeOf(const Sum& s, bool& isNegative) {
    Sum m = s;
    isNegative = negative(s);
    if (isNegative) negate(m);
    return m;
}

// Limbs of s up to its highest one that is not zero.
int usedLimbs(const Sum& s) {
    int used = kSumLimbs;
    while (used > 0 && s.limb[used - 1] == 0) --used;
    return used;
}

// a b, truncated to kSumLimbs limbs (the true products here fit, see the head of the file).
// Only the limbs in use are multiplied; a row's last carry runs on through the limbs above.
Sum multiply(const Sum& a, const Sum& b) {
    Sum product{};
    const int usedA = usedLimbs(a);
    const int usedB = usedLimbs(b);
    for (int i = 0; i < usedA; ++i) {
        if (a.limb[i] == 0) continue;
        std::uint64_t carry = 0;
        for (int j = 0; j < usedB && i + j < kSumLimbs; ++j) {
            const Wide t = static_cast<Wide>(a.limb[i]) * b.limb[j] + product.limb[i + j] + carry;
            product.limb[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        for (int k = i + usedB; carry != 0 && k < kSumLimbs; ++k) {
            const Wide t = static_cast<Wide>(product.limb[k]) + carry;
            product.limb[k] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
    }
    return product;
}

// The signed a b, a and b signed.
Sum signedProduct(const Sum& a, const Sum& b) {
    bool na = false, nb = false;
    Sum product = multiply(magnitudeOf(a, na), magnitudeOf(b, nb));
    if (na != nb) negate(product);
    return product;
}

Sum differenceOf(const Sum& a, const Sum& b) {
    Sum d{};
    std::uint64_t borrow = 0;
    for (int k = 0; k < kSumLimbs; ++k) {
        const std::uint64_t x = a.limb[k], y = b.limb[k];
        d.limb[k] = x - y - borrow;
        borrow = (x < y || (x == y && borrow)) ? 1 : 0;
    }
    return d;
}

Sum fromCount(std::int64_t count) {
    Sum s{};
    s.limb[0] = static_cast<std::uint64_t>(count);
    return s;
}

int bitLength(const Sum& s) {
    for (int k = kSumLimbs - 1; k >= 0; --k)
        if (s.limb[k] != 0) return k * 64 + 64 - __builtin_clzll(s.limb[k]);
    return 0;
}

// s <<= bits, for 0 < bits < 64 kSumLimbs; the caller leaves room for it.
void shiftLeft(Sum& s, int bits) {
    const int q = bits / 64;
    const int r = bits % 64;
    for (int k = kSumLimbs - 1; k >= 0; --k) {
        std::uint64_t value = 0;
        if (k - q >= 0) value = s.limb[k - q] << r;
        if (r != 0 && k - q - 1 >= 0) value |= s.limb[k - q - 1] >> (64 - r);
        s.limb[k] = value;
    }
}

// Bits of a numerator before a division by a divisor below 2^64, so that the quotient holds at
// least 64 bits, more than the 53 of a double and the guard bits of its rounding.
constexpr int kQuotientBits = 129;

// (high 2^64 + low) / divisor for high < divisor, so that the quotient fits 64 bits; the
// remainder into `remainder`. One hardware division where there is one for it.
std::uint64_t divideLimb(std::uint64_t high, std::uint64_t low, std::uint64_t divisor,
                         std::uint64_t& remainder) {
#if defined(__x86_64__) && defined(__GNUC__)
    std::uint64_t quotient = 0;
    __asm__("divq %[divisor]"
            : "=a"(quotient), "=d"(remainder)
            : "a"(low), "d"(high), [divisor] "rm"(divisor));
    return quotient;
#else
    const Wide t = (static_cast<Wide>(high) << 64) | low;
    remainder = static_cast<std::uint64_t>(t % divisor);
    return static_cast<std::uint64_t>(t / divisor);
#endif
}

// The correctly rounded (to nearest, ties to even) double of numerator 2^exponent / divisor.
double roundedQuotient(const Sum& numerator, std::uint64_t divisor, int exponent) {
    bool isNegative = false;
    Sum q = magnitudeOf(numerator, isNegative);
    int length = bitLength(q);
    if (length == 0) return 0.0;
    // Shifted up so that the integer quotient has at least 64 bits: the rounding then reads
    // real quotient bits, and the remainder counts only as the sticky bit.
    if (length < kQuotientBits) {
        shiftLeft(q, kQuotientBits - length);
        exponent -= kQuotientBits - length;
        length = kQuotientBits;
    }
    // Long division limb by limb from the highest in use (the remainder stays below the
    // divisor, so every step's quotient fits a limb).
    std::uint64_t remainder = 0;
    for (int k = (length - 1) / 64; k >= 0; --k)
        q.limb[k] = divideLimb(remainder, q.limb[k], divisor, remainder);
    int top = kSumLimbs - 1;
    while (q.limb[top] == 0) --top;
    // The leading 64 bits (leading one at bit 63) and whether anything below them is set.
    const int lead = 63 - __builtin_clzll(q.limb[top]);
    const int position = top * 64 + lead;  // bit index of the leading one
    std::uint64_t head = q.limb[top] << (63 - lead);
    bool sticky = remainder != 0;
    if (top > 0) {
        const std::uint64_t next = q.limb[top - 1];
        if (lead < 63) {
            head |= next >> (lead + 1);
            sticky |= (next & ((std::uint64_t{1} << (lead + 1)) - 1)) != 0;
        } else {
            sticky |= next != 0;
        }
        for (int k = top - 2; k >= 0 && !sticky; --k) sticky = q.limb[k] != 0;
    }
    // 53 bits of the head, then round by the 11 below them and the sticky bit.
    std::uint64_t mantissa = head >> 11;
    const std::uint64_t rest = head & 0x7FF;
    const std::uint64_t half = 0x400;
    if (rest > half || (rest == half && (sticky || (mantissa & 1u)))) ++mantissa;
    const double value = std::ldexp(static_cast<double>(mantissa),
                                    position - (kMantissaBits - 1) + exponent);
    return isNegative ? -value : value;
}

}  // namespace

void Range::include(double x) {
    if (!std::isfinite(x)) {
        finite = false;
        return;
    }
    if (x == 0.0) return;
    // Read from the bits (DESCRIBE ranges every value of a column): |x| = mantissa 2^exponent,
    // the hidden bit set for a normal number; lowest and highest set bits of the mantissa.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int exponent = (biased == 0 ? 1 : biased) - 1075;
    const int low = exponent + __builtin_ctzll(mantissa);
    const int high = exponent + 64 - __builtin_clzll(mantissa);
    if (!any) {
        lowest = low;
        highest = high;
        any = true;
    } else {
        lowest = std::min(lowest, low);
        highest = std::max(highest, high);
    }
}

bool unitOf(const Range& range, int& unitExponent) {
    if (!range.finite) return false;
    if (!range.any) {
        unitExponent = 0;
        return true;
    }
    if (range.highest - range.lowest > kMaxValueBits) return false;
    if (range.lowest < -kMaxUnitMagnitude || range.highest > kMaxUnitMagnitude) return false;
    unitExponent = range.lowest;
    return true;
}

void clear(Sum& sum) { std::memset(sum.limb, 0, sizeof sum.limb); }

void addValue(Sum& sum, double x, int unitExponent, int sign) {
    if (x == 0.0) return;
    std::int64_t mantissa = 0;
    int exponent = 0;
    split(x, mantissa, exponent);
    if (mantissa < 0) sign = -sign;
    const auto magnitude = static_cast<std::uint64_t>(std::llabs(mantissa));
    const int shift = exponent - unitExponent;
    // A mantissa with trailing zeros may sit below the unit by them; it is then shifted down.
    if (shift < 0)
        addShifted(sum, static_cast<Wide>(magnitude >> -shift), 0, sign);
    else
        addShifted(sum, magnitude, shift, sign);
}

void addProduct(Sum& sum, double x, double y, int unitExponent, int sign) {
    addProductIn(sum, x, y, 2 * unitExponent, sign);
}

void addProductIn(Sum& sum, double x, double y, int productUnit, int sign) {
    if (x == 0.0 || y == 0.0) return;
    std::int64_t mx = 0, my = 0;
    int ex = 0, ey = 0;
    split(x, mx, ex);
    split(y, my, ey);
    if ((mx < 0) != (my < 0)) sign = -sign;
    Wide magnitude = static_cast<Wide>(static_cast<std::uint64_t>(std::llabs(mx))) *
                     static_cast<std::uint64_t>(std::llabs(my));
    const int shift = ex + ey - productUnit;
    if (shift < 0)
        addShifted(sum, magnitude >> -shift, 0, sign);
    else
        addShifted(sum, magnitude, shift, sign);
}

double roundedMean(const Sum& sumX, std::int64_t count, int unitExponent) {
    return roundedQuotient(sumX, static_cast<std::uint64_t>(count), unitExponent);
}

Sum centredNumerator(const Sum& sumXY, const Sum& sumX, const Sum& sumY, std::int64_t count) {
    return differenceOf(signedProduct(fromCount(count), sumXY), signedProduct(sumX, sumY));
}

double roundedRatio(const Sum& value, std::uint64_t divisor, int exponent) {
    return roundedQuotient(value, divisor, exponent);
}

bool isNegative(const Sum& sum) { return negative(sum); }

bool isZero(const Sum& sum) { return usedLimbs(sum) == 0; }

Sum product(const Sum& a, const Sum& b) { return signedProduct(a, b); }

Sum difference(const Sum& a, const Sum& b) { return differenceOf(a, b); }

// Binary long division of the magnitudes, aligned so that the integer quotient has 64 or 65
// bits: the rounding then reads real quotient bits, and the remainder counts only as the sticky
// bit. The shifted operands stay below 2^(440 + 65), inside the limbs.
double roundedQuotient(const Sum& numerator, const Sum& denominator, int exponent) {
    bool negativeN = false, negativeD = false;
    Sum n = magnitudeOf(numerator, negativeN);
    Sum d = magnitudeOf(denominator, negativeD);
    const int lengthN = bitLength(n);
    const int lengthD = bitLength(d);
    if (lengthN == 0 || lengthD == 0) return lengthN == 0 ? 0.0 : std::nan("");
    // n 2^shift / d lies in [2^63, 2^65).
    const int shift = lengthD - lengthN + 64;
    if (shift > 0) shiftLeft(n, shift);
    if (shift < 0) shiftLeft(d, -shift);
    Wide quotient = 0;
    for (int bit = 64; bit >= 0; --bit) {
        Sum step = d;
        if (bit > 0) shiftLeft(step, bit);
        const Sum rest = differenceOf(n, step);
        if (negative(rest)) continue;
        n = rest;
        quotient |= static_cast<Wide>(1) << bit;
    }
    const bool sticky = usedLimbs(n) != 0;
    const int length = quotient >> 64 != 0 ? 65 : 64;
    const int drop = length - kMantissaBits;
    auto mantissa = static_cast<std::uint64_t>(quotient >> drop);
    const Wide rest = quotient & ((static_cast<Wide>(1) << drop) - 1);
    const Wide half = static_cast<Wide>(1) << (drop - 1);
    if (rest > half || (rest == half && (sticky || (mantissa & 1u)))) ++mantissa;
    const double value = std::ldexp(static_cast<double>(mantissa), drop + exponent - shift);
    return negativeN != negativeD ? -value : value;
}

void addInteger(Sum& sum, __int128 value, int shift) {
    if (value == 0) return;
    const int sign = value < 0 ? -1 : 1;
    const Wide magnitude = value < 0 ? static_cast<Wide>(0) - static_cast<Wide>(value)
                                     : static_cast<Wide>(value);
    addShifted(sum, magnitude, shift, sign);
}

void addValueTimes(Sum& sum, double x, std::uint32_t times, int unit) {
    if (x == 0.0 || times == 0) return;
    std::int64_t mantissa = 0;
    int exponent = 0;
    split(x, mantissa, exponent);
    const int sign = mantissa < 0 ? -1 : 1;
    const Wide magnitude = static_cast<Wide>(static_cast<std::uint64_t>(std::llabs(mantissa))) *
                           times;
    const int shift = exponent - unit;
    if (shift < 0)
        addShifted(sum, magnitude >> -shift, 0, sign);
    else
        addShifted(sum, magnitude, shift, sign);
}

void addProductTimes(Sum& sum, double x, double y, std::uint32_t times, int productUnit) {
    if (x == 0.0 || y == 0.0 || times == 0) return;
    std::int64_t mx = 0, my = 0;
    int ex = 0, ey = 0;
    split(x, mx, ex);
    split(y, my, ey);
    const int sign = (mx < 0) != (my < 0) ? -1 : 1;
    // 53 + 53 + 20 bits: within the 128 of the product.
    const Wide magnitude = static_cast<Wide>(static_cast<std::uint64_t>(std::llabs(mx))) *
                           static_cast<std::uint64_t>(std::llabs(my)) * times;
    const int shift = ex + ey - productUnit;
    if (shift < 0)
        addShifted(sum, magnitude >> -shift, 0, sign);
    else
        addShifted(sum, magnitude, shift, sign);
}

void addTripleProduct(Sum& sum, double m, double x, double y, int productUnit, int sign) {
    if (m == 0.0 || x == 0.0 || y == 0.0) return;
    std::int64_t mm = 0, mx = 0, my = 0;
    int em = 0, ex = 0, ey = 0;
    split(m, mm, em);
    split(x, mx, ex);
    split(y, my, ey);
    if ((mm < 0) != (mx < 0)) sign = -sign;
    if (my < 0) sign = -sign;
    // |mm mx| below 2^106, times |my| below 2^53: three limbs of 64 bits.
    const Wide first = static_cast<Wide>(static_cast<std::uint64_t>(std::llabs(mm))) *
                       static_cast<std::uint64_t>(std::llabs(mx));
    const auto third = static_cast<std::uint64_t>(std::llabs(my));
    const Wide low = static_cast<Wide>(static_cast<std::uint64_t>(first)) * third;
    const Wide high = static_cast<Wide>(static_cast<std::uint64_t>(first >> 64)) * third +
                      (low >> 64);
    std::uint64_t part[3] = {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                             static_cast<std::uint64_t>(high >> 64)};
    int shift = em + ex + ey - productUnit;
    if (shift < 0) {
        // Only zeros lie below the unit: shifted down exactly.
        const int down = -shift;
        for (int k = 0; k < 3; ++k) {
            const int from = k + down / 64;
            const int r = down % 64;
            std::uint64_t v = from < 3 ? part[from] >> r : 0;
            if (r != 0 && from + 1 < 3) v |= part[from + 1] << (64 - r);
            part[k] = v;
        }
        shift = 0;
    }
    for (int k = 0; k < 3; ++k)
        if (part[k] != 0) addShifted(sum, part[k], shift + 64 * k, sign);
}

Sum fromInteger(std::int64_t value) {
    Sum s{};
    s.limb[0] = static_cast<std::uint64_t>(value < 0 ? -value : value);
    if (value < 0) negate(s);
    return s;
}

void addSum(Sum& sum, const Sum& other) {
    std::uint64_t carry = 0;
    for (int k = 0; k < kSumLimbs; ++k) {
        const Wide t = static_cast<Wide>(sum.limb[k]) + other.limb[k] + carry;
        sum.limb[k] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
}

void shiftUp(Sum& sum, int bits) {
    if (bits > 0) shiftLeft(sum, bits);
}

double roundedCentredProduct(const Sum& sumXY, const Sum& sumX, const Sum& sumY, std::int64_t count,
                             std::int64_t divisor, int unitExponent) {
    const Sum numerator = centredNumerator(sumXY, sumX, sumY, count);
    const std::uint64_t denominator = static_cast<std::uint64_t>(count) *
                                      static_cast<std::uint64_t>(divisor);
    return roundedQuotient(numerator, denominator, 2 * unitExponent);
}

void addColumn(const double* x, std::size_t n, double skip, const Range& range, int unit,
               ColumnSums& into) {
    Sum sum{}, squares{};
    std::int64_t count = 0;
    if (range.highest - unit <= kNarrowValueBits) {
        // Every value an integer q below 2^62 in magnitude: sum q in 128 bits (2^31 of them stay
        // below 2^93), q^2 below 2^124 in 128 bits with the carries counted above them.
        const double scale = std::ldexp(1.0, -unit);
        __int128 sumQ = 0;
        Wide squareLow = 0;
        std::uint64_t squareHigh = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (x[k] == skip) continue;
            const auto q = static_cast<std::int64_t>(x[k] * scale);
            sumQ += q;
            const Wide square = static_cast<Wide>(static_cast<__int128>(q) * q);
            squareLow += square;
            squareHigh += squareLow < square;
            ++count;
        }
        addInteger(sum, sumQ, 0);
        squares.limb[0] = static_cast<std::uint64_t>(squareLow);
        squares.limb[1] = static_cast<std::uint64_t>(squareLow >> 64);
        squares.limb[2] = squareHigh;
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            if (x[k] == skip) continue;
            addValue(sum, x[k], unit, 1);
            addProduct(squares, x[k], x[k], unit, 1);
            ++count;
        }
    }
    addSum(into.sum, sum);
    addSum(into.squares, squares);
    into.count += count;
}

void mergeColumn(ColumnSums& into, const ColumnSums& other) {
    addSum(into.sum, other.sum);
    addSum(into.squares, other.squares);
    into.count += other.count;
}

bool finishColumn(const ColumnSums& sums, int unit, double missing, double& mean,
                  double& standardDeviation) {
    const std::int64_t count = sums.count;
    if (count > kMaxColumnValues) return false;
    if (count == 0) {
        mean = standardDeviation = missing;
        return true;
    }
    const double m = roundedMean(sums.sum, count, unit);
    double deviation = missing;
    if (count > 1) {
        const double variance = roundedCentredProduct(sums.squares, sums.sum, sums.sum, count,
                                                      count - 1, unit);
        if (!std::isfinite(variance) || variance < 0.0) return false;
        deviation = std::sqrt(variance);
    }
    if (!std::isfinite(m)) return false;
    mean = m;
    standardDeviation = deviation;
    return true;
}

bool columnSums(const double* x, std::size_t n, double skip, const Range& range, ColumnSums& sums) {
    ColumnSums out;
    out.range = range;
    if (!unitOf(range, out.unit)) return false;
    addColumn(x, n, skip, range, out.unit, out);
    if (out.count > kMaxColumnValues) return false;
    sums = out;
    return true;
}

bool mergeColumnSums(ColumnSums& into, const ColumnSums& other) {
    if (into.count > kMaxColumnValues - other.count) return false;
    Range range = into.range;
    range.finite = range.finite && other.range.finite;
    if (other.range.any && range.any) {
        range.lowest = std::min(range.lowest, other.range.lowest);
        range.highest = std::max(range.highest, other.range.highest);
    } else if (other.range.any) {
        range = other.range;
        range.finite = range.finite && into.range.finite;
    }
    ColumnSums merged;
    merged.range = range;
    if (!unitOf(range, merged.unit)) return false;
    merged.count = into.count + other.count;
    // Each part's sums in the merged unit (no finer than any part's own; the sums of a part
    // without a value other than 0 are 0 in any unit).
    const ColumnSums* parts[] = {&into, &other};
    for (const ColumnSums* part : parts) {
        Sum sum = part->sum;
        Sum squares = part->squares;
        if (part->range.any) {
            shiftUp(sum, part->unit - merged.unit);
            shiftUp(squares, 2 * (part->unit - merged.unit));
        }
        addSum(merged.sum, sum);
        addSum(merged.squares, squares);
    }
    into = merged;
    return true;
}

bool columnMomentsOf(const ColumnSums& sums, double missing, double& mean,
                     double& standardDeviation) {
    return finishColumn(sums, sums.unit, missing, mean, standardDeviation);
}

bool columnMoments(const double* x, std::size_t n, double skip, const Range& range, double missing,
                   double& mean, double& standardDeviation) {
    ColumnSums sums;
    return columnSums(x, n, skip, range, sums) &&
           columnMomentsOf(sums, missing, mean, standardDeviation);
}

}  // namespace exact_sums
