// The mergeable state of a PAIRWISE moment pass (SSCP, COVARIANCE, PEARSON): for every pair of
// variables (a variable with itself included) the number of cases in which both have a value
// (their frequencies summed, whole numbers from 1 to 2^20) and, over those cases, the exact sums
// (each case's terms times its frequency) of each one's values, of their squares and of their
// products, as measures/moment_state.h keeps them for complete cases. Each pair's mean, sums
// about its means, covariance and standard deviation are the exact values rounded once; merge is
// exact, so any split into blocks, parts or processes gives the same bits.
// A weighted state keeps, per pair, also W = sum m of the masses m = frequency x weight of its
// cases, and every sum holds m times its terms, exactly as the weighted listwise state does
// (measures/moment_state.h, its bounds too); a pair's mean is S / W, its sums about the means
// (W P - S_i S_j) / W, its covariance that over the pair's count less 1.
#ifndef ORV_MEASURES_PAIRWISE_MOMENT_STATE_H
#define ORV_MEASURES_PAIRWISE_MOMENT_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/exact_sums.h"
#include "measures/exact_chunk.h"

class PairwiseMomentState {
public:
    // An empty state of `nvar` variables, weighted or not; false when memory ran out.
    bool reset(int nvar, bool weighted = false);
    int variables() const { return nvar_; }
    bool exact() const { return exact_; }
    bool weighted() const { return withMass_; }

    // Adds cases held column by column (variable v, 0-based, of case k at
    // columns[v * stride + k]); a value equal to `missing` is absent. Each case stands for
    // frequency[k] cases (a whole number from 1 to 2^20; null: 1 each), in every pair's count and
    // sums. False (the state unchanged) when the state would stop being exact with them, or a
    // frequency is not such a whole number.
    // A weighted state takes each case's mass mass[k] > 0 (given there, null otherwise).
    bool addCases(const double* columns, std::size_t stride, int rows, double missing,
                  const double* frequency = nullptr, const double* mass = nullptr);
    // this += other; false, unchanged, when the sum would not be exact.
    bool merge(const PairwiseMomentState& other);

    // The finish, 1-based, either order, each rounded once; `missing` where a value does not
    // exist or does not fit a double.
    std::int64_t count(int i, int j) const;
    // W of the pair's cases rounded once (weighted), else the count.
    double pairMass(int i, int j) const;
    // The mean of variable a over the cases of pair (a, b); of a's own cases when a = b.
    // `once` false: a weighted state gives this and the next two as the quotient of two
    // correctly rounded doubles (within 1.5 units in the last place), for the running arrays
    // written after every block; true: the exact value rounded once.
    double pairMean(int a, int b, double missing, bool once = true) const;
    // sum (x_a - pairMean(a, b))^2 over the cases of pair (a, b), rounded on the scale 2^-2s.
    double pairSquares(int a, int b, int s, double missing, bool once = true) const;
    // sum (x_i - mean_i)(x_j - mean_j) over the pair's cases / divisor (1 or n - 1), on the
    // scale 2^-(si + sj).
    double centredProduct(int i, int j, std::int64_t divisor, int si, int sj, double missing,
                          bool once = true) const;
    // r over the pair's cases (missing when one has no spread there); the diagonal as
    // MomentState::correlation.
    double correlation(int i, int j, double missing) const;
    // The standard deviation of variable j over its own cases.
    double standardDeviation(int j, double missing) const;
    bool hasValue(int i) const;
    int highestBit(int i) const;

    std::vector<unsigned char> serialise() const;
    bool deserialise(const unsigned char* bytes, std::size_t size);

private:
    struct Pair {
        std::int64_t count = 0;
        exact_sums::Sum sumHigh{};  // the higher-numbered variable's values, sum_i x
        exact_sums::Sum sumLow{};   // the lower's, sum_j x
        exact_sums::Sum squareHigh{};
        exact_sums::Sum squareLow{};
        exact_sums::Sum cross{};
        exact_sums::Sum mass{};  // weighted: W, in 2^massUnit()
    };
    int nvar_ = 0;
    bool exact_ = true;
    bool withMass_ = false;
    exact_sums::Range massRange_;  // weighted: of every mass seen
    std::int64_t cases_ = 0;       // every case added, with values or not (frequencies summed)
    int frequencyBits_ = 0;        // the chunk in hand's: bits of its largest frequency
    std::vector<exact_sums::Range> range_;
    std::vector<Pair> pair_;  // packed lower triangle
    // addCases' scratch, sized by reset.
    std::vector<double> values_;
    std::vector<std::int64_t> q_;
    std::vector<std::int64_t> fq_;     // frequency times q, with frequencies
    std::vector<std::int64_t> times_;  // the chunk's frequencies
    std::vector<unsigned char> present_, small_;
    std::vector<int> absent_;  // per variable, the chunk's cases without a value
    std::vector<int> absentCount_, chunkUnit_, bits_;
    std::vector<exact_sums::Range> scratchRange_, scratchMerged_;
    std::vector<__int128> total_;               // per variable, over the chunk
    std::vector<exact_chunk::Sum192> squares_;  // per variable, over the chunk
    // The weighted chunk's: masses as integers and which are small, m q per variable and case
    // and its three pieces, each variable's sum of m q and the piece sums of m q^2.
    std::vector<std::int64_t> qm_;
    std::vector<unsigned char> smallMass_;
    std::vector<__int128> mq_;
    std::vector<std::int64_t> pieces_;
    std::vector<exact_chunk::Sum192> massTotal_;
    std::vector<__int128> massSquares_;  // 3 per variable
    int chunkMassUnit_ = 0;

    int unit(int v) const;
    int massUnit() const;
    bool fits(const exact_sums::Range* ranges, std::int64_t moreCases,
              std::vector<exact_sums::Range>& out,
              const exact_sums::Range& masses = exact_sums::Range{}) const;
    void refine(const std::vector<exact_sums::Range>& ranges,
                const exact_sums::Range& masses = exact_sums::Range{});
    bool addWeightedChunk(const double* columns, std::size_t stride, int rows, double missing,
                          const double* frequency, const double* mass);
    void addWeightedPairChunk(int i, int j, int rows);
    void addWeightedSmallTerms(int rows, const double* mass);
    // n S_xy - S_x S_y of the pair's sums, n the count or (weighted) W.
    exact_sums::Sum numerator(const Pair& p, const exact_sums::Sum& xy, const exact_sums::Sum& x,
                              const exact_sums::Sum& y) const;
    // The pair's denominator count divisor, or (weighted) W divisor.
    exact_sums::Sum denominator(const Pair& p, std::int64_t divisor) const;
    // numerator 2^exponent / denominator: rounded once, or (not `once`) the quotient of the two
    // rounded.
    static double quotient(const exact_sums::Sum& numerator, const exact_sums::Sum& denominator,
                           int exponent, bool once);
    void takeValues(const double* columns, std::size_t stride, int rows, double missing);
    bool addChunk(const double* columns, std::size_t stride, int rows, double missing,
                  const double* frequency);
    void addPairChunk(int i, int j, int rows, bool withFrequency);
    void addSmallTerms(int rows, bool withFrequency);
    const Pair& pairOf(int i, int j) const;  // 0-based, either order
};

#endif  // ORV_MEASURES_PAIRWISE_MOMENT_STATE_H
