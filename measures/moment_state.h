// The mergeable state of a listwise moment pass (SSCP, COVARIANCE, PEARSON): the number of
// cases, and for every variable and every pair of variables the exact sums sum x_i and
// sum x_i x_j, each an integer multiple of a power of two in wide two's complement integers
// (platform/exact_sums.h). Nothing is rounded until the finish, so
//   - merge is exact, hence associative and commutative: any split of the cases into blocks,
//     parts, threads or processes gives the same state and the same bits;
//   - the finish rounds each mean, each centred sum of cross-products and each covariance once,
//     correctly, from the exact rational value (n Sxy - Sx Sy) / (n^2 divisor).
// A variable's sums are kept in the unit 2^lowest of the lowest set bit of its values seen so
// far (a unit only ever becomes finer, shifting the sums up exactly), the last place of the
// mantissa of its smallest-exponent value. The state stays exact while every variable's values
// span at most 170 binary places (from that last place to the top of the largest), lie within
// 2^+-400 and are finite, and the cases number at most 2^31; `exact()` says whether it still is.
//
// A weighted state (a weight variable) takes each case's mass m = frequency x weight, a double,
// and keeps W = sum m, S_i = sum m x_i and P_ij = sum m x_i x_j exactly (the masses in a unit
// 2^mu of their own, the products of three doubles in 2^(mu + unit_i + unit_j)); the frequencies
// are still counted, N = sum f, for the divisor N - 1. The finish rounds once from the exact
// rationals: the mean S_i / W, the centred sum (W P_ij - S_i S_j) / W, the covariance that over
// N - 1. It stays exact while, besides the bounds above, the masses lie within 2^+-100, the values
// within 2^+-300, and each variable's span and the masses' span add up to at most 188 binary
// places (so that every numerator of the finish stays below 2^440 inside the 512-bit sums).
#ifndef ORV_MEASURES_MOMENT_STATE_H
#define ORV_MEASURES_MOMENT_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/exact_sums.h"

// A weighted chunk's masses as integers below 2^57 and values below 2^63, so that m q is below
// 2^120; m q is cut into three 40-bit pieces (bits 0-39, 40-79 and the signed rest), each of
// which times a value's integer is below 2^104: 256 of them sum in 128 bits without carries.
namespace weighted_chunk {
inline constexpr int kMassBits = 57;
inline constexpr int kPieceBits = 40;
inline void splitPieces(__int128 mq, std::int64_t& a0, std::int64_t& a1, std::int64_t& a2) {
    constexpr std::int64_t kMask = (std::int64_t{1} << kPieceBits) - 1;
    const __int128 rest = mq >> kPieceBits;  // arithmetic: the pieces add up to mq
    a0 = static_cast<std::int64_t>(mq) & kMask;
    a1 = static_cast<std::int64_t>(rest) & kMask;
    a2 = static_cast<std::int64_t>(rest >> kPieceBits);
}
}  // namespace weighted_chunk

// Whether weighted moment sums hold values of these ranges (nvar of them) beside masses of
// range `masses` exactly (the bounds above).
bool weightedMomentsFit(const exact_sums::Range* ranges, int nvar, const exact_sums::Range& masses);

class MomentState {
public:
    // An empty state of `nvar` variables, weighted or not; false when memory ran out.
    bool reset(int nvar, bool weighted = false);
    int variables() const { return nvar_; }
    std::int64_t cases() const { return count_; }
    bool exact() const { return exact_; }
    bool weighted() const { return withMass_; }
    // W rounded once (weighted), else N.
    double totalMass() const;

    // Adds complete cases held column by column: value of variable v (0-based) in case k at
    // columns[v * stride + k], k < rows, each standing for frequency[k] cases (a whole number
    // from 1 to 2^20; null: 1 each), of mass mass[k] > 0 in a weighted state (given there, null
    // otherwise). False (the state unchanged) when the state would stop being exact with them,
    // or a frequency is not such a whole number.
    bool addCases(const double* columns, std::size_t stride, int rows,
                  const double* frequency = nullptr, const double* mass = nullptr);
    // Adds one complete case (x[v], v < nvar) of that frequency and mass (the mass read in a
    // weighted state only); false, unchanged, as addCases.
    bool addCase(const double* x, double frequency = 1.0, double mass = 1.0);
    // this += other (the same variables); false, unchanged, when the sum would not be exact.
    bool merge(const MomentState& other);

    // The finish, each rounded once from the exact value. `missing` where a value does not
    // exist or does not fit a double. i, j are 1-based.
    double mean(int i, double missing) const;
    // sum (x_i - mean_i)(x_j - mean_j) / divisor (divisor 1: the SSCP element; n - 1: the
    // covariance).
    double centredProduct(int i, int j, std::int64_t divisor, double missing) const;
    // Pearson's r: within 3 units in the last place of the exact value, never outside [-1, 1],
    // exactly +-1 when the exact value is; missing when a variable has no spread. The diagonal:
    // 1, or missing when the variable has no spread or n <= 1.
    double correlation(int i, int j, double missing) const;
    // sqrt(sum (x_j - mean_j)^2 / (n - 1)); missing when n <= 1.
    double standardDeviation(int j, double missing) const;
    // The exact centred sum S_ij rounded to a double in units 2^-scale of the data, for a
    // pass that goes on from here in scaled running sums; also the mean in 2^-scale_i. A
    // weighted state gives them as the quotient of two correctly rounded doubles (within 1.5
    // units in the last place), since they are formed after every block: the finish itself
    // rounds once.
    double scaledCentredProduct(int i, int j, int scaleI, int scaleJ) const;
    double scaledMean(int i, int scale) const;
    // Whether variable i has a nonzero value, and the binary exponent just above its largest
    // magnitude (0 when it has none).
    bool hasValue(int i) const;
    int highestBit(int i) const;

    // A byte form that another process reads back: little-endian, versioned, self-describing.
    std::vector<unsigned char> serialise() const;
    // False (the state unchanged) when the bytes are not a well-formed state.
    bool deserialise(const unsigned char* bytes, std::size_t size);

private:
    int nvar_ = 0;
    bool exact_ = true;
    bool withMass_ = false;
    std::int64_t count_ = 0;
    exact_sums::Range massRange_;           // weighted: of every mass seen
    exact_sums::Sum mass_{};                // weighted: W in 2^massUnit()
    std::vector<exact_sums::Range> range_;  // per variable
    std::vector<exact_sums::Sum> sum_;      // per variable, in 2^unit(i)
    std::vector<exact_sums::Sum> product_;  // packed lower triangle, in 2^(unit(i) + unit(j))
    // addCases' and merge's scratch, sized by reset so that adding never allocates.
    std::vector<std::int64_t> chunk_;
    std::vector<std::int64_t> weighted_;  // frequency times the integers
    std::vector<std::int64_t> times_;     // the chunk's frequencies
    std::vector<exact_sums::Range> scratchRange_;
    std::vector<exact_sums::Range> scratchMerged_;
    std::vector<exact_sums::Range> scratchAll_;
    std::vector<unsigned char> small_;        // per variable and case of the chunk
    std::vector<unsigned char> rowHasSmall_;  // per case of the chunk
    std::vector<int> chunkUnit_;              // per variable
    std::vector<int> bits_;                   // per variable: |q| < 2^bits, -1 all zero
    std::vector<int> shift_;
    // The weighted chunk's: the masses as integers in the chunk's unit, which are small, and mass
    // times each variable's integers in three 40-bit pieces.
    std::vector<std::int64_t> qm_;
    std::vector<unsigned char> smallMass_;
    std::vector<std::int64_t> mq_;
    int chunkMassUnit_ = 0;

    int unit(int v) const;
    int massUnit() const;
    // Whether ranges `a` (and masses of range `masses`) merged into the state keep it exact; the
    // merged ranges into `out`.
    bool mergedRangesFit(const exact_sums::Range* a, std::int64_t moreCases,
                         std::vector<exact_sums::Range>& out,
                         const exact_sums::Range& masses = exact_sums::Range{}) const;
    bool weightedFits(const std::vector<exact_sums::Range>& ranges,
                      const exact_sums::Range& masses) const;
    // Moves every sum to the units of `ranges` (never coarser than now) and takes them.
    void refine(const std::vector<exact_sums::Range>& ranges,
                const exact_sums::Range& masses = exact_sums::Range{});
    bool addWeightedChunk(const double* columns, std::size_t stride, int rows,
                          const double* frequency, const double* mass);
    void addWeightedSmallTerms(const double* columns, std::size_t stride, int rows,
                               const double* mass);
    // The weighted finish's pieces: W P_ij - S_i S_j (0-based a >= b), in 2^(2 mu + unit(a) +
    // unit(b)).
    exact_sums::Sum weightedNumerator(int a, int b) const;
    bool addChunk(const double* columns, std::size_t stride, int rows, const double* frequency);
    // The products of the chunk in hand (addChunk's integers) and the terms its small values
    // add, for the rows first .. last-1 of the triangle: a part of the pairs no other part
    // touches, so parts may run side by side.
    void addProductRows(int rows, bool withFrequency, int first, int last);
    void addSmallTerms(const double* columns, std::size_t stride, int rows, const double* frequency,
                       int first, int last);
};

#endif  // ORV_MEASURES_MOMENT_STATE_H
