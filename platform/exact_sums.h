// Exact sums of values and of products of values: fixed-point integers wide enough that adding
// or removing a term never rounds, so a sum depends only on the set of terms, not on the order
// they came and went in. Quotients of such sums are rounded once, correctly, to a double.
#ifndef ORV_PLATFORM_EXACT_SUMS_H
#define ORV_PLATFORM_EXACT_SUMS_H

#include <cstddef>
#include <cstdint>

namespace exact_sums {

// Limbs (64 bits, least significant first, two's complement) of a sum.
constexpr int kSumLimbs = 8;

struct Sum {
    std::uint64_t limb[kSumLimbs];
};

// The binary range of a set of values, to choose their fixed-point unit.
struct Range {
    bool finite = true;  // every value seen is finite
    bool any = false;    // some value seen is not zero
    int lowest = 0;      // every value seen is an integer multiple of 2^lowest
    int highest = 0;     // and below 2^highest in magnitude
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
double roundedCentredProduct(const Sum& sumXY, const Sum& sumX, const Sum& sumY, std::int64_t count,
                             std::int64_t divisor, int unitExponent);

// The pieces the moment measures build their mergeable sums from (measures/moment_state.h):
// each variable there has its own unit, and a block's sums arrive as 128-bit integers.

// sum += value 2^shift (shift >= 0); the caller keeps the true sum within the limbs.
void addInteger(Sum& sum, __int128 value, int shift);
// sum += other.
void addSum(Sum& sum, const Sum& other);
// sum <<= bits (0 <= bits < 64 kSumLimbs): the same sum in a unit 2^bits finer.
void shiftUp(Sum& sum, int bits);
// sum += sign x y, in units 2^productUnit (below the lowest set bit of x y).
void addProductIn(Sum& sum, double x, double y, int productUnit, int sign);
// sum += times x, sum += times x y (times below 2^20), in units 2^unit and 2^productUnit.
void addValueTimes(Sum& sum, double x, std::uint32_t times, int unit);
void addProductTimes(Sum& sum, double x, double y, std::uint32_t times, int productUnit);
// sum += sign m x y, the product of three doubles, in units 2^productUnit (below the lowest set
// bit of m x y).
void addTripleProduct(Sum& sum, double m, double x, double y, int productUnit, int sign);
// A sum holding the integer value.
Sum fromInteger(std::int64_t value);
// count Sxy - Sx Sy: count^2 times the exact centred sum of products about the exact means.
Sum centredNumerator(const Sum& sumXY, const Sum& sumX, const Sum& sumY, std::int64_t count);
// The correctly rounded double of value 2^exponent / divisor (divisor >= 1).
double roundedRatio(const Sum& value, std::uint64_t divisor, int exponent);
bool isNegative(const Sum& sum);
bool isZero(const Sum& sum);
// a b and a - b (the caller keeps the true results within the limbs).
Sum product(const Sum& a, const Sum& b);
Sum difference(const Sum& a, const Sum& b);
// The correctly rounded double of numerator 2^exponent / denominator (denominator not 0), for
// quotients of two sums; the magnitudes of both below 2^440.
double roundedQuotient(const Sum& numerator, const Sum& denominator, int exponent);

// The mean and the sample standard deviation of the values x[k], k < n, other than `skip`, from
// exact sums: the mean correctly rounded, the deviation the square root of the correctly rounded
// variance (missing below two values). `range` covers those values. False (nothing set) when the
// sums cannot hold them (unitOf refuses the range, more than 2^31 values) or a result does not
// fit a double: the caller then computes them another way.
bool columnMoments(const double* x, std::size_t n, double skip, const Range& range, double missing,
                   double& mean, double& standardDeviation);

// columnMoments in steps, so that the parts of a column summed apart merge into the sums of
// the whole: the count and the exact sums of the values and of their squares in units 2^unit and
// 2^(2 unit), unit = unitOf(range). The merged sums are those of the whole column to the bit (a
// sum of integers, in the unit of the merged range), whatever the parts and the order of their
// merge.
struct ColumnSums {
    Range range;
    int unit = 0;
    std::int64_t count = 0;
    Sum sum{};
    Sum squares{};
};
// Parts of one column on the threads, in the unit 2^unit of the whole column's range (unitOf):
// adds the values x[k], k < n, other than `skip` to into's sums and count (its range and unit
// are the caller's); mergeColumn adds another part's in the same unit; finishColumn gives the
// mean and deviation as columnMoments does, false as there.
void addColumn(const double* x, std::size_t n, double skip, const Range& range, int unit,
               ColumnSums& into);
void mergeColumn(ColumnSums& into, const ColumnSums& other);
bool finishColumn(const ColumnSums& sums, int unit, double missing, double& mean,
                  double& standardDeviation);
// Parts summed apart (on other processes), each in the unit of its own range: the sums of one
// part; false (sums unchanged) when the sums cannot hold the values (as columnMoments).
bool columnSums(const double* x, std::size_t n, double skip, const Range& range, ColumnSums& sums);
// into += other, in the unit of the merged range; false (into unchanged) when the merged range or
// count leaves what the sums hold.
bool mergeColumnSums(ColumnSums& into, const ColumnSums& other);
// The mean and deviation of columnMoments from the sums; false as there.
bool columnMomentsOf(const ColumnSums& sums, double missing, double& mean,
                     double& standardDeviation);

}  // namespace exact_sums

#endif  // ORV_PLATFORM_EXACT_SUMS_H
