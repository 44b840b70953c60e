// An independent EM for the tests: dense matrices, Gauss-Jordan inversion, and the textbook
// E- and M-steps for a multivariate normal, t or contaminated normal model with missing values
// (Little and Rubin 2002, sections 8.2.1 and 12.1; Little 1988), with the M-step divisor
// W - 1 of the module. Values on the data scale, NaN for a missing value.
#ifndef ORV_TESTS_ESTIMATION_EM_REFERENCE_H
#define ORV_TESTS_ESTIMATION_EM_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace orv::test {

using Dense = std::vector<double>;  // row-major, order n
using Data = std::vector<std::vector<double>>;

inline Dense identityMatrix(int n) {
    Dense a(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) a[i * n + i] = 1.0;
    return a;
}

// Inverse by Gauss-Jordan elimination with partial pivoting; logDet receives ln det A
// (A is assumed positive definite).
inline Dense invert(Dense a, int n, double* logDet = nullptr) {
    Dense inv = identityMatrix(n);
    double ld = 0.0;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
        if (pivot != c) {
            for (int k = 0; k < n; ++k) {
                std::swap(a[c * n + k], a[pivot * n + k]);
                std::swap(inv[c * n + k], inv[pivot * n + k]);
            }
        }
        const double d = a[c * n + c];
        ld += std::log(std::fabs(d));
        for (int k = 0; k < n; ++k) {
            a[c * n + k] /= d;
            inv[c * n + k] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            if (f == 0.0) continue;
            for (int k = 0; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
                inv[r * n + k] -= f * inv[c * n + k];
            }
        }
    }
    if (logDet) *logDet = ld;
    return inv;
}

inline Dense denseFromPacked(const std::vector<double>& packed, int n) {
    Dense a(static_cast<std::size_t>(n * n));
    std::size_t e = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j, ++e) a[i * n + j] = a[j * n + i] = packed[e];
    return a;
}

inline std::vector<double> packedFromDense(const Dense& a, int n) {
    std::vector<double> packed;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) packed.push_back(a[i * n + j]);
    return packed;
}

// The block of a over the index lists rows x columns.
inline Dense block(const Dense& a, int n, const std::vector<int>& rows,
                   const std::vector<int>& columns) {
    Dense b;
    for (int r : rows)
        for (int c : columns) b.push_back(a[r * n + c]);
    return b;
}

enum class Model { Normal, T, Contaminated };

struct ModelChoice {
    Model model = Model::Normal;
    double nu = 5.0;       // t
    double epsilon = 0.0;  // contaminated
    double lambda = 1.0;
};

struct Estimate {
    std::vector<double> mean;
    Dense covariance;  // dense, order n
    double weightSum = 0.0;
    double logLikelihood = 0.0;  // of the pass, at the parameters it started from
};

// The weight of a case with k present values and squared distance d2, and the log-density of
// its present values (full normalising constants, exact ln sqrt(2 pi)).
inline std::pair<double, double> caseWeightAndLogDensity(const ModelChoice& choice, int k,
                                                         double d2, double logDetOo) {
    const double kk = k;
    const double normal = -0.5 * kk * std::log(2.0 * M_PI) - 0.5 * logDetOo - 0.5 * d2;
    switch (choice.model) {
        case Model::Normal: return {1.0, normal};
        case Model::T: {
            const double nu = choice.nu;
            const double w = (nu + kk) / (nu + d2);
            const double logDensity = std::lgamma((nu + kk) / 2) - std::lgamma(nu / 2) -
                                      0.5 * kk * std::log(nu * M_PI) - 0.5 * logDetOo -
                                      0.5 * (nu + kk) * std::log1p(d2 / nu);
            return {w, logDensity};
        }
        case Model::Contaminated: {
            // Mixture densities: f1 of N(mu, S), f2 of N(mu, S / lambda).
            const double e = choice.epsilon, l = choice.lambda;
            const double logF1 = normal;
            const double logF2 = normal + 0.5 * kk * std::log(l) + 0.5 * (1.0 - l) * d2;
            const double a = (1.0 - e) * std::exp(logF1), b = e * std::exp(logF2);
            // Posterior expected precision factor: 1 under f1, lambda under f2.
            return {(a * 1.0 + b * l) / (a + b), std::log(a + b)};
        }
    }
    return {1.0, normal};
}

// One EM pass from (mean, covariance) over data.
inline Estimate emPass(const Data& data, const std::vector<double>& mean, const Dense& cov,
                       const ModelChoice& choice) {
    const int n = static_cast<int>(mean.size());
    std::vector<double> t1(n, 0.0);
    Dense t2(static_cast<std::size_t>(n * n), 0.0);
    Estimate out;
    for (const auto& x : data) {
        std::vector<int> o, m;
        for (int j = 0; j < n; ++j) (std::isnan(x[j]) ? m : o).push_back(j);
        if (o.empty()) continue;
        const int k = static_cast<int>(o.size());
        double logDet = 0.0;
        const Dense soo = invert(block(cov, n, o, o), k, &logDet);
        std::vector<double> r(k);
        for (int a = 0; a < k; ++a) r[a] = x[o[a]] - mean[o[a]];
        double d2 = 0.0;
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) d2 += r[a] * soo[a * k + b] * r[b];
        const auto [w, logDensity] = caseWeightAndLogDensity(choice, k, d2, logDet);
        out.weightSum += w;
        out.logLikelihood += logDensity;
        // Conditional mean and covariance of the missing values.
        std::vector<double> xhat = x;
        Dense c(static_cast<std::size_t>(n * n), 0.0);
        const Dense smo = block(cov, n, m, o);
        Dense beta(m.size() * k, 0.0);  // S_mo S_oo^-1
        for (std::size_t a = 0; a < m.size(); ++a)
            for (int b = 0; b < k; ++b)
                for (int u = 0; u < k; ++u) beta[a * k + b] += smo[a * k + u] * soo[u * k + b];
        for (std::size_t a = 0; a < m.size(); ++a) {
            double v = mean[m[a]];
            for (int b = 0; b < k; ++b) v += beta[a * k + b] * r[b];
            xhat[m[a]] = v;
            for (std::size_t b = 0; b < m.size(); ++b) {
                double s = cov[m[a] * n + m[b]];
                for (int u = 0; u < k; ++u) s -= beta[a * k + u] * cov[o[u] * n + m[b]];
                c[m[a] * n + m[b]] = s;
            }
        }
        for (int i = 0; i < n; ++i) {
            t1[i] += w * xhat[i];
            for (int j = 0; j < n; ++j) t2[i * n + j] += w * (xhat[i] * xhat[j] + c[i * n + j]);
        }
    }
    const double w = out.weightSum;
    out.mean.resize(n);
    out.covariance.assign(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) out.mean[i] = t1[i] / w;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            out.covariance[i * n + j] = (t2[i * n + j] - t1[i] * t1[j] / w) / (w - 1.0);
    return out;
}

// Complete-case means and covariance (divisor N - 1): the starting values of the module.
inline Estimate completeCaseEstimate(const Data& data, int n) {
    Estimate e;
    e.mean.assign(n, 0.0);
    e.covariance.assign(static_cast<std::size_t>(n * n), 0.0);
    int count = 0;
    for (const auto& x : data) {
        bool complete = true;
        for (int j = 0; j < n; ++j) complete = complete && !std::isnan(x[j]);
        if (!complete) continue;
        ++count;
        for (int j = 0; j < n; ++j) e.mean[j] += x[j];
    }
    for (int j = 0; j < n; ++j) e.mean[j] /= count;
    for (const auto& x : data) {
        bool complete = true;
        for (int j = 0; j < n; ++j) complete = complete && !std::isnan(x[j]);
        if (!complete) continue;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                e.covariance[i * n + j] += (x[i] - e.mean[i]) * (x[j] - e.mean[j]);
    }
    for (double& v : e.covariance) v /= (count - 1);
    e.weightSum = count;
    return e;
}

// Correlated normal data (a fixed lower-triangular mixing of independent normals) with each
// value missing with probability `missing`; rows whose values are all missing are kept.
inline Data correlatedData(int cases, int n, double missing, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data data(cases, std::vector<double>(n));
    for (auto& row : data) {
        std::vector<double> e(n);
        for (double& v : e) v = z(rng);
        for (int i = 0; i < n; ++i) {
            double v = 10.0 * (i + 1);
            for (int j = 0; j <= i; ++j) v += (0.5 + 0.1 * (i - j)) * e[j];
            row[i] = v;
        }
        for (double& v : row)
            if (u(rng) < missing) v = std::nan("");
    }
    return data;
}

}  // namespace orv::test

#endif  // ORV_TESTS_ESTIMATION_EM_REFERENCE_H
