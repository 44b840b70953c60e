// The last step of each rank coefficient, from its counts and sums: Spearman's rho as the
// Pearson correlation of midranks (provisional-means update, Welford 1962), Goodman-Kruskal
// gamma (1954), Guttman's monotonicity coefficient mu2 and Kendall's tau-b (1945). The direct
// and the fast routines both form their results here, so equal counts give equal bits.
#ifndef ORV_MEASURES_RANK_COEFFICIENTS_H
#define ORV_MEASURES_RANK_COEFFICIENTS_H

#include <cmath>
#include <cstdint>

// Adds t(t - 1) of one tie group of t equal values to a single-precision tie sum.
inline float AddTieGroup(float tieSum, int t) {
    const float tf = static_cast<float>(t);
    return tieSum + tf * (tf - 1.0f);
}

// The same in double precision, exact while the sum stays below 2^53.
inline double AddTieGroupExact(double tieSum, int t) {
    const double td = static_cast<double>(t);
    return tieSum + td * (td - 1.0);
}

// Running means and centred sums of squares and cross-products of two rank vectors, updated
// one case at a time. Both deviations are taken before either mean moves.
struct RankMoments {
    double count = 0.0;
    double meanA = 0.0;
    double meanB = 0.0;
    double sumAA = 0.0;
    double sumBB = 0.0;
    double sumAB = 0.0;

    void add(double a, double b) {
        count = count + 1.0;
        const double c = count;
        const double w = 1.0 - 1.0 / c;
        const double dA = a - meanA;
        const double dB = b - meanB;
        meanA = meanA + dA / c;
        sumAA = sumAA + w * dA * dA;
        meanB = meanB + dB / c;
        sumBB = sumBB + w * dB * dB;
        sumAB = sumAB + w * dA * dB;
    }

    // The correlation, or `missing` below two cases or when either vector has no spread.
    double correlation(double missing) const {
        if (count <= 1.0 || sumAA == 0.0 || sumBB == 0.0) return missing;
        return sumAB / (std::sqrt(sumAA) * std::sqrt(sumBB));
    }
};

// Gamma = (C - D) / (C + D); `missing` when no case pair is concordant or discordant.
inline double GammaFromCounts(std::int64_t concordant, std::int64_t discordant, double missing) {
    const double c = static_cast<double>(concordant);
    const double d = static_cast<double>(discordant);
    if (c + d == 0.0) return missing;
    return (c - d) / (c + d);
}

// Tau-b = 2(C - D) / sqrt((N - Tx)(N - Ty)) with N = m(m - 1) and the tie sums Tx, Ty of
// t(t - 1); `missing` when the denominator is not positive (all cases tied on one variable).
inline double TauFromCounts(std::int64_t concordant, std::int64_t discordant, int m, double tiesX,
                            double tiesY, double missing) {
    const double pairs = static_cast<double>(m) * (static_cast<double>(m) - 1.0);
    const double den = std::sqrt((pairs - tiesX) * (pairs - tiesY));
    if (!(den > 0.0)) return missing;
    return 2.0 * (static_cast<double>(concordant) - static_cast<double>(discordant)) / den;
}

#endif  // ORV_MEASURES_RANK_COEFFICIENTS_H
