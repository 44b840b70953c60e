// One row per measure code of the moment routines: what its sums hold (cross-products about the
// means, or plain sums of a term per case, with each variable's plain sum for QSK and BC), the
// term a case adds to a distance's sums, and the finish of an element from its sum. The
// listwise, chunked and pairwise passes all read these rows, so that each formula has one home.
//
// With m the mass of a case (frequency x weight), N and W the sums of the frequencies and of
// the masses of the element's cases (listwise: of every complete case; pairwise: of the pair's),
// S_i = sum m x_i, and `e` the power of two the sum holds (measures/moment_scales.h):
//     SSCP        sum
//     COVARIANCE  sum / (N - 1)
//     PEARSON     sum / sqrt(S_ii S_jj)
//     EUCLIDEAN   sqrt(sum of m (x_i - x_j)^2 / W)
//     CITY        sum of m |x_i - x_j| / W
//     QSK         1 - sum of m min(x_i, x_j) (1/S_i + 1/S_j) / 2
//     BC          sum of m |x_i - x_j| / (S_i + S_j)   (Bray & Curtis 1957)
#ifndef ORV_MEASURES_MOMENT_TRAITS_H
#define ORV_MEASURES_MOMENT_TRAITS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "measures/power_scaling.h"
#include "module/command_codes.h"

namespace moment_detail {

// What the finish of element (i, j) reads besides its sum.
struct ElementTotals {
    double count = 0.0;   // N
    double weight = 0.0;  // W
    double plainI = 0.0;  // S_i and S_j (QSK and BC)
    double plainJ = 0.0;
    double squaresI = 0.0;  // S_ii and S_jj, the sums of squares about the means (PEARSON)
    double squaresJ = 0.0;
};

// The divisor N - 1 of a covariance; 0 when N is not positive.
inline double divisorOf(double count) { return count > 0.0 ? count - 1.0 : 0.0; }

// The rows. `aboutMeans`: the sums are cross-products about the means; `plainSums`: the means
// array holds each variable's plain sum S_i; `distancePower`: how many times a distance's sum
// holds the common scale of its variables (squared differences twice; 0: not a distance, whose
// sums hold the two variables' scales).
template <int Code>
struct Measure;

template <>
struct Measure<kCommandSscp> {
    static constexpr bool aboutMeans = true, plainSums = false;
    static constexpr int distancePower = 0;
    static double finish(double sum, const ElementTotals&, int e, double missing) {
        return unscaledOrMissing(sum, e, missing);
    }
};

template <>
struct Measure<kCommandCovariance> {
    static constexpr bool aboutMeans = true, plainSums = false;
    static constexpr int distancePower = 0;
    static double finish(double sum, const ElementTotals& t, int e, double missing) {
        const double divisor = divisorOf(t.count);
        return divisor > 0.0 ? unscaledOrMissing(sum / divisor, e, missing) : missing;
    }
};

template <>
struct Measure<kCommandPearson> {
    static constexpr bool aboutMeans = true, plainSums = false;
    static constexpr int distancePower = 0;
    // Off the diagonal, from the sums of squares of the element's variables (which do not
    // depend on the scale).
    static double finish(double sum, const ElementTotals& t, int, double missing) {
        if (t.squaresI > 0.0 && t.squaresJ > 0.0)
            return sum / (std::sqrt(t.squaresJ) * std::sqrt(t.squaresI));
        return missing;
    }
    // The same from a pair's own squares, as the running pair sums have always rounded it: one
    // root of the product (the two forms can differ in the last place). Squares of values near
    // the top of the scaling band (about 2^256, not scaled) can have a product beyond a double,
    // or near its bottom one below the normal range; the two roots then, as off the pairs.
    static double finishOfPair(double sum, const ElementTotals& t, double missing) {
        if (!(t.squaresI > 0.0 && t.squaresJ > 0.0)) return missing;
        const double product = t.squaresI * t.squaresJ;
        if (std::isfinite(product) && product >= std::numeric_limits<double>::min())
            return sum / std::sqrt(product);
        return finish(sum, t, 0, missing);
    }
    // The diagonal, once the off-diagonal elements no longer need the sums of squares: 1 where
    // the variable has spread and N > 1.
    static double finishDiagonal(double squares, double divisor, double missing) {
        double e = squares;
        if (e > 0.0) e = 1.0;
        if (!(e > 0.0) || !(divisor > 0.0)) e = missing;
        return e;
    }
};

template <>
struct Measure<kCommandEuclidean> {
    static constexpr bool aboutMeans = false, plainSums = false;
    static constexpr int distancePower = 2;
    static double term(double xi, double xj, double m) {
        const double diff = xi - xj;
        return diff * diff * m;
    }
    static double finish(double sum, const ElementTotals& t, int e, double missing) {
        return t.weight > 0.0 ? unscaledOrMissing(std::sqrt(sum / t.weight), e, missing) : missing;
    }
};

template <>
struct Measure<kCommandCity> {
    static constexpr bool aboutMeans = false, plainSums = false;
    static constexpr int distancePower = 1;
    static double term(double xi, double xj, double m) { return std::abs(xi - xj) * m; }
    static double finish(double sum, const ElementTotals& t, int e, double missing) {
        return t.weight > 0.0 ? unscaledOrMissing(sum / t.weight, e, missing) : missing;
    }
};

template <>
struct Measure<kCommandQsk> {
    static constexpr bool aboutMeans = false, plainSums = true;
    static constexpr int distancePower = 1;
    static double term(double xi, double xj, double m) { return std::min(xi, xj) * m; }
    static double finish(double sum, const ElementTotals& t, int, double missing) {
        if (t.plainI != 0.0 && t.plainJ != 0.0)
            return 1.0 - sum * (1.0 / t.plainI + 1.0 / t.plainJ) / 2.0;
        return missing;
    }
};

template <>
struct Measure<kCommandBrayCurtis> {
    static constexpr bool aboutMeans = false, plainSums = true;
    static constexpr int distancePower = 1;
    static double term(double xi, double xj, double m) {
        return Measure<kCommandCity>::term(xi, xj, m);
    }
    static double finish(double sum, const ElementTotals& t, int, double missing) {
        const double total = t.plainI + t.plainJ;
        return total != 0.0 ? sum / total : missing;
    }
};

// Calls f(std::integral_constant<int, Code>{}) for the measure code `code` (1 to 7) and returns
// its result; `otherwise` for any other code.
template <typename F, typename R>
R forMeasure(int code, F f, R otherwise) {
    switch (code) {
        case kCommandSscp: return f(std::integral_constant<int, kCommandSscp>{});
        case kCommandCovariance: return f(std::integral_constant<int, kCommandCovariance>{});
        case kCommandPearson: return f(std::integral_constant<int, kCommandPearson>{});
        case kCommandEuclidean: return f(std::integral_constant<int, kCommandEuclidean>{});
        case kCommandCity: return f(std::integral_constant<int, kCommandCity>{});
        case kCommandQsk: return f(std::integral_constant<int, kCommandQsk>{});
        case kCommandBrayCurtis: return f(std::integral_constant<int, kCommandBrayCurtis>{});
        default: return otherwise;
    }
}

// The rows' flags for a code known only at run time (false and 0 for a code that is not a
// moment measure).
constexpr bool tracksMeans(int code) { return isMeanCommand(code); }
constexpr bool tracksSums(int code) { return code == kCommandQsk || code == kCommandBrayCurtis; }
constexpr bool isDistance(int code) { return isDistanceCommand(code); }
constexpr int distancePower(int code) {
    return code == kCommandEuclidean ? 2 : isDistance(code) ? 1 : 0;
}
static_assert(Measure<kCommandSscp>::aboutMeans == tracksMeans(kCommandSscp) &&
                  Measure<kCommandPearson>::aboutMeans == tracksMeans(kCommandPearson) &&
                  Measure<kCommandQsk>::plainSums == tracksSums(kCommandQsk) &&
                  Measure<kCommandBrayCurtis>::plainSums == tracksSums(kCommandBrayCurtis) &&
                  Measure<kCommandEuclidean>::distancePower == distancePower(kCommandEuclidean) &&
                  Measure<kCommandCity>::distancePower == distancePower(kCommandCity),
              "the run-time flags agree with the rows");

// The contribution of one row of mass m to element (i, j) of a distance's sums.
template <int Code>
inline double distanceTerm(double xi, double xj, double m) {
    return Measure<Code>::term(xi, xj, m);
}

// Element (i, j) of measure `code` (SSCP, COVARIANCE, PEARSON, the distances; PEARSON off the
// diagonal only) from its sum.
inline double finishElement(int code, double sum, const ElementTotals& t, int e, double missing) {
    return forMeasure(
        code, [&](auto c) { return Measure<decltype(c)::value>::finish(sum, t, e, missing); }, sum);
}

// Element (i, j) of SSCP, COVARIANCE or PEARSON from exact sums over n cases: SSCP, and
// PEARSON's diagonal until the interrupt has been asked for, the centred product itself
// (`emptySscp` without a case); COVARIANCE the centred product over n - 1; PEARSON the
// correlation. `centred(divisor)` and `correlation()` read the exact sums of the element.
template <typename Centred, typename Correlation>
double exactElement(int code, bool diagonal, std::int64_t n, double emptySscp, double missing,
                    Centred centred, Correlation correlation) {
    if (code == kCommandSscp) return n > 0 ? centred(1) : emptySscp;
    if (code == kCommandPearson && diagonal) return n > 0 ? centred(1) : 0.0;
    if (code == kCommandCovariance) return n > 1 ? centred(n - 1) : missing;
    return correlation();
}

}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_TRAITS_H
