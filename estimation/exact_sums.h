// Exact sums of values and of products of values: fixed-point integers wide enough that adding
// or removing a term never rounds, so a sum depends only on the set of terms, not on the order
// they came and went in. Quotients of such sums are rounded once, correctly, to a double.
#ifndef ORV_ESTIMATION_EXACT_SUMS_H
#define ORV_ESTIMATION_EXACT_SUMS_H

#include <cstdint>

namespace exact_sums {

// Limbs (64 bits, least significant first, two's complement) of a sum.
constexpr int kSumLimbs = 8;

struct Sum {
    std::uint64_t limb[kSumLimbs];
};

// The binary range of a set of values, to choose their fixed-point unit.
struct Range {
    bool finite = true;   // every value seen is finite
    bool any = false;     // some value seen is not zero
    int lowest = 0;       // every value seen is an integer multiple of 2^lowest
    int highest = 0;      // and below 2^highest in magnitude
    void include(double x);
};

// The fixed-point unit 2^unitExponent of the values a range covers: each value is an integer
// multiple of it below 2^(unitExponent + 170). False when they do not fit the sums
// (a value that is not finite, or binary exponents too far apart or too extreme).
bool unitOf(const Range& range, int& unitExponent);

void clear(Sum& sum);
// sum += sign x, x in units 2^unitExponent (sign +1 or -1).
void addValue(Sum& sum, double x, int unitExponent, int sign);
// sum += sign x y, in units 2^(2 unitExponent).
void addProduct(Sum& sum, double x, double y, int unitExponent, int sign);

// The correctly rounded double of sum_x 2^unitExponent / count.
double roundedMean(const Sum& sumX, std::int64_t count, int unitExponent);
// The correctly rounded double of the centred cross-product over `count` terms divided by
// `divisor`: (count Sxy - Sx Sy) / (count divisor), Sxy in units 2^(2 unitExponent), Sx and Sy
// in units 2^unitExponent; exact until that one rounding.
double roundedCentredProduct(const Sum& sumXY, const Sum& sumX, const Sum& sumY,
                             std::int64_t count, std::int64_t divisor, int unitExponent);

}  // namespace exact_sums

#endif  // ORV_ESTIMATION_EXACT_SUMS_H
