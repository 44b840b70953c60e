// POLYCHORIC: the bivariate normal distribution function against a quadrature written out
// here, and the two-step estimates and standard errors against R's polycor and psych on
// psych::bfi items (tests/data/make_polychoric_fixture.R).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measures/polychoric.h"
#include "module/module_messages.h"
#include "platform/kernel_services.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

constexpr int kModule = kModuleCatalog;

// P(X <= h, Y <= k) = integral over x < h of phi(x) Phi((k - r x) / sqrt(1 - r^2)), by the
// composite Simpson rule on [-12, h] with 200,000 panels.
double bivariateByQuadrature(double h, double k, double r) {
    const double lower = -12.0, upper = std::min(h, 12.0);
    if (upper <= lower) return 0.0;
    const int panels = 200000;
    const double step = (upper - lower) / panels;
    const double s = std::sqrt(1.0 - r * r);
    const auto f = [&](double x) {
        const double phi = std::exp(-x * x / 2.0) / std::sqrt(2.0 * M_PI);
        return phi * 0.5 * std::erfc(-(k - r * x) / s / std::sqrt(2.0));
    };
    double sum = f(lower) + f(upper);
    for (int i = 1; i < panels; ++i) sum += f(lower + i * step) * (i % 2 == 1 ? 4.0 : 2.0);
    return sum * step / 3.0;
}

TEST(BivariateNormal, AgreesWithAQuadratureOverEveryBranch) {
    // |r| below 0.3, 0.75 and 0.925 and above: the three rules and the second method.
    const double rs[] = {-0.9999, -0.99, -0.95, -0.8, -0.5, -0.1, 0.0, 0.2, 0.6, 0.9, 0.95, 0.999};
    const double hs[] = {-2.5, -0.7, 0.0, 0.4, 1.9};
    for (double r : rs)
        for (double h : hs)
            for (double k : hs) {
                const double expected = bivariateByQuadrature(h, k, r);
                EXPECT_NEAR(BivariateNormalLower(h, k, r), expected, 2e-12)
                    << "h " << h << " k " << k << " r " << r;
            }
    // Infinite limits: the marginal, 1 or 0.
    EXPECT_NEAR(BivariateNormalLower(HUGE_VAL, 0.5, 0.3), 0.5 * std::erfc(-0.5 / std::sqrt(2.0)),
                1e-15);
    EXPECT_EQ(BivariateNormalLower(HUGE_VAL, HUGE_VAL, -0.4), 1.0);
    EXPECT_EQ(BivariateNormalLower(-HUGE_VAL, 0.5, 0.9), 0.0);
}

std::string fileText(const std::string& name) {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The printed matrix of one statistic, or of no statistic ("null").
std::vector<std::vector<double>> matrixOf(const std::vector<std::string>& lines,
                                          const std::string& statistic) {
    const std::string key = statistic == "null" ? "\"statistic\":null"
                                                : "\"statistic\":\"" + statistic + "\"";
    for (const std::string& m : linesOf(lines, "matrix"))
        if (m.find(key) != std::string::npos) return matrixValues(m);
    return {};
}

// polycor's estimates come from R's optimise (tolerance about 1e-4 in rho) and a numerical
// Hessian; psych's from optimize too: both agree with the exact root of the score to about
// 5e-5 and with each other as closely. The standard errors agree to about 3e-5 relative.
TEST(Polychoric, TwoStepEstimatesAndStandardErrorsAsPolycorAndPsych) {
    std::istringstream in(fileText("polychoric_r_expected.csv"));
    std::string line;
    std::getline(in, line);  // form,i,j,n,rho,se,psych
    ModuleHarness h;
    ASSERT_FALSE(h.use("bfi_items.csv", fileText("bfi_items.csv")).empty());
    const auto pairwise = h.run("POLYCHORIC A1 TO A5 / PAIRWISE PROB");
    const auto listwise = h.run("POLYCHORIC A1 TO A5 / PROB");
    int compared = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[7];
        for (auto& cell : f) std::getline(fields, cell, ',');
        SCOPED_TRACE(line);
        const auto& lines = f[0] == "pairwise" ? pairwise : listwise;
        const int i = std::stoi(f[1]) - 1, j = std::stoi(f[2]) - 1;
        const auto rho = matrixOf(lines, "correlation");
        const auto se = matrixOf(lines, "null");
        ASSERT_EQ(rho.size(), 5u);
        ASSERT_EQ(se.size(), 5u);
        EXPECT_NEAR(rho[i][j], std::stod(f[4]), 1e-4);
        if (f[6] != "NA") {
            EXPECT_NEAR(rho[i][j], std::stod(f[6]), 1e-4) << "psych";
        }
        EXPECT_NEAR(se[i][j], std::stod(f[5]), 1e-4 * std::stod(f[5]));
        if (f[0] == "pairwise") {
            const auto counts = matrixOf(lines, "count");
            ASSERT_EQ(counts.size(), 5u);
            EXPECT_EQ(counts[i][j], std::stod(f[3]));
        }
        ++compared;
    }
    EXPECT_EQ(compared, 20);
}

TEST(Polychoric, UndefinedPairsAndRefusedData) {
    // U and V: an ordered table whose cells off the diagonal band are empty (the likelihood
    // rises to rho = 1); C is constant; W has 21 distinct values.
    std::string text = "U,V,C,W,X\n";
    for (int k = 0; k < 60; ++k) {
        const int u = k % 3;
        const int v = u;  // perfectly ordered: no case off the diagonal
        text += std::to_string(u) + "," + std::to_string(v) + ",5," + std::to_string(k % 21) + "," +
                std::to_string((k * 7) % 4) + "\n";
    }
    ModuleHarness h;
    ASSERT_FALSE(h.use("ordinal.csv", text).empty());
    const auto lines = h.run("POLYCHORIC U V C X");
    EXPECT_TRUE(hasNumbered(lines, "message", kModule, kModuleMsgPolychoricOnBoundary));
    const auto rho = matrixOf(lines, "correlation");
    ASSERT_EQ(rho.size(), 4u);
    EXPECT_TRUE(std::isnan(rho[1][0])) << "U x V lies at +1";
    EXPECT_TRUE(std::isnan(rho[2][0])) << "C is constant";
    EXPECT_TRUE(std::isnan(rho[2][2])) << "so is its diagonal";
    EXPECT_FALSE(std::isnan(rho[3][0]));
    EXPECT_EQ(rho[0][0], 1.0);

    const struct {
        const char* command;
        int error;
    } refused[] = {
        {"POLYCHORIC U W", kModuleErrPolychoricCategories},
        {"POLYCHORIC U V / BONFERRONI", kModuleErrOptionPolychoric},
        {"POLYCHORIC U V / HADI", kModuleErrOptionPolychoric},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.command);
        const auto out = h.run(r.command);
        EXPECT_TRUE(hasNumbered(out, "error", kModule, r.error));
        EXPECT_TRUE(linesOf(out, "matrix").empty());
    }
}

}  // namespace
