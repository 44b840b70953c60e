// Numerical services of the kernel.
//  * Cholesky factorisation of a packed symmetric matrix (Golub & Van Loan, Matrix Computations,
//    4th ed., Alg. 4.2.2), with the determinant as the product of the squared pivots.
//  * Chi-square and beta distribution functions and quantiles from Boost.Math (regularised
//    incomplete gamma and beta functions and their inverses; DiDonato & Morris 1986, 1992).
//  * ln Gamma from Boost.Math (Lanczos approximation).
//  * The sweep operator on a packed matrix (Beaton 1964; Goodnight 1979, "A tutorial on the
//    SWEEP operator"), in the sign convention that leaves the negated inverse on the swept block.
//  * The singular value decomposition by Eigen's one-sided Jacobi method (Demmel & Veselic 1992).
#include "kernel/numerics/numerics.h"

#include <Eigen/Dense>
#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <exception>
#include <limits>

#include "kernel/core/constants.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Boost reports domain errors, poles and overflow by value (NaN or infinity) instead of
// throwing; whatever is not a finite result is turned into NaN by the callers below.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

double finiteOrNaN(double value) { return std::isfinite(value) ? value : kNaN; }

// Runs a Boost evaluation; anything it throws despite the policy, or a non-finite result,
// becomes NaN, so no exception leaves the kernel.
template <typename Evaluation>
double guarded(Evaluation evaluation) {
    try {
        return finiteOrNaN(evaluation());
    } catch (const std::exception&) {
        return kNaN;
    }
}

bool positiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

// A Cholesky pivot must exceed this fraction of its diagonal element: below it the matrix is
// singular up to rounding (the rounding error of a pivot is of order n * epsilon * |a_ii|).
constexpr double kCholeskyRelativeFloor = 1.0e-12;

}  // namespace

// ----- Cholesky -----

CholeskyResult choleskyPacked(double* packed, int order) {
    CholeskyResult result;
    if (!packed || order < 1) {
        result.status = -1;
        return result;
    }
    const auto n = static_cast<std::size_t>(order);
    double determinant = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double diagonal = packed[packedOffset(j, j)];
        double pivot = diagonal;
        for (std::size_t k = 0; k < j; ++k)
            pivot -= packed[packedOffset(j, k)] * packed[packedOffset(j, k)];
        if (!std::isfinite(pivot) || pivot <= 0.0 || pivot <= kCholeskyRelativeFloor * diagonal) {
            result.status = static_cast<int>(j) + 1;
            return result;  // no determinant is claimed for a matrix that is not positive definite
        }
        const double root = std::sqrt(pivot);
        packed[packedOffset(j, j)] = root;
        for (std::size_t i = j + 1; i < n; ++i) {
            double sum = packed[packedOffset(i, j)];
            for (std::size_t k = 0; k < j; ++k)
                sum -= packed[packedOffset(i, k)] * packed[packedOffset(j, k)];
            packed[packedOffset(i, j)] = sum / root;
        }
        determinant *= pivot;
    }
    result.determinant = determinant;
    return result;
}

// ----- distributions -----

double chiSquareCdf(double x, double degrees) {
    if (std::isnan(x) || !positiveFinite(degrees)) return kNaN;
    if (x <= 0.0) return 0.0;
    if (std::isinf(x)) return 1.0;
    return guarded([&] {
        return boost::math::cdf(boost::math::chi_squared_distribution<double, QuietPolicy>(degrees),
                                x);
    });
}

// The upper tail is evaluated as Boost's complement, not as 1 - cdf, which would round every
// tail below half an ulp of 1 (about 1.1e-16) to 0.
double chiSquareUpperTail(double x, double degrees) {
    if (std::isnan(x) || !positiveFinite(degrees)) return kNaN;
    if (x <= 0.0) return 1.0;
    if (std::isinf(x)) return 0.0;
    return guarded([&] {
        return boost::math::cdf(boost::math::complement(
            boost::math::chi_squared_distribution<double, QuietPolicy>(degrees), x));
    });
}

double chiSquareQuantile(double probability, double degrees) {
    // The quantile of 1 is +infinity, which no double result can carry: outside the domain.
    if (!(probability >= 0.0 && probability < 1.0) || !positiveFinite(degrees)) return kNaN;
    if (probability == 0.0) return 0.0;
    return guarded([&] {
        return boost::math::quantile(
            boost::math::chi_squared_distribution<double, QuietPolicy>(degrees), probability);
    });
}

double betaCdf(double x, double a, double b) {
    if (std::isnan(x) || !positiveFinite(a) || !positiveFinite(b)) return kNaN;
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    return guarded([&] { return boost::math::ibeta(a, b, x, QuietPolicy()); });
}

// 1 - I_x(a, b) = I_{1-x}(b, a), by Boost's complementary incomplete beta function.
double betaUpperTail(double x, double a, double b) {
    if (std::isnan(x) || !positiveFinite(a) || !positiveFinite(b)) return kNaN;
    if (x <= 0.0) return 1.0;
    if (x >= 1.0) return 0.0;
    return guarded([&] { return boost::math::ibetac(a, b, x, QuietPolicy()); });
}

double betaQuantile(double probability, double a, double b) {
    if (!(probability >= 0.0 && probability <= 1.0) || !positiveFinite(a) || !positiveFinite(b))
        return kNaN;
    if (probability == 0.0) return 0.0;
    if (probability == 1.0) return 1.0;
    return guarded([&] { return boost::math::ibeta_inv(a, b, probability, QuietPolicy()); });
}

double logGamma(double x) {
    if (!std::isfinite(x)) return kNaN;
    if (x <= 0.0 && x == std::floor(x)) return kNaN;  // a pole of Gamma
    return guarded([&] { return boost::math::lgamma(x, QuietPolicy()); });
}

// ----- sweep -----
//
// Sweeping pivot k of a symmetric A with d = a_kk:
//     a_kk <- -1/d,   a_ik <- a_ik/d (i != k),   a_ij <- a_ij - a_ik a_kj / d (i, j != k).
// After the pivots of a set S are swept in turn, the S block holds -(A_SS)^-1, the S x T block the
// regression coefficients A_SS^-1 A_ST and the T block the residual A_TT - A_TS A_SS^-1 A_ST. The
// pivot met when k is swept is the variance of k conditional on the variables swept before, so
// the product of the pivots is det A_SS.
//
// Tolerance: pivot k is refused when it is not positive or is below tolerance x a_kk as it was
// before the sweep began. The test is relative to the variable's own variance, so the result does
// not depend on the units of measurement; a pivot so refused means the variable is (nearly) a
// linear combination of those swept before it.

namespace {

void sweepOnePivot(double* packed, std::size_t n, std::size_t k) {
    const double pivot = packed[packedOffset(k, k)];
    for (std::size_t i = 0; i < n; ++i) {
        if (i == k) continue;
        const double aik = packed[packedOffset(i, k)];
        for (std::size_t j = 0; j <= i; ++j) {
            if (j == k) continue;
            packed[packedOffset(i, j)] -= aik * packed[packedOffset(j, k)] / pivot;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (i != k) packed[packedOffset(i, k)] /= pivot;
    packed[packedOffset(k, k)] = -1.0 / pivot;
}

}  // namespace

SweepResult sweepPacked(double* packed, int order, float* flags, double tolerance,
                        double* originalDiagonal) {
    SweepResult result;
    if (!packed || !flags || !originalDiagonal || order < 1) return result;
    const auto n = static_cast<std::size_t>(order);
    for (std::size_t k = 0; k < n; ++k) originalDiagonal[k] = packed[packedOffset(k, k)];
    for (std::size_t k = 0; k < n; ++k) {
        if (flags[k] != 1.0f) continue;
        const double pivot = packed[packedOffset(k, k)];
        const bool acceptable = std::isfinite(pivot) && pivot > 0.0 &&
                                pivot >= tolerance * originalDiagonal[k];
        if (!acceptable) {
            ++result.failed;
            continue;
        }
        result.logDeterminant += std::log(pivot);
        sweepOnePivot(packed, n, k);
        flags[k] = 0.0f;
        ++result.swept;
    }
    // A refused variable's diagonal is its residual variance, >= 0 in exact arithmetic; callers
    // tell swept from unswept variables by the sign, so a rounding residue below zero is cleared.
    for (std::size_t k = 0; k < n; ++k)
        if (flags[k] == 1.0f && packed[packedOffset(k, k)] < 0.0) packed[packedOffset(k, k)] = 0.0;
    return result;
}

// ----- singular value decomposition -----

bool singularValueDecomposition(double* a, int rows, int columns, int ld, double* u, double* v) {
    if (!a || rows < 1 || columns < 1 || ld < rows) return false;
    using Matrix = Eigen::MatrixXd;
    const Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> input(a, rows, columns,
                                                                  Eigen::OuterStride<>(ld));
    if (!input.allFinite()) return false;
    const int options = (u || v) ? (Eigen::ComputeThinU | Eigen::ComputeThinV) : 0;
    const Matrix copy = input;  // the decomposition reads a before a is overwritten
    Eigen::JacobiSVD<Matrix> svd(copy, options);
    const Eigen::VectorXd& values = svd.singularValues();  // decreasing, non-negative
    const int count = static_cast<int>(values.size());
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) a[r + static_cast<std::size_t>(c) * ld] = 0.0;
    for (int l = 0; l < count; ++l) a[l + static_cast<std::size_t>(l) * ld] = values(l);
    // Vector l as row l: component r at column r.
    const auto storeRows = [&](double* target, const Matrix& vectors) {
        for (int l = 0; l < count; ++l)
            for (int r = 0; r < vectors.rows(); ++r)
                target[l + static_cast<std::size_t>(r) * ld] = vectors(r, l);
    };
    if (u) storeRows(u, svd.matrixU());
    if (v && v != u) storeRows(v, svd.matrixV());
    return true;
}

}  // namespace orv::kernel

// ----- the C entry points -----

using namespace orv::kernel;

namespace {

double missingIfNaN(double value) { return std::isnan(value) ? kMissingCode : value; }

bool isMissing(const double* value) { return !value || *value == kMissingCode; }

// One of the distribution functions chosen by the distribution code; the chi-square takes its
// degrees of freedom from the first parameter only.
double distributionCall(const double* argument, const double* parameter1, const double* parameter2,
                        const int* code, double (*chiSquare)(double, double),
                        double (*beta)(double, double, double)) {
    if (isMissing(argument) || isMissing(parameter1) || !code) return kMissingCode;
    switch (*code) {
        case kDistChiSquare: return missingIfNaN(chiSquare(*argument, *parameter1));
        case kDistBeta:
            if (isMissing(parameter2)) return kMissingCode;
            return missingIfNaN(beta(*argument, *parameter1, *parameter2));
        default: return kMissingCode;
    }
}

}  // namespace

extern "C" {

void CHOLI_EX(double* matrix, double* det, const int* n, const int* p, int* status) {
    CholeskyResult result;
    if (!n || !p || static_cast<long long>(*p) < static_cast<long long>(*n) * (*n + 1) / 2)
        result.status = -1;  // the packed size cannot hold the matrix
    else
        result = choleskyPacked(matrix, *n);
    if (det) *det = result.determinant;
    if (status) *status = result.status;
}

double CDF_EX(const double* x, const double* parameter1, const double* parameter2,
              const int* code) {
    return distributionCall(x, parameter1, parameter2, code, chiSquareCdf, betaCdf);
}

double CDFC_EX(const double* x, const double* parameter1, const double* parameter2,
               const int* code) {
    return distributionCall(x, parameter1, parameter2, code, chiSquareUpperTail, betaUpperTail);
}

double CDFINV_EX(const double* probability, const double* parameter1, const double* parameter2,
                 const int* code) {
    return distributionCall(probability, parameter1, parameter2, code, chiSquareQuantile,
                            betaQuantile);
}

double DLGAM_EX(const double* x) {
    if (isMissing(x)) return kMissingCode;
    return missingIfNaN(logGamma(*x));
}

void DPVTLM_EX(const int* n, double* matrix, float* flags, double* work1, double* work2,
               const float* tolerance, int* scratch, double* L) {
    const int order = n ? *n : 0;
    const double tol = tolerance ? static_cast<double>(*tolerance) : 0.0;
    const SweepResult result = sweepPacked(matrix, order, flags, tol, work2);
    if (work1) work1[0] = static_cast<double>(result.failed);
    if (scratch) *scratch = result.swept;
    if (L) *L = order > 0 ? result.logDeterminant / order : 0.0;
}

void SVDECO_EX(double* a, const int* job, double* u, int* ld, double* v, const int* m, const int* n,
               double* /*scratch*/) {
    if (!ld || !m || !n) return;
    const bool vectors = job && *job == 1;
    if (!singularValueDecomposition(a, *m, *n, *ld, vectors ? u : nullptr, vectors ? v : nullptr) &&
        a && *m >= 1 && *n >= 1 && *ld >= *m) {
        // A value that is not finite has no decomposition: the singular values are missing.
        for (int l = 0; l < std::min(*m, *n); ++l)
            a[l + static_cast<std::size_t>(l) * *ld] = kMissingCode;
    }
}

}  // extern "C"
