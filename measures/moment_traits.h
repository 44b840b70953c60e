// What each measure code accumulates: whether its sums are about the means (SSCP, COVARIANCE,
// PEARSON) or plain sums of a term per case (the distances EUCLIDEAN, CITY, QSK and BC), with
// the plain sums of each variable for QSK and BC, and each distance's term.
#ifndef ORV_MEASURES_MOMENT_TRAITS_H
#define ORV_MEASURES_MOMENT_TRAITS_H

#include <algorithm>
#include <cmath>

#include "module/command_codes.h"

namespace moment_detail {

constexpr bool tracksMeans(int code) { return isMeanCommand(code); }
constexpr bool tracksSums(int code) { return code == kCommandQsk || code == kCommandBrayCurtis; }

constexpr bool isDistance(int code) {
    return code == kCommandEuclidean || code == kCommandCity || code == kCommandQsk ||
           code == kCommandBrayCurtis;
}
// How many times a sum holds the scale of its variables: squared differences twice, the other
// distance sums once (the moment sums hold the two variables' scales, see below).
constexpr int distancePower(int code) { return code == kCommandEuclidean ? 2 : 1; }

// The contribution of one row of mass m to element (i, j) of a distance's sums.
template <int Code>
inline double distanceTerm(double xi, double xj, double m) {
    const double diff = xi - xj;
    if constexpr (Code == kCommandEuclidean) return diff * diff * m;
    if constexpr (Code == kCommandQsk) return std::min(xi, xj) * m;
    return std::abs(diff) * m;  // CITY and BC
}


}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_TRAITS_H
