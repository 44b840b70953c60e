// The mergeable state of a distance pass (EUCLIDEAN, CITY, QSK, BC), LISTWISE or PAIRWISE: for
// every pair of variables the exact sum over the cases of frequency f times (x_i - x_j)^2
// (EUCLIDEAN) or |x_i - x_j| (CITY, QSK, BC), the sum of the frequencies, and for QSK and BC the
// exact sums of f x of each variable (PAIRWISE: of each over the cases of each pair). All values
// are integer multiples of one power of two, the last place of the smallest value seen, and the
// sums are held as such integers in wide accumulators (platform/exact_sums.h), so nothing rounds
// until the finish:
//   - merge is exact: any split of the cases into blocks, parts, threads or processes gives the
//     same state and the same bits;
//   - each measure is the exact rational value rounded once (EUCLIDEAN: the mean squared
//     difference rounded once, then its root), QSK from sum min(x_i, x_j) =
//     (S_i + S_j - sum |x_i - x_j|) / 2, which is exact too.
// The state stays exact while the listed variables' values together span at most 170 binary
// places (from the last place of the smallest to the top of the largest), lie within 2^+-400 and
// are finite, the frequencies are whole numbers from 1 to 2^20 and the cases (frequencies
// summed) number at most 2^31.
// A weighted state (a weight variable) takes each case's mass m = frequency x weight, a double,
// in place of its frequency: every sum is of m times the terms, exact too (the masses integer
// multiples of a power of two of their own), W = sum m is an exact sum, and the frequencies are
// still counted. It stays exact while, besides the bounds above, the masses lie within 2^+-400
// and the values' span and the masses' span add up to at most 188 binary places.
#ifndef ORV_MEASURES_DISTANCE_STATE_H
#define ORV_MEASURES_DISTANCE_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "measures/exact_chunk.h"
#include "platform/exact_sums.h"

class DistanceState {
public:
    // An empty state of `nvar` variables for measure `code` (kCommandEuclidean .. BrayCurtis),
    // listwise or pairwise, of cases with masses (weighted) or frequencies; false when memory
    // ran out or the code is not a distance.
    bool reset(int nvar, int code, bool pairwise, bool weighted = false);
    int variables() const { return nvar_; }
    int code() const { return code_; }
    bool pairwise() const { return pairwise_; }
    bool weighted() const { return weighted_; }
    bool exact() const { return exact_; }
    // The frequencies of every case added (PAIRWISE: with values or not), summed.
    std::int64_t cases() const { return cases_; }
    // The same measure, variables and deletion: states that merge.
    bool sameShape(const DistanceState& other) const;

    // Adds cases held column by column: variable v (0-based) of case k at columns[v * stride + k],
    // k < rows; a value equal to `missing` is absent (LISTWISE: the caller passes complete cases
    // only). Each case stands for frequency[k] cases (null: 1 each), and in a weighted state has
    // the mass mass[k] > 0. False (the state unchanged) when the state would stop being exact
    // with them.
    bool addCases(const double* columns, std::size_t stride, int rows, double missing,
                  const double* frequency = nullptr, const double* mass = nullptr);
    // this += other (sameShape); false, unchanged, when the sum would not be exact.
    bool merge(const DistanceState& other);

    // The finish, 1-based, either order. The frequencies of the pair's cases (LISTWISE: of all).
    std::int64_t count(int i, int j) const;
    // The masses of the pair's cases summed (LISTWISE: of all), rounded once; the count when
    // the state is not weighted.
    double mass(int i, int j) const;
    // The measure, rounded once from the exact value; `missing` where it is undefined or does
    // not fit a double.
    double element(int i, int j, double missing) const;
    // QSK and BC: the sum of f x_a over the cases of pair (a, b) (LISTWISE and a = b: over all of
    // a's cases), rounded once on the scale 2^-scale; 0 for the other measures.
    double valueSum(int a, int b, int scale) const;
    // The pair's running sum as the provisional-means pass forms it, f (x_i - x_j)^2 (EUCLIDEAN,
    // on twice the scale), f |x_i - x_j| (CITY, BC) or f min(x_i, x_j) (QSK), rounded once on
    // the scale 2^-scale, for a pass that goes on in running sums from here.
    double scaledPairSum(int i, int j, int scale) const;
    // Whether a value seen is not zero, and the binary exponent just above the largest.
    bool hasValue() const { return range_.any; }
    int highestBit() const { return range_.any ? range_.highest : 0; }

    // A byte form that another process reads back: little-endian, versioned, self-describing.
    std::vector<unsigned char> serialise() const;
    // False (the state unchanged) when the bytes are not a well-formed state.
    bool deserialise(const unsigned char* bytes, std::size_t size);

private:
    int nvar_ = 0;
    int code_ = 0;
    bool pairwise_ = false;
    bool exact_ = true;
    bool weighted_ = false;
    std::int64_t cases_ = 0;
    exact_sums::Range massRange_;        // weighted: of every mass seen
    std::vector<exact_sums::Sum> mass_;  // weighted: W (LISTWISE) or per pair, in 2^massUnit
    exact_sums::Range range_;            // of every value seen
    // Packed lower triangle, in 2^(power unit + massUnit).
    std::vector<exact_sums::Sum> pairSum_;
    std::vector<std::int64_t> pairCount_;  // PAIRWISE: packed; LISTWISE: empty (cases_)
    // QSK and BC: LISTWISE per variable; PAIRWISE (a, b) at a * nvar + b, 0-based: the sum of a
    // over the cases in which a and b both have a value. In 2^(unit + massUnit).
    std::vector<exact_sums::Sum> valueSum_;
    // addCases' scratch, sized by reset.
    struct Chunk {
        std::vector<double> values;          // absent values as 0
        std::vector<std::int64_t> q;         // the integers in each variable's unit
        std::vector<std::int64_t> weighted;  // frequency times q
        std::vector<std::int64_t> joint;     // -1 where the integer holds the value, else 0
        std::vector<unsigned char> present, small;
        std::vector<std::int64_t> times;
        std::vector<exact_sums::Range> ranges;
        std::vector<int> unit;
        std::vector<unsigned char> complete;       // every value present and held by its integer
        std::vector<exact_chunk::Sum192> squares;  // per variable: sum f q^2
        std::vector<int> odd;       // per variable, the cases of its present small values
        std::vector<int> oddCount;  // per variable
        std::vector<std::int64_t> maskedI, maskedJ;  // a pair's frequency times q, masked
        bool unitTimes = true;                       // every frequency of the chunk 1
        int bits = 0;                                // every integer below 2^bits in magnitude
        // weighted: the masses, as integers in the chunk's unit massUnit, and which are small.
        std::vector<double> mass;
        std::vector<std::int64_t> qm;
        std::vector<unsigned char> smallMass;
        int massUnit = 0;
    } chunk_;

    int unit() const { return range_.any ? range_.lowest : 0; }
    int massUnit() const { return massRange_.any ? massRange_.lowest : 0; }
    bool fits(const exact_sums::Range& values, const exact_sums::Range& masses,
              std::int64_t moreCases) const;
    int power() const;
    bool withValues() const;
    void refine(const exact_sums::Range& merged, const exact_sums::Range& masses);
    bool addChunk(const double* columns, std::size_t stride, int rows, double missing,
                  const double* frequency, const double* mass);
    void addMasses(int rows, __int128 chunkMass);
    void addWeightedPair(int i, int j, int rows, bool squares);
    bool pairUnits(int i, int j, int& li, int& lj) const;
    void addCounts(int rows);
    void addValueSums(int rows);
    void addAbsolutePair(int i, int j, int rows);
    void addSquaresPair(int i, int j, int rows);
    void addTermsOf(int i, int j, int k);
    void addOddTerms(int i, int j);
    const exact_sums::Sum& valueSumOf(int a, int b) const;  // 0-based
};

#endif  // ORV_MEASURES_DISTANCE_STATE_H
