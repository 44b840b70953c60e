// EM on a cluster (orv.dask.em, orv.dask.mcar_test): the pieces a round runs, each on the
// module's own code compiled into the extension (the E-step of a case into exact sums, the
// M-step, the convergence test, Little's d of a pattern), so that a run over partitions takes
// the same steps as EstimateEm on the whole data in one process:
//   - a worker reduces its partition to the exact moment state of its complete cases (the
//     starting values), to its missing-data patterns, and in every pass to the exact sums of
//     its cases' E-steps under the estimates of the pass;
//   - the client merges the states (exactly) and makes the M-step and the convergence test.
// Values arrive as float64 columns, NaN for a missing value.
#include "python/em_rounds.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimation/em.h"
#include "estimation/em_pass.h"
#include "estimation/em_state.h"
#include "estimation/em_step.h"
#include "measures/moment_state.h"
#include "measures/power_scaling.h"
#include "platform/kernel_services.h"

namespace py = pybind11;

namespace {

using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

double missingCode() {
    const int which = 1;
    return DMIS_EX(&which);
}

// The values of the partition's columns (contiguous float64) and their common length.
std::vector<const double*> columnsOf(const std::vector<Column>& columns, std::size_t& rows) {
    rows = columns.empty() ? 0 : static_cast<std::size_t>(columns.front().size());
    std::vector<const double*> values;
    for (const Column& c : columns) {
        if (c.ndim() != 1 || static_cast<std::size_t>(c.size()) != rows)
            throw std::invalid_argument("the columns of a partition differ in length");
        values.push_back(c.data());
    }
    return values;
}

py::bytes bytesOf(const std::vector<unsigned char>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), static_cast<py::ssize_t>(v.size()));
}

EmPassState passState(const py::bytes& b) {
    const std::string_view s = b;
    EmPassState state;
    if (!state.deserialise(reinterpret_cast<const unsigned char*>(s.data()), s.size()))
        throw std::invalid_argument("not the byte form of an EM pass state");
    return state;
}

MomentState momentState(const py::bytes& b) {
    const std::string_view s = b;
    MomentState state;
    if (!state.deserialise(reinterpret_cast<const unsigned char*>(s.data()), s.size()))
        throw std::invalid_argument("not the byte form of a moment state");
    return state;
}

// The moment state of the complete cases (no NaN): the starting means and covariances.
py::bytes startState(const std::vector<Column>& given) {
    std::size_t rows = 0;
    const std::vector<const double*> columns = columnsOf(given, rows);
    const int n = static_cast<int>(columns.size());
    MomentState state;
    if (!state.reset(n)) throw std::bad_alloc();
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::size_t r = 0; r < rows; ++r) {
        bool complete = true;
        for (int j = 0; j < n && complete; ++j) {
            x[static_cast<std::size_t>(j)] = columns[static_cast<std::size_t>(j)][r];
            complete = !std::isnan(x[static_cast<std::size_t>(j)]);
        }
        if (complete && !state.addCase(x.data()))
            throw std::overflow_error(
                "the values leave the range the exact sums hold (beyond about 2^+-400, or "
                "spanning more than 170 binary places): run orv.corr(..., em=...) on the "
                "whole data in one process");
    }
    return bytesOf(state.serialise());
}

py::bytes mergeStartStates(const py::bytes& a, const py::bytes& b) {
    MomentState x = momentState(a);
    const MomentState y = momentState(b);
    if (x.variables() != y.variables() || !x.merge(y))
        throw std::invalid_argument("the two moment states cannot be merged exactly");
    return bytesOf(x.serialise());
}

// (complete cases, means, covariance packed with divisor N - 1), NaN where undefined.
py::tuple finishStart(const py::bytes& b) {
    const MomentState state = momentState(b);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int n = state.variables();
    const std::int64_t cases = state.cases();
    std::vector<double> means, covariance;
    for (int i = 1; i <= n; ++i) {
        means.push_back(cases > 0 ? state.mean(i, nan) : nan);
        for (int j = 1; j <= i; ++j)
            covariance.push_back(cases > 1 ? state.centredProduct(i, j, cases - 1, nan) : nan);
    }
    return py::make_tuple(cases, means, covariance);
}

// The E-step of every case of a partition with the estimates of the pass (means on the scale
// centred by the starting means), as the byte form of the pass's exact sums.
py::bytes passOfPartition(const std::vector<Column>& given, const std::vector<double>& start,
                          const std::vector<double>& means, const std::vector<double>& covariance,
                          const std::vector<double>& model, double tolerance) {
    std::size_t rows = 0;
    const std::vector<const double*> columns = columnsOf(given, rows);
    const int n = static_cast<int>(columns.size());
    const std::size_t p = static_cast<std::size_t>(n) * (n + 1) / 2;
    if (start.size() != static_cast<std::size_t>(n) || means.size() != start.size() ||
        covariance.size() != p || model.size() != 5)
        throw std::invalid_argument("the estimates do not fit the partition's columns");
    const EmModel m{static_cast<int>(model[0]), static_cast<int>(model[1]), model[2], model[3],
                    model[4]};
    const float tol = static_cast<float>(tolerance);
    const double code = missingCode();
    EmPassState state;
    EmCaseWork work;
    if (!state.reset(n) || !work.reset(n)) throw std::bad_alloc();
    std::vector<double> fullInverse(p);
    int formed = 0;
    FormFullInverse(covariance.data(), fullInverse.data(), work.flags.data(), work.sweep.data(),
                    tol, n, static_cast<int>(p), formed);
    for (std::size_t r = 0; r < rows; ++r) {
        int k = 0;
        for (int j = 0; j < n; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            const double value = columns[sj][r];
            const bool present = !std::isnan(value);
            k += present ? 1 : 0;
            work.centred[sj] = present ? value - start[sj] : code;
        }
        if (k >= 1)
            EmCaseIntoState(work, k, n, covariance.data(), fullInverse.data(), means.data(), tol, m,
                            state);
    }
    return bytesOf(state.serialise());
}

py::bytes mergePasses(const py::bytes& a, const py::bytes& b) {
    EmPassState x = passState(a);
    EmPassState y = passState(b);
    if (!x.merge(y)) throw std::invalid_argument("the two EM pass states are of other variables");
    return bytesOf(x.serialise());
}

// The M-step from the merged sums of a pass and, when `test` is set, the convergence test of
// the pass against the means it started from: a dict of weight, log_likelihood, means (new,
// centred), covariance (packed), and with the test change, final (the criterion is met) and
// limit (the pass is beyond the limit: change is not computed).
py::dict maximise(const py::bytes& sums, const std::vector<double>& oldMeans, bool ml, bool test,
                  int pass, int iterations, double convergence, double change) {
    EmPassState state = passState(sums);
    const int n = state.variables();
    if (oldMeans.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("the means do not fit the pass state");
    const std::size_t p = static_cast<std::size_t>(n) * (n + 1) / 2;
    double weight = 0.0, logLikelihood = 0.0;
    std::vector<double> meanSums(static_cast<std::size_t>(n)), momentSums(p), covariance(p);
    state.finish(weight, logLikelihood, meanSums.data(), momentSums.data());
    if (!EmMaximisation(weight, momentSums.data(), meanSums.data(), covariance.data(), ml, n))
        throw std::domain_error(
            "EM estimation stopped: the total case weight of an iteration is 1 or less");
    py::dict out;
    out["weight"] = weight;
    out["log_likelihood"] = logLikelihood;
    out["means"] = meanSums;
    out["covariance"] = covariance;
    if (test) {
        int passState = 0, limitExceeded = 0;
        CheckEmConvergence(oldMeans.data(), meanSums.data(), n, pass, iterations, convergence,
                           change, passState, limitExceeded);
        out["change"] = change;
        out["final"] = passState == 1;
        out["limit"] = limitExceeded != 0;
    }
    return out;
}

// The missing-data patterns of a partition in the order of their first row: a list of
// (presence flags as bytes, first row, cases, the exact sums of the present values as bytes).
py::list patternsOfPartition(const std::vector<Column>& given) {
    std::size_t rows = 0;
    const std::vector<const double*> columns = columnsOf(given, rows);
    const std::size_t n = columns.size();
    struct Pattern {
        std::string flags;
        std::size_t first;
        EmPassState sums;
    };
    std::map<std::string, std::size_t> index;
    std::vector<Pattern> patterns;
    std::string key(n, '\0');
    std::vector<double> terms(n);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < n; ++j) {
            const double value = columns[j][r];
            key[j] = std::isnan(value) ? 0 : 1;
            terms[j] = key[j] ? value : 0.0;
        }
        auto found = index.find(key);
        if (found == index.end()) {
            found = index.emplace(key, patterns.size()).first;
            patterns.push_back(Pattern{key, r, EmPassState{}});
            if (!patterns.back().sums.resetPlain(static_cast<int>(n))) throw std::bad_alloc();
        }
        patterns[found->second].sums.addTerms(terms.data());
    }
    py::list out;
    for (Pattern& q : patterns)
        out.append(py::make_tuple(py::bytes(q.flags), q.first, q.sums.cases(),
                                  bytesOf(q.sums.serialise())));
    return out;
}

// Little's test from the patterns of the whole data, in the order of their first case (each
// its presence flags, cases and exact sums as bytes): (chi-square, df, P), P NaN when df is 0.
py::tuple littleTest(const std::vector<std::tuple<py::bytes, std::int64_t, py::bytes>>& patterns,
                     const std::vector<double>& start, const std::vector<double>& means,
                     const std::vector<double>& covariance, double tolerance) {
    const int n = static_cast<int>(start.size());
    const double code = missingCode();
    EmCaseWork work;
    if (!work.reset(n)) throw std::bad_alloc();
    std::vector<double> vector(static_cast<std::size_t>(n)), block(work.step.size() + 1);
    double chiSquare = 0.0;
    int presentTotal = 0;
    for (const auto& [flagBytes, count, sumBytes] : patterns) {
        const std::string_view flags = flagBytes;
        EmPassState sums = passState(sumBytes);
        if (flags.size() != static_cast<std::size_t>(n) || sums.variables() != -1)
            throw std::invalid_argument("a pattern does not fit the variables");
        int k = 0;
        for (int j = 0; j < n; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            const bool here = flags[sj] != 0;
            k += here ? 1 : 0;
            vector[sj] = here ? sums.value(j) / static_cast<double>(count) - start[sj] : code;
        }
        presentTotal += k;
        if (k == 0) continue;
        const double distance = EmPatternDistance(
            vector.data(), k, n, covariance.data(), means.data(), static_cast<float>(tolerance),
            block.data(), work.flags.data(), work.sweep.data());
        chiSquare += static_cast<double>(count) * distance;
    }
    const int df = presentTotal - n;
    double probability = std::numeric_limits<double>::quiet_NaN();
    if (df > 0) {
        const double degrees = df;
        const int distribution = kDistChiSquare;
        probability = CDFC_EX(&chiSquare, &degrees, &degrees, &distribution);
    }
    return py::make_tuple(chiSquare, df, probability);
}

}  // namespace

void AddEmRounds(py::module_& m) {
    // The power of two by which one process scales a held variable whose largest magnitude is
    // `largest` before EM (0 for ordinary data): a cluster does not scale.
    m.def(
        "em_scale_exponent", [](double largest) { return scaleExponentOfLargest(largest); },
        py::arg("largest"));
    m.def("em_start_state", &startState, py::arg("columns"));
    m.def("em_merge_start", &mergeStartStates, py::arg("a"), py::arg("b"));
    m.def("em_finish_start", &finishStart, py::arg("state"));
    m.def("em_pass", &passOfPartition, py::arg("columns"), py::arg("start"), py::arg("means"),
          py::arg("covariance"), py::arg("model"), py::arg("tolerance"));
    m.def("em_merge", &mergePasses, py::arg("a"), py::arg("b"));
    m.def("em_maximise", &maximise, py::arg("sums"), py::arg("old_means"), py::arg("ml"),
          py::arg("test"), py::arg("pass_number"), py::arg("iterations"), py::arg("convergence"),
          py::arg("change"));
    m.def("em_patterns", &patternsOfPartition, py::arg("columns"));
    m.def("em_little", &littleTest, py::arg("patterns"), py::arg("start"), py::arg("means"),
          py::arg("covariance"), py::arg("tolerance"));
}
