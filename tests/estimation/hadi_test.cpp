// Tests of EstimateHadi, the forward search of Hadi (1992, 1994).
//
// Expected values come from formulas written out here (plain means and cross-products over a
// known subset, Mahalanobis distances by Gauss-Jordan elimination, the correction factor of
// Hadi 1994) and from chi-square quantiles computed with SciPy, each with its command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "estimation/hadi.h"
#include "tests/estimation/hadi_direct_search.h"
#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/memory.h"
#include "kernel/core/thread_pool.h"
#include "kernel/output/output.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::kMissingCode;

constexpr double kDefaultTolerance = 0.0001;
// Rows of the case matrix past the n cases hold this; a routine that reads them is far off.
constexpr double kBeyondCases = 1.0e6;
// Work arrays start with this, as if a previous by-group had left it there.
constexpr double kStale = 7777.0;
// Placed just past the end of every work array.
constexpr double kGuard = -31415.0;

// Cases in rows, variables in columns.
struct Data {
    int n = 0;
    int v = 0;
    std::vector<double> x;                           // row-major
    double at(int caseNumber, int variable) const {  // both from 1
        return x[static_cast<std::size_t>(caseNumber - 1) * v + (variable - 1)];
    }
};

Data fromRows(const std::vector<std::vector<double>>& rows) {
    Data d;
    d.n = static_cast<int>(rows.size());
    d.v = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    for (const auto& r : rows) d.x.insert(d.x.end(), r.begin(), r.end());
    return d;
}

// Hawkins, Bradu and Kass (1984): 75 cases of X1..X3, cases 1 to 14 planted outliers
// (tests/data/hbk.csv, exported from R's robustbase::hbk).
Data loadHbk() {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/hbk.csv");
    std::string line;
    std::getline(in, line);  // CASE,X1,X2,X3
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream fields(line);
        std::string cell;
        std::vector<double> row;
        std::getline(fields, cell, ',');  // the case number
        while (std::getline(fields, cell, ',')) row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    return fromRows(rows);
}

// Integers in [-9, 9] from a linear congruential generator (glibc's constants).
struct SmallIntegers {
    unsigned long long state;
    double next() {
        state = (state * 1103515245ULL + 12345ULL) % 2147483648ULL;
        return static_cast<double>(static_cast<long long>((state >> 16) % 19) - 9);
    }
};

// The origin and K pairs of cases +a, -a: every median (and the median of every linear
// combination) is exactly 0 and the cloud has no outlier.
Data pointSymmetric(int pairs, int v, unsigned long long seed) {
    SmallIntegers g{seed};
    std::vector<std::vector<double>> half(pairs, std::vector<double>(v));
    for (auto& r : half)
        for (double& value : r) value = g.next();
    std::vector<std::vector<double>> rows{std::vector<double>(v, 0.0)};
    for (const auto& r : half) rows.push_back(r);
    for (const auto& r : half) {
        std::vector<double> negated(r);
        for (double& value : negated) value = -value;
        rows.push_back(negated);
    }
    return fromRows(rows);
}

// The buffers of one call, sized as the run driver sizes them for HADI, and what came back.
struct HadiRun {
    int n = 0;
    int v = 0;
    int capacity = 0;  // L: larger than n, as when listwise deletion skipped cases
    std::vector<double> cases, workA, result, workB, workC, workE, workF;
    std::vector<float> floatWork;
    std::vector<int> order;
    int hadiCount = 12345;
    std::string output;  // JSON lines printed during the call

    double scaled(int caseNumber) const { return workF[caseNumber - 1]; }
    double element(int i, int j) const { return result[packedIndexAny(i, j)]; }
    // Case numbers at ordered positions from..to (1-based).
    std::vector<int> positions(int from, int to) const {
        return std::vector<int>(order.begin() + (from - 1), order.begin() + to);
    }
    // The final subset: positions 1..hadiCount. Position 1 was overwritten with n on return,
    // so its case is the one missing from positions 2..n.
    std::vector<int> cleanCases() const {
        std::set<int> later(order.begin() + 1, order.begin() + n);
        std::vector<int> clean;
        for (int c = 1; c <= n; ++c)
            if (!later.count(c)) clean.push_back(c);
        for (int k = 2; k <= hadiCount; ++k) clean.push_back(order[k - 1]);
        return clean;
    }
    std::vector<int> flaggedCases() const {
        std::vector<int> flagged = positions(hadiCount + 1, n);
        std::sort(flagged.begin(), flagged.end());
        return flagged;
    }
};

// The routine under test, or the direct search it must agree with.
using HadiRoutine = void (*)(const double*, double*, double*, double*, double*, float*, double*,
                             double*, int*, const int&, const int&, const int&, const int&,
                             const int&, const double&, const int&, int&);

HadiRun runHadi(const Data& data, int commandCode, double tolerance = kDefaultTolerance,
                HadiRoutine routine = EstimateHadi) {
    HadiRun r;
    r.n = data.n;
    r.v = data.v;
    r.capacity = data.n + 3;
    const int v = data.v;
    r.cases.assign(static_cast<std::size_t>(r.capacity) * (v + 2), kBeyondCases);
    for (int c = 1; c <= data.n; ++c)
        for (int i = 1; i <= v; ++i) r.cases[columnMajorIndex(c, i, r.capacity)] = data.at(c, i);
    r.workA.assign(v, kStale);
    r.result.assign(packedSize(v), kStale);
    r.workB.assign(static_cast<std::size_t>(v) * (v + 2), kStale);
    r.workC.assign(v, kStale);
    r.workE.assign(static_cast<std::size_t>(v) * v, kStale);
    r.workF.assign(r.capacity, kStale);
    r.floatWork.assign(v, 0.0f);
    r.order.assign(r.capacity, 0);

    // One guard element past the end of every array the routine writes: the kernel's sweep and
    // decomposition are outside any sanitizer, so a write past an array shows only here.
    r.workA.push_back(kGuard);
    r.result.push_back(kGuard);
    r.workB.push_back(kGuard);
    r.workC.push_back(kGuard);
    r.workE.push_back(kGuard);
    r.workF.push_back(kGuard);
    r.floatWork.push_back(static_cast<float>(kGuard));
    r.order.push_back(static_cast<int>(kGuard));

    std::ostringstream captured;
    orv::kernel::settings().jsonOutput = true;
    orv::kernel::setOutputStream(&captured);
    const int zero = 0;
    SETERR_EX(&zero);
    const int npack = static_cast<int>(packedSize(v));
    const int vPlus2 = v + 2;
    routine(r.cases.data(), r.workA.data(), r.result.data(), r.workB.data(), r.workC.data(),
            r.floatWork.data(), r.workE.data(), r.workF.data(), r.order.data(), r.capacity, data.n,
            v, npack, vPlus2, tolerance, commandCode, r.hadiCount);
    orv::kernel::setOutputStream(nullptr);
    r.output = captured.str();

    const auto checkGuard = [](auto& array, const char* name) {
        using Element = typename std::remove_reference_t<decltype(array)>::value_type;
        EXPECT_EQ(array.back(), static_cast<Element>(kGuard)) << "written past the end of " << name;
        array.pop_back();
    };
    checkGuard(r.workA, "WorkA");
    checkGuard(r.result, "ResultMatrix");
    checkGuard(r.workB, "WorkB");
    checkGuard(r.workC, "WorkC");
    checkGuard(r.workE, "WorkE");
    checkGuard(r.workF, "WorkF");
    checkGuard(r.floatWork, "FloatWork");
    checkGuard(r.order, "IntWorkA");
    return r;
}

struct Printed {
    std::string type;  // "message" or "error"
    int catalog;
    int number;
    std::string integers;
};

// The value of "key": in a JSON line, up to the next comma or closing bracket.
std::string field(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    std::size_t from = at + tag.size();
    if (line[from] == '[') {
        const std::size_t close = line.find(']', from);
        return line.substr(from + 1, close - from - 1);
    }
    if (line[from] == '"') {
        const std::size_t close = line.find('"', from + 1);
        return line.substr(from + 1, close - from - 1);
    }
    const std::size_t end = line.find_first_of(",}", from);
    return line.substr(from, end - from);
}

std::vector<Printed> printedItems(const std::string& jsonLines) {
    std::vector<Printed> items;
    std::stringstream in(jsonLines);
    std::string line;
    while (std::getline(in, line)) {
        const std::string type = field(line, "type");
        if (type != "message" && type != "error") continue;
        items.push_back({type, std::stoi(field(line, "catalog")), std::stoi(field(line, "number")),
                         field(line, "integers")});
    }
    return items;
}

// ----- independent formulas -----

std::vector<double> meansOver(const Data& d, const std::vector<int>& cases) {
    std::vector<double> mean(d.v, 0.0);
    for (int c : cases)
        for (int i = 1; i <= d.v; ++i) mean[i - 1] += d.at(c, i);
    for (double& m : mean) m /= static_cast<double>(cases.size());
    return mean;
}

// Full v x v matrix of the sums of cross-products about the means.
std::vector<std::vector<double>> sscpOver(const Data& d, const std::vector<int>& cases) {
    const std::vector<double> mean = meansOver(d, cases);
    std::vector<std::vector<double>> s(d.v, std::vector<double>(d.v, 0.0));
    for (int c : cases)
        for (int i = 1; i <= d.v; ++i)
            for (int j = 1; j <= d.v; ++j)
                s[i - 1][j - 1] += (d.at(c, i) - mean[i - 1]) * (d.at(c, j) - mean[j - 1]);
    return s;
}

// The estimate each command asks for, element (i, j).
double plainEstimate(const std::vector<std::vector<double>>& sscp, std::size_t count, int command,
                     int i, int j) {
    const double s = sscp[i - 1][j - 1];
    if (command == kCommandCovariance) return s / (static_cast<double>(count) - 1.0);
    if (command == kCommandPearson) return s / std::sqrt(sscp[i - 1][i - 1] * sscp[j - 1][j - 1]);
    return s;
}

// Inverse of a small symmetric positive definite matrix by Gauss-Jordan elimination.
std::vector<std::vector<double>> inverse(std::vector<std::vector<double>> a) {
    const std::size_t n = a.size();
    std::vector<std::vector<double>> inv(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double pivot = a[k][k];
        for (std::size_t j = 0; j < n; ++j) {
            a[k][j] /= pivot;
            inv[k][j] /= pivot;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i][k];
            for (std::size_t j = 0; j < n; ++j) {
                a[i][j] -= f * a[k][j];
                inv[i][j] -= f * inv[k][j];
            }
        }
    }
    return inv;
}

// Scaled distance sqrt((x - m)' S^-1 (x - m)) / c of case k over the given variables, S the
// covariance (divisor count - 1) of the fitted cases.
std::vector<double> scaledDistances(const Data& d, const std::vector<int>& fitted,
                                    const std::vector<int>& variables, double correction) {
    const std::vector<double> mean = meansOver(d, fitted);
    const auto sscp = sscpOver(d, fitted);
    const std::size_t q = variables.size();
    std::vector<std::vector<double>> cov(q, std::vector<double>(q));
    for (std::size_t a = 0; a < q; ++a)
        for (std::size_t b = 0; b < q; ++b)
            cov[a][b] = sscp[variables[a] - 1][variables[b] - 1] / (fitted.size() - 1.0);
    const auto inv = inverse(cov);
    std::vector<double> out;
    for (int c = 1; c <= d.n; ++c) {
        double form = 0.0;
        for (std::size_t a = 0; a < q; ++a)
            for (std::size_t b = 0; b < q; ++b)
                form += (d.at(c, variables[a]) - mean[variables[a] - 1]) * inv[a][b] *
                        (d.at(c, variables[b]) - mean[variables[b] - 1]);
        out.push_back(std::sqrt(form) / correction);
    }
    return out;
}

// Hadi (1994): c = 1 + (p + 1)/(n - p) + 2/(n - 1 - 3p).
double correctionFactor(int n, int p) {
    return 1.0 + (p + 1.0) / (n - p) + 2.0 / (n - 1.0 - 3.0 * p);
}

std::vector<int> range(int from, int to) {
    std::vector<int> r;
    for (int c = from; c <= to; ++c) r.push_back(c);
    return r;
}

void expectEstimatesOver(const HadiRun& r, const Data& d, const std::vector<int>& subset,
                         int command) {
    const std::vector<double> mean = meansOver(d, subset);
    const auto sscp = sscpOver(d, subset);
    for (int i = 1; i <= d.v; ++i) {
        EXPECT_NEAR(r.workA[i - 1], mean[i - 1], 1e-12 * (1.0 + std::fabs(mean[i - 1])))
            << "mean of variable " << i;
        for (int j = 1; j <= i; ++j) {
            const double expected = plainEstimate(sscp, subset.size(), command, i, j);
            EXPECT_NEAR(r.element(i, j), expected, 1e-10 * (1.0 + std::fabs(expected)))
                << "element (" << i << ", " << j << ") of command " << command;
        }
    }
}

// The report's promise: the cases after position hadiCount in increasing scaled distance, each
// at least sqrt(q); the cases of the final subset below sqrt(q).
void expectReportOrdering(const HadiRun& r, double quantile) {
    const double root = std::sqrt(quantile);
    const std::vector<int> outlying = r.positions(r.hadiCount + 1, r.n);
    for (std::size_t k = 0; k < outlying.size(); ++k) {
        EXPECT_GE(r.scaled(outlying[k]), root) << "outlying case " << outlying[k];
        if (k > 0) {
            EXPECT_LE(r.scaled(outlying[k - 1]), r.scaled(outlying[k])) << "position " << k;
        }
    }
    for (int c : r.cleanCases()) EXPECT_LT(r.scaled(c), root) << "clean case " << c;
}

// ----- the Hawkins-Bradu-Kass data -----

// chi2.ppf(1 - 0.05/75, 3):
//   /usr/bin/python3 -c "from scipy.stats import chi2; print(chi2.ppf(1-0.05/75, 3))"
constexpr double kHbkQuantile = 17.123249583015884;

TEST(HadiHbk, FlagsExactlyThePlantedOutliers) {
    const Data hbk = loadHbk();
    ASSERT_EQ(hbk.n, 75);
    ASSERT_EQ(hbk.v, 3);
    const HadiRun r = runHadi(hbk, kCommandCovariance);
    EXPECT_EQ(r.hadiCount, 61);
    EXPECT_EQ(r.flaggedCases(), range(1, 14));
    EXPECT_EQ(r.order[0], 75) << "the first ordered position returns the case count";
    EXPECT_EQ(r.workC, std::vector<double>(3, 0.0)) << "no variable is dropped";
    EXPECT_TRUE(printedItems(r.output).empty()) << r.output;
}

TEST(HadiHbk, EstimatesArePlainOnesOfTheCleanCases) {
    struct Case {
        const char* fault;
        int command;
    };
    const Case cases[] = {
        {"SscpNotCentredOnTheSubsetMeans", kCommandSscp},
        {"CovarianceDivisorNotCountMinusOne", kCommandCovariance},
        {"PearsonDiagonalDividedBeforeTheOffDiagonal", kCommandPearson},
    };
    const Data hbk = loadHbk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const HadiRun r = runHadi(hbk, c.command);
        ASSERT_EQ(r.hadiCount, 61);
        expectEstimatesOver(r, hbk, range(15, 75), c.command);
    }
}

TEST(HadiHbk, ScaledDistancesComeFromTheCleanFitAndTheCorrectionFactor) {
    const Data hbk = loadHbk();
    const HadiRun r = runHadi(hbk, kCommandPearson);
    ASSERT_EQ(r.hadiCount, 61);
    // The last fit of the growth was over cases 15..75, the subset that was kept.
    const std::vector<double> expected = scaledDistances(hbk, range(15, 75), {1, 2, 3},
                                                         correctionFactor(75, 3));
    for (int c = 1; c <= 75; ++c)
        EXPECT_NEAR(r.scaled(c), expected[c - 1], 1e-9 * expected[c - 1] + 1e-12) << "case " << c;
}

TEST(HadiHbk, ReportedCasesAreOrderedAndBeyondTheCutoff) {
    const HadiRun r = runHadi(loadHbk(), kCommandSscp);
    ASSERT_EQ(r.hadiCount, 61);
    expectReportOrdering(r, kHbkQuantile);
}

// ----- data without outliers -----

TEST(HadiClean, EveryCaseInsideGivesThePlainEstimates) {
    struct Case {
        const char* fault;
        int pairs, v;
        unsigned long long seed;
        int command;
    };
    const Case cases[] = {
        {"GrowthStopsBeforeAllCasesWithTwoVariables", 15, 2, 1, kCommandCovariance},
        {"GrowthStopsBeforeAllCasesWithThreeVariables", 20, 3, 7, kCommandPearson},
        {"SmallSampleCutoffTooStrict", 12, 2, 3, kCommandSscp},
        {"LargerSampleCutoffTooStrict", 25, 2, 11, kCommandCovariance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Data d = pointSymmetric(c.pairs, c.v, c.seed);
        const HadiRun r = runHadi(d, c.command);
        EXPECT_EQ(r.hadiCount, d.n);
        expectEstimatesOver(r, d, range(1, d.n), c.command);
        EXPECT_EQ(r.order[0], d.n);
        EXPECT_TRUE(printedItems(r.output).empty()) << r.output;
    }
}

// One variable: WorkE (1 x 1) has no second column for the sweep's second work vector, and the
// guards of runHadi catch a write past it.
TEST(HadiSingleVariable, OneFarCaseIsFlaggedAndTheRestEstimated) {
    const Data cloud = pointSymmetric(15, 1, 5);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= cloud.n; ++c) rows.push_back({cloud.at(c, 1)});
    rows.push_back({60.0});
    const Data d = fromRows(rows);
    const HadiRun r = runHadi(d, kCommandCovariance);
    EXPECT_EQ(r.hadiCount, d.n - 1);
    EXPECT_EQ(r.flaggedCases(), std::vector<int>{d.n});
    expectEstimatesOver(r, d, range(1, d.n - 1), kCommandCovariance);
}

// ----- failures of the transition -----

TEST(HadiFailure, TooFewCasesOrNoVariableLeft) {
    const auto multiples = [](int n, int v) {  // every variable a multiple of the first
        std::vector<std::vector<double>> rows;
        for (int c = 1; c <= n; ++c) {
            std::vector<double> row;
            for (int i = 1; i <= v; ++i) row.push_back(i * static_cast<double>(c * c % 7 + c));
            rows.push_back(row);
        }
        return fromRows(rows);
    };
    const auto constants = [](int n, int v) {
        return fromRows(std::vector<std::vector<double>>(n, std::vector<double>(v, 4.5)));
    };
    const auto firstCases = [](int n) {
        Data d = pointSymmetric(15, 2, 1);
        d.n = n;
        d.x.resize(static_cast<std::size_t>(n) * 2);
        return d;
    };
    struct Case {
        const char* fault;
        Data data;
        int expectedCount;    // 0: a search that succeeds (a positive count)
        int expectedMessage;  // 0: none
    };
    constexpr int kTooFew = kModuleMsgHadiTooFewCases;
    constexpr int kNoneLeft = kModuleMsgHadiNoVariableLeft;
    const Case cases[] = {
        {"StrictBoundaryAcceptsNEqualsThreePPlusOne", firstCases(7), -1, kTooFew},
        {"BoundaryRefusesOneCaseMore", firstCases(8), 0, 0},
        {"TransitionNotRepeatedWhenTheHalfSampleIsEveryCase", multiples(5, 4), -1, kTooFew},
        {"HalfSampleReadsPastTheCases", multiples(5, 6), -1, kTooFew},
        {"ConstantVariablesNotReportedAsNoneLeft", constants(20, 3), -2, kNoneLeft},
        {"SingleCaseDividesByZero", firstCases(1), -1, kTooFew},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const HadiRun r = runHadi(c.data, kCommandCovariance);
        if (c.expectedCount == 0)
            EXPECT_GT(r.hadiCount, 0);
        else
            EXPECT_EQ(r.hadiCount, c.expectedCount);
        const std::vector<Printed> printed = printedItems(r.output);
        if (c.expectedMessage == 0) {
            EXPECT_TRUE(printed.empty()) << r.output;
            continue;
        }
        ASSERT_EQ(printed.size(), 1u) << r.output;
        EXPECT_EQ(printed[0].type, "message");
        EXPECT_EQ(printed[0].catalog, kModuleNumber);
        EXPECT_EQ(printed[0].number, c.expectedMessage);
        EXPECT_EQ(printed[0].integers, "0");
        EXPECT_EQ(INQERR_EX(), 0) << "a failure of the search is no kernel error";
    }
}

// ----- variables dropped by the first sweep -----

TEST(HadiDropped, ExactLinearCombinationTakesNoPartYetGetsItsEstimates) {
    Data d = pointSymmetric(20, 2, 7);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= d.n; ++c)
        rows.push_back({d.at(c, 1), d.at(c, 2), d.at(c, 1) + d.at(c, 2)});
    d = fromRows(rows);
    const HadiRun r = runHadi(d, kCommandCovariance);
    EXPECT_EQ(r.workC, (std::vector<double>{0.0, 0.0, 1.0}));
    ASSERT_GT(r.hadiCount, 0);
    const std::vector<int> clean = r.cleanCases();
    expectEstimatesOver(r, d, clean, kCommandCovariance);
    // Distances over X1 and X2 only, with p = 2 in the correction factor.
    ASSERT_EQ(r.hadiCount, d.n) << "no case of the symmetric cloud is outside";
    const std::vector<double> expected = scaledDistances(d, clean, {1, 2},
                                                         correctionFactor(d.n, 2));
    for (int c = 1; c <= d.n; ++c)
        EXPECT_NEAR(r.scaled(c), expected[c - 1], 1e-9 * expected[c - 1] + 1e-12) << "case " << c;
}

TEST(HadiDropped, ConstantVariableHasMissingCorrelations) {
    std::vector<std::vector<double>> rows;
    const Data base = pointSymmetric(15, 1, 5);
    for (int c = 1; c <= base.n; ++c) rows.push_back({base.at(c, 1), 2.5});
    const Data d = fromRows(rows);
    const HadiRun r = runHadi(d, kCommandPearson);
    EXPECT_EQ(r.workC, (std::vector<double>{0.0, 1.0}));
    ASSERT_GT(r.hadiCount, 0);
    EXPECT_NEAR(r.element(1, 1), 1.0, 1e-14);
    EXPECT_EQ(r.element(2, 1), kMissingCode);
    EXPECT_EQ(r.element(2, 2), kMissingCode);
    EXPECT_EQ(r.workA[1], 2.5) << "the dropped variable still gets its mean";
}

// Iris' setosa (tests/data/iris.csv, the first 50 cases): PETALWID is 0.2 in 29 cases and 0.1
// to 0.6 in the other 21, so the subset settles on the hyperplane PETALWID = 0.2 and the 21 are
// flagged. Over the 29 the variable has no spread: its mean is 0.2 itself and its sums of
// cross-products are 0 (not the residue of summing 0.2 29 times, about 1e-33, which gave
// correlations of 5e-15), and it has no correlations.
Data loadSetosa() {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/iris.csv");
    std::string line;
    std::getline(in, line);  // SEPALLEN,SEPALWID,PETALLEN,PETALWID,SPECIES
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        if (line.find("setosa") == std::string::npos) continue;
        std::stringstream fields(line);
        std::string cell;
        std::vector<double> row;
        for (int i = 0; i < 4 && std::getline(fields, cell, ','); ++i)
            row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    return fromRows(rows);
}

TEST(HadiExactFit, AVariableConstantOverTheKeptCasesHasNoSpread) {
    const Data setosa = loadSetosa();
    ASSERT_EQ(setosa.n, 50);
    std::vector<int> onPlane;
    for (int c = 1; c <= setosa.n; ++c)
        if (setosa.at(c, 4) == 0.2) onPlane.push_back(c);
    ASSERT_EQ(onPlane.size(), 29u);
    for (int command : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
        SCOPED_TRACE(command);
        const HadiRun r = runHadi(setosa, command);
        ASSERT_EQ(r.hadiCount, 29);
        std::vector<int> clean = r.cleanCases();
        std::sort(clean.begin(), clean.end());
        EXPECT_EQ(clean, onPlane);
        EXPECT_EQ(r.workA[3], 0.2) << "the mean of one value is that value";
        for (int j = 1; j <= 4; ++j) {
            if (command == kCommandPearson)
                EXPECT_EQ(r.element(4, j), kMissingCode) << "correlation with variable " << j;
            else
                EXPECT_EQ(r.element(4, j), 0.0) << "element with variable " << j;
        }
        // The other variables keep the plain estimates over the 29 cases.
        const auto sscp = sscpOver(setosa, onPlane);
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= i; ++j) {
                const double expected = plainEstimate(sscp, onPlane.size(), command, i, j);
                EXPECT_NEAR(r.element(i, j), expected, 1e-10 * (1.0 + std::fabs(expected)));
            }
    }
}

TEST(HadiDropped, TheToleranceDecidesANearlyCollinearVariable) {
    // X2 = X1 + e with e in {-1, 0, 1}: its residual variance is about 2.5% of its variance.
    const Data base = pointSymmetric(15, 2, 1);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= base.n; ++c)
        rows.push_back({base.at(c, 1), base.at(c, 1) + static_cast<double>((c - 1) * 7 % 3 - 1)});
    const Data d = fromRows(rows);
    struct Case {
        const char* fault;
        double tolerance;
        std::vector<double> excluded;
    };
    const Case cases[] = {
        {"DefaultToleranceDropsAUsableVariable", 0.0001, {0.0, 0.0}},
        {"ToleranceNotHandedToTheSweep", 0.1, {0.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const HadiRun r = runHadi(d, kCommandCovariance, c.tolerance);
        EXPECT_EQ(r.workC, c.excluded);
        EXPECT_GT(r.hadiCount, 0);
    }
}

// ----- singular subsets in the growth -----

// 30 cases on the line X2 = X1 (X1 = -14.5 .. 14.5), four far off it. Every subset of line cases
// has a singular covariance, so each step beyond the half-sample takes the generalised inverse:
// singular values 2 s^2 and 0, the 0 replaced by 2 s^2, so the inverse is I / (2 s^2) and the
// distance is Euclidean over 2 s^2 (s^2 the variance of X1 over the line cases, divisor 29).
TEST(HadiSingular, GeneralisedInverseReplacesAFailedSweep) {
    std::vector<std::vector<double>> rows;
    for (int k = 1; k <= 30; ++k) rows.push_back({k - 15.5, k - 15.5});
    const std::vector<std::vector<double>> far{{40, -40}, {42, -41}, {41, -43}, {-40, 39}};
    rows.insert(rows.end(), far.begin(), far.end());
    const Data d = fromRows(rows);
    const HadiRun r = runHadi(d, kCommandCovariance);
    EXPECT_EQ(r.hadiCount, 30);
    EXPECT_EQ(r.flaggedCases(), range(31, 34));
    EXPECT_EQ(r.workC, (std::vector<double>{0.0, 0.0})) << "both variables pass the first sweep";

    const double lineVariance = 30.0 * 31.0 / 12.0;  // of 30 consecutive values, divisor 29
    const double largestSingular = 2.0 * lineVariance;
    const double c = correctionFactor(34, 2);
    for (int k = 1; k <= 34; ++k) {
        const double x1 = d.at(k, 1), x2 = d.at(k, 2);  // the line cases' mean is (0, 0)
        const double expected = std::sqrt((x1 * x1 + x2 * x2) / largestSingular) / c;
        EXPECT_NEAR(r.scaled(k), expected, 1e-9 * expected + 1e-12) << "case " << k;
    }
    // chi2.ppf(1 - 0.05/34, 2):
    //   /usr/bin/python3 -c "from scipy.stats import chi2; print(chi2.ppf(1-0.05/34, 2))"
    expectReportOrdering(r, 13.044185596340313);
}

// 16 cases at 0 and four at 100. The subsets of zeros have a zero covariance: no sweep succeeds
// and the largest singular value is 0, so the generalised inverse is taken as zero and every
// distance as 0. The growth therefore goes on until a case at 100 enters; that fit (16 zeros and
// one 100) puts every 100 outside the cutoff.
TEST(HadiSingular, ZeroLargestSingularValueGivesZeroDistances) {
    std::vector<std::vector<double>> rows(16, std::vector<double>{0.0});
    for (int k = 0; k < 4; ++k) rows.push_back({100.0});
    const Data d = fromRows(rows);
    const HadiRun r = runHadi(d, kCommandCovariance);
    EXPECT_EQ(r.hadiCount, 16);
    EXPECT_EQ(r.flaggedCases(), range(17, 20));
    expectEstimatesOver(r, d, range(1, 16), kCommandCovariance);

    std::vector<int> lastFit = range(1, 16);
    lastFit.push_back(17);
    const std::vector<double> expected = scaledDistances(d, lastFit, {1}, correctionFactor(20, 1));
    for (int k = 1; k <= 20; ++k)
        EXPECT_NEAR(r.scaled(k), expected[k - 1], 1e-9 * expected[k - 1] + 1e-12) << "case " << k;
    // chi2.ppf(1 - 0.05/20, 1):
    //   /usr/bin/python3 -c "from scipy.stats import chi2; print(chi2.ppf(1-0.05/20, 1))"
    expectReportOrdering(r, 9.14059346124402);
}

// ----- interrupts -----

// For the HBK data (p = 3) the growth to the half-sample polls at h = 4 .. 39 (36 polls), the
// growth beyond it before each of its 22 steps from h = 39 to 61 (polls 37 .. 58).
TEST(HadiInterrupt, PolledOncePerStepOfBothGrowths) {
    struct Case {
        const char* fault;
        long interruptAtPoll;
        bool interrupted;
        int expectedCount;
    };
    const Case cases[] = {
        {"FirstStepNotPolled", 1, true, 4},
        {"LastStepOfTheHalfSampleNotPolled", 36, true, 39},
        {"FirstStepBeyondTheHalfSampleNotPolled", 37, true, 39},
        {"LastStepBeyondTheHalfSampleNotPolled", 58, true, 60},
        {"PolledAfterTheLastStep", 59, false, 61},
    };
    const Data hbk = loadHbk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        orv::kernel::scheduleInterrupt(c.interruptAtPoll);
        const HadiRun r = runHadi(hbk, kCommandCovariance);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(r.hadiCount, c.expectedCount);
        const std::vector<Printed> printed = printedItems(r.output);
        if (c.interrupted) {
            ASSERT_EQ(printed.size(), 1u) << r.output;
            EXPECT_EQ(printed[0].type, "error");
            EXPECT_EQ(printed[0].catalog, gModule.commonCatalog);
            EXPECT_EQ(printed[0].number, kCommonMsgInterrupted);
            EXPECT_NE(INQERR_EX(), 0) << "the interrupt leaves the error pending";
            // The report lists the present distances: scaled (square roots of d / c^2, tens for
            // the planted outliers, where d itself is near a thousand) and in the present order.
            for (int k = 2; k <= r.n; ++k)
                EXPECT_LE(r.scaled(r.order[k - 2]), r.scaled(r.order[k - 1])) << "position " << k;
            for (int planted = 1; planted <= 14; ++planted) {
                EXPECT_GT(r.scaled(planted), 10.0) << "case " << planted;
                EXPECT_LT(r.scaled(planted), 100.0) << "case " << planted;
            }
        } else {
            EXPECT_TRUE(printed.empty()) << r.output;
            EXPECT_EQ(INQERR_EX(), 0);
        }
    }
    const int zero = 0;
    SETERR_EX(&zero);
}

// ----- the fast search against the direct search -----

// n cases of v correlated normal variables (a common factor plus noise); every `outlierEvery`-th
// case (0: none) is shifted by `shift` in every variable.
Data correlatedNormal(int n, int v, int outlierEvery, double shift, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= n; ++c) {
        const double factor = normal(engine);
        const double offset = outlierEvery > 0 && c % outlierEvery == 0 ? shift : 0.0;
        std::vector<double> row;
        for (int i = 1; i <= v; ++i) row.push_back(0.7 * factor + normal(engine) + offset);
        rows.push_back(row);
    }
    return fromRows(rows);
}

// A search of 2^20 cases or more also polls in its first steps, which order all n cases v + 2
// times (the medians of both variables, then the first and second passes): an interrupt at
// any of those polls stops it before its growth, with the interrupt alone and no subset, and
// the next poll is the first step of the growth, as on small data. Distinct values take the
// quick sort; tied ones Shell's method, which polls inside as well.
TEST(HadiInterrupt, ALargeSearchPollsInItsFirstSteps) {
    constexpr int kCases = 1 << 20;
    const Data distinct = correlatedNormal(kCases, 2, 0, 0.0, 5);
    Data tied = distinct;
    for (double& x : tied.x) x = std::floor(4.0 * x);
    const struct {
        const char* fault;
        const Data& data;
        long interruptAtPoll;
        int expectedCount;  // 0: stopped before the growth
    } cases[] = {
        {"the ordering for the first median not polled", distinct, 1, 0},
        {"the first pass's ordering not polled", distinct, 3, 0},
        {"the second pass's ordering not polled", distinct, 4, 0},
        {"the growth's first step not the next poll", distinct, 5, 3},
        {"Shell's method for the medians of tied values not polled", tied, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        orv::kernel::scheduleInterrupt(c.interruptAtPoll);
        const HadiRun r = runHadi(c.data, kCommandCovariance);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(r.hadiCount, c.expectedCount);
        const std::vector<Printed> printed = printedItems(r.output);
        ASSERT_EQ(printed.size(), 1u) << r.output;
        EXPECT_EQ(printed[0].type, "error");
        EXPECT_EQ(printed[0].number, kCommonMsgInterrupted);
        EXPECT_NE(INQERR_EX(), 0);
        const int zero = 0;
        SETERR_EX(&zero);
    }
}

// The planted-outlier data with a last variable X1 + X2, which the first sweep drops.
Data withSumOfFirstTwo(const Data& d) {
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= d.n; ++c) {
        std::vector<double> row;
        for (int i = 1; i <= d.v; ++i) row.push_back(d.at(c, i));
        row.push_back(d.at(c, 1) + d.at(c, 2));
        rows.push_back(row);
    }
    return fromRows(rows);
}

// 70 % of the cases tight on the plane X3 = X1 + X2, the rest spread widely in three dimensions:
// the closest half lies on the plane, so the sweeps of the growth to the half-sample fail and the
// growth beyond it starts on a singular subset.
Data mostlyOnAPlane(int n, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= n; ++c) {
        if (c % 10 < 7) {
            const double x1 = 0.3 * normal(engine), x2 = 0.3 * normal(engine);
            rows.push_back({x1, x2, x1 + x2});
        } else {
            rows.push_back({3.0 * normal(engine), 3.0 * normal(engine), 3.0 * normal(engine)});
        }
    }
    return fromRows(rows);
}

// Every row of `d` repeated 1 to 4 times in a row, as the reader expands a frequency variable:
// the repeats tie in every distance.
Data frequencyExpanded(const Data& d) {
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= d.n; ++c) {
        std::vector<double> row;
        for (int i = 1; i <= d.v; ++i) row.push_back(d.at(c, i));
        for (int copy = 0; copy <= c * 7 % 4; ++copy) rows.push_back(row);
    }
    return fromRows(rows);
}

// Integers in [-9, 9]: many identical rows, and many different rows at equal distances.
Data smallIntegerRows(int n, int v, unsigned long long seed) {
    SmallIntegers g{seed};
    std::vector<std::vector<double>> rows(n, std::vector<double>(v));
    for (auto& r : rows)
        for (double& value : r) value = g.next();
    rows.push_back(std::vector<double>(v, 40.0));  // one far case
    return fromRows(rows);
}

// Equal bits (a NaN or the MissingCode compare by their bits too); the first difference named.
template <typename T>
::testing::AssertionResult sameBits(const std::vector<T>& fast, const std::vector<T>& direct) {
    if (fast.size() != direct.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t k = 0; k < fast.size(); ++k)
        if (std::memcmp(&fast[k], &direct[k], sizeof(T)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << k << ": " << fast[k] << " against " << direct[k];
    return ::testing::AssertionSuccess();
}

// Relative agreement: |fast - direct| <= tolerance max(|fast|, |direct|), element by element.
::testing::AssertionResult withinRelative(const std::vector<double>& fast,
                                          const std::vector<double>& direct, double tolerance) {
    if (fast.size() != direct.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t k = 0; k < fast.size(); ++k) {
        const double scale = std::max(std::fabs(fast[k]), std::fabs(direct[k]));
        if (!(std::fabs(fast[k] - direct[k]) <= tolerance * scale))
            return ::testing::AssertionFailure()
                   << "element " << k << ": " << fast[k] << " against " << direct[k];
    }
    return ::testing::AssertionSuccess();
}

// How the growth forms the subset moments: from exact sums (the default), whose roundings differ
// from the case-by-case sums, or case by case in order, which gives the direct search's bits.
enum class Growth { ExactSums, InOrder };

// The distances the growth leaves differ from the direct search's by the roundings of its
// moments; the final estimates are summed case by case over the same cases in the same order.
constexpr double kDistanceTolerance = 1e-12;

struct GrowthMode {
    explicit GrowthMode(Growth g) { SetHadiExactGrowth(g == Growth::ExactSums); }
    ~GrowthMode() { SetHadiExactGrowth(true); }
};

::testing::AssertionResult sameDistances(const HadiRun& fast, const HadiRun& direct,
                                         Growth growth) {
    return growth == Growth::InOrder ? sameBits(fast.workF, direct.workF)
                                     : withinRelative(fast.workF, direct.workF, kDistanceTolerance);
}

void expectSameSearch(const HadiRun& fast, const HadiRun& direct, Growth growth) {
    EXPECT_EQ(fast.hadiCount, direct.hadiCount);
    EXPECT_EQ(fast.flaggedCases(), direct.flaggedCases()) << "the outlier set";
    EXPECT_TRUE(sameBits(fast.order, direct.order)) << "the ordering";
    EXPECT_TRUE(sameDistances(fast, direct, growth)) << "the scaled distances";
    EXPECT_TRUE(sameBits(fast.workA, direct.workA)) << "the means";
    EXPECT_TRUE(sameBits(fast.result, direct.result)) << "the matrix";
    EXPECT_TRUE(sameBits(fast.workC, direct.workC)) << "the dropped variables";
    EXPECT_EQ(fast.output, direct.output) << "the messages";
}

// The thread counts of the comparison: one (no parallel loop), two (a small CI machine), and
// whatever this machine has.
struct PoolThreads {
    explicit PoolThreads(int threads) { orv::kernel::setPoolThreads(threads); }
    ~PoolThreads() { orv::kernel::setPoolThreads(0); }
};
constexpr int kThreadCounts[] = {1, 2, 0};

TEST(HadiFast, SameSearchAsTheDirectOneOnEveryShape) {
    struct Case {
        const char* fault;
        Data data;
        int command;
    };
    const Data planted = correlatedNormal(1500, 5, 20, 6.0, 1);
    const Case cases[] = {
        {"PlantedOutliersOrderedOtherwise", planted, kCommandCovariance},
        {"ManyVariablesSharedOutWrongly", correlatedNormal(1200, 20, 20, 5.0, 2), kCommandPearson},
        {"NoOutlierStopsEarly", correlatedNormal(800, 4, 0, 0.0, 3), kCommandSscp},
        {"DroppedVariableTakesPart", withSumOfFirstTwo(planted), kCommandCovariance},
        {"FailingSweepMovesTheOrdering", mostlyOnAPlane(600, 4), kCommandCovariance},
        {"RepeatedRowsTieOtherwise", frequencyExpanded(correlatedNormal(400, 3, 25, 5.0, 5)),
         kCommandCovariance},
        {"TiedDifferentRowsNotLeftToShellsOrder", smallIntegerRows(700, 2, 6), kCommandPearson},
        {"SymmetricCloudTiesEverywhere", pointSymmetric(300, 3, 9), kCommandCovariance},
        {"ThreePPlusTwoCases", correlatedNormal(11, 3, 0, 0.0, 7), kCommandCovariance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const HadiRun direct = runHadi(c.data, c.command, kDefaultTolerance,
                                       orv::test::EstimateHadiDirect);
        ASSERT_GT(direct.hadiCount, 0) << "the shape should give a search that succeeds";
        for (Growth growth : {Growth::ExactSums, Growth::InOrder}) {
            SCOPED_TRACE(growth == Growth::ExactSums ? "exact sums" : "sums in order");
            GrowthMode mode(growth);
            for (int threads : kThreadCounts) {
                SCOPED_TRACE(threads == 0 ? std::string("machine threads")
                                          : std::to_string(threads) + " threads");
                PoolThreads pool(threads);
                expectSameSearch(runHadi(c.data, c.command), direct, growth);
                EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u)
                    << "the row copy and the sums are freed";
            }
        }
    }
}

// When the kernel has no room for the row-major copy of the cases, the search reads the case
// matrix itself: the same search.
TEST(HadiFast, WithoutRoomForTheRowCopyTheSameSearch) {
    struct Case {
        const char* fault;
        Data data;
    };
    const Case cases[] = {
        {"CaseMatrixReadWithTheCopysStrides", correlatedNormal(900, 4, 20, 6.0, 10)},
        {"RepeatedRowsComparedInTheWrongLayout",
         frequencyExpanded(correlatedNormal(200, 3, 25, 5.0, 11))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const HadiRun direct = runHadi(c.data, kCommandCovariance, kDefaultTolerance,
                                       orv::test::EstimateHadiDirect);
        orv::kernel::settings().memoryLimitBytes = 1;  // every module allocation fails
        const HadiRun fast = runHadi(c.data, kCommandCovariance);
        orv::kernel::settings().memoryLimitBytes = 0;
        // No room for the exact sums either: the growth sums in order.
        expectSameSearch(fast, direct, Growth::InOrder);
    }
}

// An interrupt during the growth leaves the present ordering and scaled distances for the
// report: the same as the direct search leaves, before the half-sample and beyond it.
TEST(HadiFast, InterruptLeavesTheDirectSearchsReport) {
    const Data data = frequencyExpanded(correlatedNormal(300, 4, 20, 6.0, 8));
    const int half = (data.n + 4 + 1) / 2;  // p = 4: the growth to it polls at h = 5 .. half
    struct Case {
        const char* fault;
        long poll;
    };
    const Case cases[] = {
        {"FirstPollLeavesTheMediansOrder", 1},
        {"DuringGrowthLeavesAPositionOrder", 40},
        {"LastPollBeforeTheHalfSample", half - 4},
        {"BeyondTheHalfSampleUnsorted", half + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        orv::kernel::scheduleInterrupt(c.poll);
        const HadiRun direct = runHadi(data, kCommandCovariance, kDefaultTolerance,
                                       orv::test::EstimateHadiDirect);
        orv::kernel::scheduleInterrupt(c.poll);
        const HadiRun fast = runHadi(data, kCommandCovariance);
        orv::kernel::scheduleInterrupt(0);
        ASSERT_NE(direct.output.find("\"error\""), std::string::npos)
            << "the search was interrupted";
        if (c.poll <= half - 4) {
            EXPECT_EQ(direct.hadiCount, c.poll + 4);
        }
        EXPECT_EQ(fast.hadiCount, direct.hadiCount);
        EXPECT_TRUE(sameBits(fast.order, direct.order)) << "the ordering";
        EXPECT_TRUE(sameDistances(fast, direct, Growth::ExactSums)) << "the scaled distances";
        EXPECT_EQ(fast.output, direct.output);
    }
    const int zero = 0;
    SETERR_EX(&zero);
}

// Different rows at the same distance at the edge of the subset: which of them is in it is the
// direct search's sort's choice. An interrupt leaves the distances of the subset reached, so a
// step whose subset differs shows, wherever the search is stopped.
TEST(HadiFast, TiesAtTheEdgeOfTheSubsetAsTheDirectSearchBreaksThem) {
    struct Case {
        const char* fault;
        Data data;
    };
    const Case cases[] = {
        {"IntegerRowsTieAcrossTheEdge", smallIntegerRows(700, 2, 6)},
        {"MirroredRowsTieAcrossTheEdge", pointSymmetric(300, 3, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        for (long poll = 1; poll < c.data.n; poll += 23) {
            SCOPED_TRACE("interrupt at poll " + std::to_string(poll));
            orv::kernel::scheduleInterrupt(poll);
            const HadiRun direct = runHadi(c.data, kCommandCovariance, kDefaultTolerance,
                                           orv::test::EstimateHadiDirect);
            orv::kernel::scheduleInterrupt(poll);
            const HadiRun fast = runHadi(c.data, kCommandCovariance);
            orv::kernel::scheduleInterrupt(0);
            EXPECT_EQ(fast.hadiCount, direct.hadiCount);
            EXPECT_TRUE(sameBits(fast.order, direct.order)) << "the ordering";
            EXPECT_TRUE(sameDistances(fast, direct, Growth::ExactSums)) << "the scaled distances";
            if (direct.output.find("\"error\"") == std::string::npos) break;  // ran to its end
        }
    }
    const int zero = 0;
    SETERR_EX(&zero);
}

// The growth's distance pass split into many parts, each keeping its own extremes: merged in
// part order they are those of one pass, ties between parts included, so the search is the same
// on any number of threads as on one, bit for bit. A subset chosen wrongly at one step can be
// mended by the later ones, so the search is also stopped along the way: an interrupt leaves
// the distances of the subset reached.
TEST(HadiFast, PassInPartsGivesTheSameSearchOnEveryThreadCount) {
    struct Case {
        const char* fault;
        Data data;
    };
    const Case cases[] = {
        {"PlantedOutliersMergedOutOfOrder", correlatedNormal(1500, 5, 20, 6.0, 12)},
        {"RepeatedRowsTieAcrossParts", frequencyExpanded(correlatedNormal(400, 3, 25, 5.0, 13))},
        {"DifferentRowsTieAcrossParts", smallIntegerRows(700, 2, 14)},
        {"ManyVariablesPastTheUnrolledKernels", correlatedNormal(600, 12, 20, 5.0, 15)},
    };
    struct WorkPerPart {
        explicit WorkPerPart(long long work) { SetHadiWorkPerPart(work); }
        ~WorkPerPart() { SetHadiWorkPerPart(0); }
    };
    constexpr int kStops = 6;  // interrupts spread over the growth, then a run to the end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        for (int stop = 1; stop <= kStops + 1; ++stop) {
            const long poll = stop <= kStops ? c.data.n * stop / (kStops + 2) : 0;
            SCOPED_TRACE(poll == 0 ? std::string("to the end")
                                   : "interrupt at poll " + std::to_string(poll));
            orv::kernel::scheduleInterrupt(poll);
            const HadiRun direct = runHadi(c.data, kCommandCovariance, kDefaultTolerance,
                                           orv::test::EstimateHadiDirect);
            HadiRun serial;
            {
                const PoolThreads pool(1);
                orv::kernel::scheduleInterrupt(poll);
                serial = runHadi(c.data, kCommandCovariance);
            }
            EXPECT_EQ(serial.hadiCount, direct.hadiCount);
            EXPECT_TRUE(sameBits(serial.order, direct.order)) << "the ordering";
            EXPECT_TRUE(sameDistances(serial, direct, Growth::ExactSums)) << "the distances";
            if (poll == 0) expectSameSearch(serial, direct, Growth::ExactSums);
            const WorkPerPart tiny(1);  // every loop in as many parts as the threads take
            for (int threads : {2, 3, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                const PoolThreads pool(threads);
                orv::kernel::scheduleInterrupt(poll);
                const HadiRun split = runHadi(c.data, kCommandCovariance);
                EXPECT_EQ(split.hadiCount, serial.hadiCount);
                EXPECT_TRUE(sameBits(split.order, serial.order)) << "the ordering";
                EXPECT_TRUE(sameBits(split.workF, serial.workF)) << "the distances";
                EXPECT_TRUE(sameBits(split.result, serial.result)) << "the matrix";
                EXPECT_EQ(split.output, serial.output) << "the messages";
            }
            orv::kernel::scheduleInterrupt(0);
        }
    }
    const int zero = 0;
    SETERR_EX(&zero);
}

// Most steps of a larger growth recompute only the run of cases about the subset's edge, from
// bounds of how far each distance can have moved since the last full pass. Those bounds carry
// the roundings of the distances, which a nearly singular covariance makes large: either way
// the search is the direct one, also where an interrupt leaves the distances of all cases.
Data nearlyCollinear(int n, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> rows;
    for (int c = 1; c <= n; ++c) {
        const double x1 = normal(engine);
        const double shift = c % 25 == 0 ? 0.01 : 0.0;  // off the near-line, far in its metric
        rows.push_back({x1, x1 + 1e-5 * normal(engine) + shift, normal(engine)});
    }
    return fromRows(rows);
}

TEST(HadiFast, RunAboutTheEdgeGivesTheDirectSearch) {
    struct Case {
        const char* fault;
        Data data;
    };
    const Case cases[] = {
        {"FarCasesLeftOutThatCrossTheEdge", correlatedNormal(4000, 3, 20, 6.0, 21)},
        {"RoundingsOfIllConditionedDistancesNotInTheBounds", nearlyCollinear(2500, 22)},
        // More variables than the run's unrolled kernels take: its general vector kernel.
        {"RunOfAWideListFormedOtherwise", correlatedNormal(2600, 10, 20, 6.0, 23)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // An early poll stops the search soon after the band's first references of its own.
        for (long poll : {0L, c.data.n / 40L, c.data.n / 3L, c.data.n * 3L / 4L}) {
            SCOPED_TRACE(poll == 0 ? std::string("to the end")
                                   : "interrupt at poll " + std::to_string(poll));
            orv::kernel::scheduleInterrupt(poll);
            const HadiRun direct = runHadi(c.data, kCommandCovariance, kDefaultTolerance,
                                           orv::test::EstimateHadiDirect);
            for (int threads : {1, 0}) {
                SCOPED_TRACE(std::to_string(threads) + " threads (0: the machine's)");
                const PoolThreads pool(threads);
                orv::kernel::scheduleInterrupt(poll);
                const HadiRun fast = runHadi(c.data, kCommandCovariance);
                EXPECT_EQ(fast.hadiCount, direct.hadiCount);
                EXPECT_TRUE(sameBits(fast.order, direct.order)) << "the ordering";
                EXPECT_TRUE(sameDistances(fast, direct, Growth::ExactSums)) << "the distances";
                if (poll == 0) expectSameSearch(fast, direct, Growth::ExactSums);
                EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u) << "the window is freed";
            }
            orv::kernel::scheduleInterrupt(0);
        }
    }
    const int zero = 0;
    SETERR_EX(&zero);
}

}  // namespace
