// The kernel's numerical services: Cholesky factorisation and determinant of a packed matrix, the
// chi-square and beta distribution functions and their inverses, ln Gamma, the sweep operator on
// a packed matrix, and the singular value decomposition. The C entry points CHOLI_EX, CDF_EX,
// CDFC_EX, CDFINV_EX, DLGAM_EX, DPVTLM_EX and SVDECO_EX only convert their arguments and call
// these.
//
// A packed matrix of order n is the lower triangle stored row by row: element (i, j), i >= j,
// counted from 0, at i(i+1)/2 + j.
#ifndef ORV_KERNEL_NUMERICS_H
#define ORV_KERNEL_NUMERICS_H

#include <cstddef>

namespace orv::kernel {

// Offset of element (i, j) of a packed matrix, both counted from 0, any order of the indices.
inline constexpr std::size_t packedOffset(std::size_t i, std::size_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// ----- Cholesky -----
struct CholeskyResult {
    int status = 0;            // 0 success; k > 0: pivot k (from 1) not positive; -1 bad arguments
    double determinant = 0.0;  // product of the squared diagonal of the factor; 0 on failure
};
// Factors the packed symmetric matrix A = L L^T in place (L on the lower triangle). A pivot that
// is not above a tiny multiple of its own diagonal counts as failure, so that a matrix singular
// up to rounding is not reported as positive definite.
CholeskyResult choleskyPacked(double* packed, int order);

// ----- distributions -----
// Every function returns NaN for arguments outside its domain (the C layer turns NaN into the
// missing-value code). The distribution functions are defined on the whole real line.
double chiSquareCdf(double x, double degrees);
// The upper tail 1 - F(x), evaluated directly so that it keeps its relative precision however
// small it is.
double chiSquareUpperTail(double x, double degrees);
double chiSquareQuantile(double probability, double degrees);
// The regularised incomplete beta function I_x(a, b) and its inverse in x.
double betaCdf(double x, double a, double b);
double betaUpperTail(double x, double a, double b);  // 1 - I_x(a, b)
double betaQuantile(double probability, double a, double b);
// ln |Gamma(x)|; NaN at the poles (0, -1, -2, ...).
double logGamma(double x);

// ----- sweep -----
struct SweepResult {
    int swept = 0;                // pivots swept
    int failed = 0;               // flagged pivots left unswept (below tolerance)
    double logDeterminant = 0.0;  // ln det of the swept block before the sweep
};
// Sweeps the packed matrix of `order` in place on every variable whose flag is 1, in order.
// `originalDiagonal` receives the diagonal before the sweep (order elements). See numerics.cpp
// for the tolerance rule and the sign convention.
SweepResult sweepPacked(double* packed, int order, float* flags, double tolerance,
                        double* originalDiagonal);

// ----- singular value decomposition -----
// a: rows x columns, column-major with leading dimension ld (ld >= rows). On return the
// singular values s_1 >= s_2 >= ... on the diagonal of a and zeros elsewhere. When u is not
// null, left singular vector l (from 1) is row l of u: component r at u[(l-1) + (r-1) ld]; v
// likewise for the right singular vectors when it is not null. Returns false (leaving every
// array untouched) when the sizes are invalid or a holds a value that is not finite.
bool singularValueDecomposition(double* a, int rows, int columns, int ld, double* u, double* v);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_NUMERICS_H
