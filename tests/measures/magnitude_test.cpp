// Values far from 1 in magnitude: every input is finite, and so is every true result; the
// measures must give it (a result beyond the range of a double is missing, never NaN or Inf).
// The data are small integers times a decimal factor c, so the expected values follow from the
// integers: r, mu2 and Bartlett's test do not change with c, means and distances scale by c,
// covariances by c^2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/data/data_file.h"
#include "kernel/matrix_file/matrix_file.h"
#include "platform/kernel_services.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

const std::vector<double> kX = {1, 2, 4, 5, 7, 9, 10, 12};
const std::vector<double> kY = {2, 1, 5, 4, 8, 9, 12, 11};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}
// Sum of cross-products of deviations, two passes.
double crossSum(const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = mean(a), mb = mean(b);
    double s = 0;
    for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - ma) * (b[k] - mb);
    return s;
}
double correlation() { return crossSum(kX, kY) / std::sqrt(crossSum(kX, kX) * crossSum(kY, kY)); }
// Root mean squared difference of the two variables.
double euclidean() {
    double s = 0;
    for (std::size_t k = 0; k < kX.size(); ++k) s += (kX[k] - kY[k]) * (kX[k] - kY[k]);
    return std::sqrt(s / static_cast<double>(kX.size()));
}
// mu2 = sum over case pairs of dx dy / sum of |dx| |dy|.
double mu2() {
    double s = 0, a = 0;
    for (std::size_t k = 0; k < kX.size(); ++k)
        for (std::size_t l = 0; l < k; ++l) {
            const double p = (kX[k] - kX[l]) * (kY[k] - kY[l]);
            s += p;
            a += std::fabs(p);
        }
    return s / a;
}

// The data file with every value the integer times c, written as "<integer>e<exponent>".
std::string scaledCsv(int exponent) {
    std::string csv = "X,Y\n";
    for (std::size_t k = 0; k < kX.size(); ++k)
        csv += std::to_string(static_cast<int>(kX[k])) + "e" + std::to_string(exponent) + "," +
               std::to_string(static_cast<int>(kY[k])) + "e" + std::to_string(exponent) + "\n";
    return csv;
}

std::vector<std::vector<double>> resultOf(ModuleHarness& h, const std::string& command,
                                          const std::string& statistic) {
    const auto lines = h.run(command);
    const auto matrices = linesOf(lines, "matrix", "\"statistic\":\"" + statistic + "\"");
    EXPECT_EQ(matrices.size(), 1u) << command;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("NaN"), std::string::npos) << l;
        EXPECT_EQ(l.find("Inf"), std::string::npos) << l;
    }
    return matrices.empty() ? std::vector<std::vector<double>>{} : matrixValues(matrices[0]);
}

void expectRelative(double actual, double expected, const std::string& what) {
    EXPECT_NEAR(actual / expected, 1.0, 1e-12) << what << ": " << actual << " vs " << expected;
}

TEST(Magnitudes, ScaleFreeResultsHoldOverTheWholeRange) {
    for (const int exponent : {-300, -170, -100, 0, 100, 155, 200, 306}) {
        SCOPED_TRACE("values times 1e" + std::to_string(exponent));
        ModuleHarness h;
        h.use("m.csv", scaledCsv(exponent));
        for (const char* command : {"PEARSON X Y", "PEARSON X Y / PAIRWISE"}) {
            const auto r = resultOf(h, command, "correlation");
            ASSERT_EQ(r.size(), 2u);
            expectRelative(r[1][0], correlation(), command);
        }
        const auto m = resultOf(h, "MU2 X Y", "correlation");
        ASSERT_EQ(m.size(), 2u);
        expectRelative(m[1][0], mu2(), "MU2");
        // Bartlett's chi-square for p = 2: -(N - 1 - (2p + 5)/6) ln(1 - r^2).
        const auto lines = h.run("PEARSON X Y / PROB");
        const auto bartlett = linesOf(lines, "message", "Bartlett");
        ASSERT_EQ(bartlett.size(), 1u);
        const double n = static_cast<double>(kX.size());
        const double r = correlation();
        const double chi = -(n - 1.0 - 9.0 / 6.0) * std::log(1.0 - r * r);
        const std::size_t at = bartlett[0].find("\"doubles\":[") + 11;
        expectRelative(std::strtod(bartlett[0].c_str() + at, nullptr), chi, "Bartlett");
    }
}

// With a weight the sums are kept about the running means, not exactly. Values near the top of
// the scaling band (about 1e76, not scaled) give each pair two sums of squares well inside the
// range of a double whose product is not: the correlation must still come out, listwise and
// pairwise. A constant weight leaves r as it is.
TEST(Magnitudes, WeightedCorrelationNearTheTopOfTheBand) {
    for (const int exponent : {0, 76}) {
        SCOPED_TRACE("values times 1e" + std::to_string(exponent));
        std::string csv = "X,Y,W\n";
        for (std::size_t k = 0; k < kX.size(); ++k)
            csv += std::to_string(static_cast<int>(kX[k])) + "e" + std::to_string(exponent) + "," +
                   std::to_string(static_cast<int>(kY[k])) + "e" + std::to_string(exponent) +
                   ",1.5\n";
        ModuleHarness h;
        h.use("w.csv", csv);
        ASSERT_TRUE(orv::kernel::setWeightVariable("W"));
        for (const char* command : {"PEARSON X Y", "PEARSON X Y / PAIRWISE"}) {
            const auto r = resultOf(h, command, "correlation");
            ASSERT_EQ(r.size(), 2u);
            expectRelative(r[1][0], correlation(), command);
        }
        orv::kernel::setWeightVariable("");
    }
}

// Means and distances scale by c, covariances by c^2: finite wherever the true value is, and
// missing where it is beyond a double.
TEST(Magnitudes, ScaledResultsAreRightOrMissing) {
    for (const int exponent : {-300, -170, 0, 100, 155, 306}) {
        SCOPED_TRACE("values times 1e" + std::to_string(exponent));
        const double c = std::pow(10.0, exponent);
        ModuleHarness h;
        h.use("m.csv", scaledCsv(exponent));
        const auto e = resultOf(h, "EUCLIDEAN X Y", "distance");
        ASSERT_EQ(e.size(), 2u);
        expectRelative(e[1][0], euclidean() * c, "EUCLIDEAN");
        for (const char* command : {"COVARIANCE X Y", "COVARIANCE X Y / PAIRWISE"}) {
            const auto v = resultOf(h, command, "covariance");
            ASSERT_EQ(v.size(), 2u);
            const long double expected = static_cast<long double>(crossSum(kX, kY)) /
                                         (kX.size() - 1.0L) * c * c;
            if (expected > 1e308L) {
                EXPECT_TRUE(std::isnan(v[1][0])) << command << ": " << v[1][0] << " is not missing";
            } else if (expected > 1e-300L) {
                expectRelative(v[1][0], static_cast<double>(expected), command);
            }
        }
        // The means (printed at print level LONG) are in data units.
        orv::kernel::settings().printLevel = 3;
        const auto means = resultOf(h, "COVARIANCE X Y", "means");
        orv::kernel::settings().printLevel = 2;
        ASSERT_EQ(means.size(), 1u);
        expectRelative(means[0][0], mean(kX) * c, "mean of X");
        expectRelative(means[0][1], mean(kY) * c, "mean of Y");
    }
}

// A variable whose magnitude jumps by far more than the scaling band in its later cases: the
// scale follows it, and the correlation with a variable of ordinary values is right. The cases
// 1..8 of X are tiny, 9..16 huge; the expected r uses the huge values alone, the tiny ones
// being below 1e-300 of them.
TEST(Magnitudes, AScaleThatGrowsLaterKeepsTheEarlierCases) {
    std::string csv = "X,Y\n";
    std::vector<double> x, y;
    for (std::size_t k = 0; k < kX.size(); ++k) {
        csv += std::to_string(static_cast<int>(kX[k])) + "e-200," + std::to_string(k) + "\n";
        x.push_back(0.0);
        y.push_back(static_cast<double>(k));
    }
    for (std::size_t k = 0; k < kX.size(); ++k) {
        csv += std::to_string(static_cast<int>(kY[k])) + "e200," + std::to_string(20 + k) + "\n";
        x.push_back(kY[k]);
        y.push_back(20.0 + static_cast<double>(k));
    }
    const double expected = crossSum(x, y) / std::sqrt(crossSum(x, x) * crossSum(y, y));
    ModuleHarness h;
    h.use("m.csv", csv);
    for (const char* command : {"PEARSON X Y", "PEARSON X Y / PAIRWISE"}) {
        const auto r = resultOf(h, command, "correlation");
        ASSERT_EQ(r.size(), 2u);
        expectRelative(r[1][0], expected, command);
    }
}

// HADI and EM on data times c: correlations and Little's test do not change, means scale by
// c, covariances by c^2 (missing where that is beyond a double). The data: 20 integer cases,
// Y missing in two of them, and one outlier; the expected values are those of the integers
// themselves (c = 1) scaled by c, as a formula for them would be the whole estimation again.
TEST(Magnitudes, HadiAndEmAreEquivariant) {
    const auto csvTimes = [](int exponent) {
        const std::string e = std::string("e").append(std::to_string(exponent));
        std::string csv = "X,Y\n";
        for (int k = 1; k <= 20; ++k) {
            const bool missingY = k == 3 || k == 6;
            csv += std::to_string(k) + e + "," +
                   (missingY ? std::string() : std::to_string(k + (k * 7) % 5) + e) + "\n";
        }
        return csv + "3" + e + ",40" + e + "\n";
    };
    struct Estimate {
        std::vector<std::vector<double>> correlation, covariance, means;
    };
    const auto estimate = [&](int exponent, const char* method) {
        ModuleHarness h;
        h.use("m.csv", csvTimes(exponent));
        orv::kernel::settings().printLevel = 3;
        Estimate out;
        out.correlation = resultOf(h, std::string("PEARSON X Y / ") + method, "correlation");
        out.covariance = resultOf(h, std::string("COVARIANCE X Y / ") + method, "covariance");
        out.means = resultOf(h, std::string("COVARIANCE X Y / ") + method, "means");
        orv::kernel::settings().printLevel = 2;
        return out;
    };
    for (const char* method : {"HADI", "EM ITER 200"}) {
        const Estimate plain = estimate(0, method);
        ASSERT_EQ(plain.correlation.size(), 2u) << method;
        ASSERT_EQ(plain.covariance.size(), 2u) << method;
        ASSERT_EQ(plain.means.size(), 1u) << method;
        for (const int exponent : {-300, -170, 100, 155, 306}) {
            SCOPED_TRACE(std::string(method) + " on values times 1e" + std::to_string(exponent));
            const double c = std::pow(10.0, exponent);
            const Estimate scaled = estimate(exponent, method);
            ASSERT_EQ(scaled.correlation.size(), 2u);
            expectRelative(scaled.correlation[1][0], plain.correlation[1][0], "r");
            ASSERT_EQ(scaled.means.size(), 1u);
            for (int j = 0; j < 2; ++j)
                expectRelative(scaled.means[0][j], plain.means[0][j] * c, "mean");
            ASSERT_EQ(scaled.covariance.size(), 2u);
            const long double covariance = static_cast<long double>(plain.covariance[1][0]) * c * c;
            if (std::fabs(covariance) > 1e308L)
                EXPECT_TRUE(std::isnan(scaled.covariance[1][0])) << scaled.covariance[1][0];
            else if (std::fabs(covariance) > 1e-300L)
                expectRelative(scaled.covariance[1][0], static_cast<double>(covariance),
                               "covariance");
        }
    }
}

// The means and standard deviations a FULL or LONG save writes, for data times c: mean c m and
// standard deviation c s of the integers (s with the divisor N - 1, which EM's covariance also
// has on complete data), also where the sum of squares c^2 S is beyond a double (c = 1e155 and
// up) or below its normal range (c = 1e-170). In the pairwise run X misses a value, so its
// moments are over its own 7 cases and Y's over all 8; listwise both are over the 7.
TEST(Magnitudes, SavedMeansAndDeviationsAreInDataUnits) {
    constexpr std::size_t kMissingCase = 2;
    const auto csvWithGap = [](int exponent, bool gap) {
        std::string csv = scaledCsv(exponent);
        if (!gap) return csv;
        // Case kMissingCase + 1 starts after the header and kMissingCase lines; X goes empty.
        std::size_t at = csv.find('\n') + 1;
        for (std::size_t k = 0; k < kMissingCase; ++k) at = csv.find('\n', at) + 1;
        csv.erase(at, csv.find(',', at) - at);
        return csv;
    };
    const auto deviation = [](const std::vector<double>& v) {
        return std::sqrt(crossSum(v, v) / (static_cast<double>(v.size()) - 1.0));
    };
    std::vector<double> xGap = kX, yGap = kY;
    xGap.erase(xGap.begin() + kMissingCase);
    yGap.erase(yGap.begin() + kMissingCase);
    struct Case {
        const char* command;
        bool gap;
        // The integers the moments of X and of Y are taken over.
        const std::vector<double>& x;
        const std::vector<double>& y;
    };
    const Case cases[] = {
        {"PEARSON X Y", true, xGap, yGap},
        {"COVARIANCE X Y", true, xGap, yGap},
        {"SSCP X Y", false, kX, kY},
        {"PEARSON X Y / PAIRWISE", true, xGap, kY},
        {"COVARIANCE X Y / PAIRWISE", true, xGap, kY},
        {"COVARIANCE X Y / EM", false, kX, kY},
    };
    for (const int exponent : {0, 155, 200, 300, -170, -300}) {
        const double c = std::pow(10.0, exponent);
        for (const Case& k : cases) {
            for (const int form : {kSaveFormFull, kSaveFormLong}) {
                SCOPED_TRACE(std::string(k.command) +
                             (form == kSaveFormFull ? " / FULL" : " / LONG") +
                             " on values times 1e" + std::to_string(exponent));
                ModuleHarness h;
                h.use("m.csv", csvWithGap(exponent, k.gap));
                const std::string target = h.path("saved.csv");
                ASSERT_TRUE(orv::kernel::requestSave(target, false, form));
                const auto lines = h.run(k.command);
                ASSERT_TRUE(linesOf(lines, "error").empty());
                // FULL: rows MEAN and STDDEV, X in column 3 and Y in 4. LONG: the row of the
                // pair (Y, X) holds MEAN1, STDDEV1 of Y and MEAN2, STDDEV2 of X.
                std::ifstream in(target);
                double meanX = 0, meanY = 0, sdX = 0, sdY = 0;
                int found = 0;
                for (std::string line; std::getline(in, line);) {
                    std::vector<std::string> field(1);
                    for (char ch : line) {
                        if (ch == ',')
                            field.emplace_back();
                        else
                            field.back().push_back(ch);
                    }
                    const auto number = [&](std::size_t n) {
                        return std::strtod(field[n].c_str(), nullptr);
                    };
                    if (form == kSaveFormFull && (field[0] == "MEAN" || field[0] == "STDDEV")) {
                        ASSERT_EQ(field.size(), 4u) << line;
                        (field[0] == "MEAN" ? meanX : sdX) = number(2);
                        (field[0] == "MEAN" ? meanY : sdY) = number(3);
                        ++found;
                    }
                    if (form == kSaveFormLong && field[0] == "Y" && field[1] == "X") {
                        ASSERT_EQ(field.size(), 8u) << line;
                        meanY = number(4), sdY = number(5), meanX = number(6), sdX = number(7);
                        found = 2;
                    }
                }
                ASSERT_EQ(found, 2) << "no means and deviations saved";
                expectRelative(meanX, mean(k.x) * c, "mean of X");
                expectRelative(meanY, mean(k.y) * c, "mean of Y");
                expectRelative(sdX, deviation(k.x) * c, "deviation of X");
                expectRelative(sdY, deviation(k.y) * c, "deviation of Y");
            }
        }
    }
}

}  // namespace
