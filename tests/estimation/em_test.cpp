// The EM driver: passes, convergence, the printed history, outliers, the pattern table and
// Little's MCAR test, the conversion by command and the failure paths, checked against an
// independent EM written from the textbook E- and M-steps (tests/estimation/em_reference.h).
#include "estimation/em.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/memory.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/thread_pool.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"
#include "tests/estimation/em_reference.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::Data;
using orv::test::Dense;
using orv::test::Estimate;
using orv::test::Model;
using orv::test::ModelChoice;

// The module's arrays mark a missing value with this code, while the test data and the reference
// EM use NaN; runEm translates from one to the other when it fills the case matrix.
constexpr double kMissing = orv::kernel::kMissingCode;
constexpr int kModule = kModuleCatalog;
constexpr int kCommon = orv::kernel::kCommonCatalog;
// NaN is unequal to itself, so a missing value is recognised with std::isnan and not by
// comparison, and a NaN that slips into EXPECT_EQ or EXPECT_NEAR makes it fail.
const double kNaN = std::nan("");
// ln sqrt(2 pi) exactly, and as the module's nine-decimal constant.
const double kExactLogRootTwoPi = 0.5 * std::log(2.0 * M_PI);
// About 2.05e-10 below the exact value. The gap enters -2 ln L twice for a present value, which
// the pass-by-pass test allows for.
constexpr double kModuleLogRootTwoPi = 0.918938533;

// ----- a small JSON reader for the printed items -----

struct Json {
    // Null is also what the parser leaves for true and false, so a boolean field can't be told
    // from an empty one here.
    enum Kind { Null, Number, String, Array, Object } kind = Null;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // at() throws on an absent key, so a printed item without an expected field ends the test
    // instead of reading as 0 or as empty text.
    const Json& operator[](const std::string& key) const { return fields.at(key); }
    // A printed null, which is how a missing value arrives, becomes NaN; so does a text cell such
    // as a heading.
    double asNumber() const { return kind == Number ? number : kNaN; }
};

// Recursive descent over one value: at is the cursor, and on return it stands just behind the
// value read. The input must be well-formed, as neither the end of the text nor the grammar is
// checked. For [1,null] the call reads the bracket, calls itself for 1 and for null, then steps
// over the closing bracket.
Json parseJson(const std::string& s, std::size_t& at) {
    // Commas and colons are skipped like blanks, so the loops below need no separator handling.
    auto skip = [&] {
        while (at < s.size() && (s[at] == ' ' || s[at] == ',' || s[at] == ':')) ++at;
    };
    skip();
    Json v;
    if (s[at] == '{' || s[at] == '[') {
        const bool object = s[at] == '{';
        v.kind = object ? Json::Object : Json::Array;
        ++at;
        // Skipping comes before the test for the closing bracket, both on entry and after each
        // element, so an empty or blank-padded container ends correctly.
        for (skip(); s[at] != (object ? '}' : ']'); skip()) {
            if (object) {
                // The key needs a statement of its own. In a single assignment C++17 evaluates the
                // right side first, so the value would be parsed where the key stands.
                const std::string key = parseJson(s, at).text;
                v.fields[key] = parseJson(s, at);
            } else {
                v.items.push_back(parseJson(s, at));
            }
        }
        ++at;
    } else if (s[at] == '"') {
        v.kind = Json::String;
        for (++at; s[at] != '"'; ++at) {
            // The backslash is dropped and the next character taken as it stands, which keeps an
            // escaped quote from ending the string.
            if (s[at] == '\\') ++at;
            v.text += s[at];
        }
        ++at;
    } else if (s.compare(at, 4, "null") == 0) {
        at += 4;
    } else if (s.compare(at, 4, "true") == 0 || s.compare(at, 5, "false") == 0) {
        at += s[at] == 't' ? 4 : 5;
    } else {
        char* end = nullptr;
        v.kind = Json::Number;
        // strtod reports where the number ends, and that pointer becomes the new cursor; signs,
        // decimals and exponents need no code here.
        v.number = std::strtod(s.c_str() + at, &end);
        at = static_cast<std::size_t>(end - s.c_str());
    }
    return v;
}

// One message or error item. Catalog and number together identify it; integers, doubles and text
// are its inserts.
struct Message {
    bool error = false;
    int catalog = 0, number = 0;
    std::vector<int> integers;
    std::vector<double> doubles;  // NaN for a missing value
    std::string text;
};

using Row = std::vector<Json>;
using Table = std::vector<Row>;

// Messages and tables are kept apart for easy lookup, so order is the one place that still shows
// how the two were interleaved in the output.
struct Printed {
    std::vector<Message> messages;
    std::vector<Table> tables;
    std::vector<std::string> order;  // "table" or "message catalog/number", as printed
};

// Expects one JSON object per line, each with a "type" field. Blank lines and items of other types
// are passed over, so the tests see tables, messages and errors alone.
Printed readPrinted(const std::string& output) {
    Printed p;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::size_t at = 0;
        const Json item = parseJson(line, at);
        const std::string type = item["type"].text;
        if (type == "table") {
            Table t;
            for (const Json& r : item["rows"].items) t.push_back(r.items);
            p.tables.push_back(t);
            p.order.push_back("table");
        } else if (type == "message" || type == "error") {
            Message m;
            m.error = type == "error";
            m.catalog = static_cast<int>(item["catalog"].number);
            m.number = static_cast<int>(item["number"].number);
            m.text = item["text"].text;
            for (const Json& i : item["integers"].items) m.integers.push_back(int(i.number));
            // Doubles go through asNumber so that a null stays visible as NaN; the integers above
            // take the raw number, where a null would read as 0.
            for (const Json& d : item["doubles"].items) m.doubles.push_back(d.asNumber());
            p.messages.push_back(m);
            // Errors get the prefix "message" too, so the order check for the interrupt reads
            // "message 1/21" although that item is an error. The flag in Message keeps the
            // difference.
            p.order.push_back("message " + std::to_string(m.catalog) + "/" +
                              std::to_string(m.number));
        }
    }
    return p;
}

// Returns copies in printed order, and an empty vector when nothing matches; the tests use its
// size to assert that a message came once or not at all.
std::vector<Message> messagesNumbered(const Printed& p, int catalog, int number) {
    std::vector<Message> out;
    for (const Message& m : p.messages)
        if (m.catalog == catalog && m.number == number) out.push_back(m);
    return out;
}

// The iteration history has a heading row of four cells, the pattern table one of two (one per
// column: "Cases" and "Pattern (X = present, . = missing)").
const Table* tableWithHeadings(const Printed& p, std::size_t headings) {
    // The result points into p, so the Printed must outlive it; keep the EmRun in a variable
    // before asking for its tables. The first match wins, and nullptr means that no such table was
    // printed.
    for (const Table& t : p.tables)
        if (!t.empty() && t[0].size() == headings) return &t;
    return nullptr;
}
const Table* historyTable(const Printed& p) { return tableWithHeadings(p, 4); }
const Table* patternTable(const Printed& p) { return tableWithHeadings(p, 2); }

// ----- running EstimateEm as the run driver does -----

struct EmOptions {
    // The defaults describe a covariance run under the normal model, at a print level that shows
    // the history, the patterns and the test. A test changes just the fields it is about.
    int commandCode = kCommandCovariance;
    int distributionGiven = 0, normalGiven = 0;
    double epsilon = 0.0, lambda = 0.0, nu = 5.0;
    int iterations = 20;
    double convergence = 0.001;
    double tolerance = 0.0001;
    int printLevel = 4;
    int saveUnit = -1;
};

// Turns the module's flags into the reference EM's model choice, so both sides estimate the same
// model. distributionGiven is tested first: without it normalGiven, epsilon, lambda and nu have no
// effect and the default choice, the normal model, is returned.
ModelChoice modelOf(const EmOptions& o) {
    ModelChoice s;
    if (o.distributionGiven == 0) return s;
    if (o.normalGiven == 1) {
        s.model = Model::Contaminated;
        s.epsilon = o.epsilon;
        s.lambda = o.lambda;
    } else {
        s.model = Model::T;
        s.nu = o.nu;
    }
    return s;
}

// The t model with 4 degrees of freedom, and the contaminated normal model with e = 0.1 and
// l = 0.3, on the other options of o.
EmOptions withTModel(EmOptions o) {
    // The options come by value, so the caller's copy is unchanged. normalGiven isn't reset: on
    // options that already have it set, modelOf would pick the contaminated model, so start from
    // plain ones.
    o.distributionGiven = 1;
    o.nu = 4.0;
    return o;
}

EmOptions withContamination(EmOptions o) {
    o.distributionGiven = 1;
    o.normalGiven = 1;
    o.epsilon = 0.1;
    o.lambda = 0.3;
    return o;
}

// What one call leaves behind. result and pairs hold a packed lower triangle of n(n + 1)/2
// elements, addressed with packedIndex.
struct EmRun {
    std::vector<double> means;   // WorkA after the call
    std::vector<double> result;  // ResultMatrix
    std::vector<double> pairs;   // AuxMatrix
    Printed printed;
    int pendingError = 0;
};

std::vector<double> packedOf(const Dense& a, int n) { return orv::test::packedFromDense(a, n); }

// Calls EstimateEm on arrays laid out by hand, with the printed items captured as JSON. The start
// is the complete-case estimate unless startOverride is given, which is needed where complete
// cases are too few or a bad start is the point of the test. Printed output, estimates and the
// pending error all come back in the EmRun, so runs can be compared side by side.
EmRun runEm(const Data& data, int n, const EmOptions& o, const Estimate* startOverride = nullptr) {
    const int cases = static_cast<int>(data.size());
    // Length of a packed triangle: n = 4 gives 10 elements.
    const int p = n * (n + 1) / 2;
    const Estimate start = startOverride ? *startOverride
                                         : orv::test::completeCaseEstimate(data, n);
    // The column stride of the case matrix. It can exceed the number of cases: 2 cases of 3
    // variables get max(2, 5) = 5, so an index must use capacity and not cases.
    const int capacity = std::max(cases, n + 2);
    std::vector<double> caseMatrix(static_cast<std::size_t>(capacity) * (n + 2), 0.0);
    // Stored by column: variable j of case c is at c + j * capacity. Column n receives 1.0 for
    // each case and column n + 1 stays 0. The cast widens the product before it is formed.
    for (int c = 0; c < cases; ++c) {
        for (int j = 0; j < n; ++j)
            caseMatrix[c + static_cast<std::size_t>(j) * capacity] = std::isnan(data[c][j])
                                                                         ? kMissing
                                                                         : data[c][j];
        caseMatrix[c + static_cast<std::size_t>(n) * capacity] = 1.0;
    }
    std::string labels;
    for (int c = 0; c < cases; ++c) {
        char label[24];  // room for any int; the label keeps its first 12 characters
        // Left-justified padding makes the label exactly 12 characters for numbers of up to 8
        // digits: case 7 is CASE7 and seven blanks. Labels follow one another without a separator,
        // so the label of case c, counted from 0, begins at 12c.
        std::snprintf(label, sizeof label, "CASE%-8d", c + 1);
        labels += std::string(label, 12);
    }
    // workD is one block that the call below cuts up: three packed triangles at 0, p and 2p, then
    // 2n doubles at 3p. With n = 4 that is 38 doubles cut at 10, 20 and 30. Changing one offset
    // means changing the size and the others.
    std::vector<double> workE(n), workF(n), workB(n), workC(n), workD(3 * p + 2 * n);
    // means and result are both input and output: they carry the starting estimates in and are
    // overwritten, so they must be copies and not the caller's Estimate.
    std::vector<double> means = start.mean, result = packedOf(start.covariance, n), aux(p);
    std::vector<float> floatWork(n);
    std::vector<double> caseRow(256);
    std::vector<char> nameBuffer(3072, ' ');

    // These are shared kernel settings and are not put back here; a test that depends on the
    // earlier print level has to restore it itself.
    orv::kernel::settings().printLevel = o.printLevel;
    orv::kernel::settings().jsonOutput = true;
    // Whatever an earlier test left pending must go first, or pendingError below would not speak
    // for this run.
    orv::kernel::clearPendingError();
    std::ostringstream out;
    orv::kernel::setOutputStream(&out);
    const int nameWidth = 12, maxVariables = 256;
    EstimateEm(workE.data(), workF.data(), means.data(), workB.data(), workC.data(), result.data(),
               workD.data(), workD.data() + p, workD.data() + 2 * p, cases, n, p, n,
               o.distributionGiven, o.normalGiven, o.epsilon, o.lambda, o.nu, capacity,
               caseMatrix.data(), o.iterations, o.convergence, o.commandCode, labels.data(),
               aux.data(), workD.data() + 3 * p, floatWork.data(), o.tolerance, o.saveUnit,
               nameBuffer.data(), caseRow.data(), nameWidth, maxVariables);
    // The kernel holds a pointer to the local stream, so it has to be detached before out goes out
    // of scope.
    orv::kernel::setOutputStream(nullptr);
    EmRun r;
    r.means = means;
    r.result = result;
    r.pairs = aux;
    r.printed = readPrinted(out.str());
    // Read before the clearing on the next line, which lets a test that provokes an error call
    // runEm again at once.
    r.pendingError = INQERR_EX();
    orv::kernel::clearPendingError();
    return r;
}

// The reference after `passes` passes from the complete-case start.
Estimate referenceAfter(const Data& data, int n, const ModelChoice& choice, int passes,
                        std::vector<double>* minusTwoLogL = nullptr) {
    // Repeats the reference pass, feeding each result into the next. With minusTwoLogL given,
    // element t - 1 is the deviance of pass t; zero passes return the start itself.
    Estimate e = orv::test::completeCaseEstimate(data, n);
    for (int t = 0; t < passes; ++t) {
        Estimate next = orv::test::emPass(data, e.mean, e.covariance, choice);
        if (minusTwoLogL) minusTwoLogL->push_back(-2.0 * next.logLikelihood);
        e = next;
    }
    return e;
}

int presentValues(const Data& data) {
    // The normal density contributes its constant once per present value, so this count scales any
    // difference in that constant.
    int k = 0;
    for (const auto& x : data)
        for (double v : x) k += std::isnan(v) ? 0 : 1;
    return k;
}

// The tolerance is absolute and applies to the means and to the packed covariance alike. Both
// sides are in packed order, so an element number in a failure is a packed index.
void expectEstimatesNear(const EmRun& r, const Estimate& e, int n, double tolerance) {
    for (int j = 0; j < n; ++j) EXPECT_NEAR(r.means[j], e.mean[j], tolerance) << "mean " << j;
    const std::vector<double> packed = packedOf(e.covariance, n);
    for (std::size_t k = 0; k < packed.size(); ++k)
        EXPECT_NEAR(r.result[k], packed[k], tolerance) << "covariance element " << k;
}

// Data with missing values of every kind: correlated normal values, 20 % missing, plus a case
// with one present value and a case with none.
Data mixedData(int cases, int n, unsigned seed) {
    // Returns cases + 2 cases, and n must be at least 2 because the lone value goes to variable 2.
    // The order of the inserts matters: the single-value case lands at index 3, then the empty one
    // at index 7, which leaves the first where it was. Reports count from 1 and call them cases 4
    // and 8.
    Data data = orv::test::correlatedData(cases, n, 0.2, seed);
    std::vector<double> one(n, kNaN), none(n, kNaN);
    one[1] = 21.5;
    data.insert(data.begin() + 3, one);
    data.insert(data.begin() + 7, none);
    return data;
}

// ----- agreement with the independent EM -----

TEST(EstimateEm, AgreesWithTheTextbookEmPassByPassUnderEveryModel) {
    // Runs both programs for the same fixed number of passes and compares estimates and deviances.
    // Stopping at a set pass instead of at convergence shows an error in a single step, which two
    // runs to a common end point could hide.
    const int n = 4;
    const Data data = mixedData(150, n, 11);
    struct Case {
        const char* fault;
        EmOptions options;
    };
    const EmOptions normal, t = withTModel(normal), contaminated = withContamination(normal);
    const Case cases[] = {
        {"normal E- and M-steps, W - 1 divisor", normal},
        {"t weights in every moment, W the weight sum", t},
        {"contaminated-normal weights, k odd and even", contaminated},
    };
    // Taken by value because the options are altered below while the table of cases is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.fault);
        c.options.iterations = 6;          // limit exceeded at pass 7:
        c.options.convergence = 1.0e-300;  // never met, so exactly 7 passes run
        const EmRun r = runEm(data, n, c.options);
        ASSERT_EQ(r.pendingError, 0);
        std::vector<double> deviance;
        const Estimate e = referenceAfter(data, n, modelOf(c.options), 7, &deviance);
        expectEstimatesNear(r, e, n, 1e-8);

        // The history: one row per pass with t, the change and -2 ln L of that pass; the
        // module's constant ln sqrt(2 pi) is the nine-decimal one.
        const Table* h = historyTable(r.printed);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->size(), 8u) << "heading row + 7 passes";
        // -2 ln L holds 2 ln sqrt(2 pi) for each present value, so the reference with the exact
        // constant lies higher by this amount. For 480 present values it is 960 * 2.05e-10, about
        // 2e-7, to be subtracted from the reference.
        const double constantShift = 2.0 * presentValues(data) *
                                     (kExactLogRootTwoPi - kModuleLogRootTwoPi);
        for (int pass = 1; pass <= 7; ++pass) {
            // Row 0 is the heading, so the pass number serves directly as the row index.
            const Row& row = (*h)[pass];
            ASSERT_EQ(row.size(), 4u);
            EXPECT_EQ(row[0].kind, Json::Null);
            EXPECT_EQ(row[1].asNumber(), pass);
            EXPECT_NEAR(row[3].asNumber(), deviance[pass - 1] - constantShift,
                        1e-9 * std::fabs(deviance[pass - 1]))
                << "pass " << pass;
        }
    }
}

// The t weight of a case with k values at squared distance d2 is (nu + k) / (nu + d2). For k = 3
// and d2 = 10 it is 1 - 7e-8 at nu = 1e8, practically the normal model, but 6/13 = 0.46 at nu = 3.
// The third run shows that the means do react to nu.
TEST(EstimateEm, TModelWithManyDegreesOfFreedomApproachesTheNormalModel) {
    const int n = 3;
    const Data data = mixedData(120, n, 5);
    EmOptions normal;
    normal.iterations = 5;
    normal.convergence = 1.0e-300;
    EmOptions t = normal;
    t.distributionGiven = 1;
    t.nu = 1.0e8;
    EmOptions lowNu = t;
    lowNu.nu = 3.0;
    const EmRun a = runEm(data, n, normal), b = runEm(data, n, t), c = runEm(data, n, lowNu);
    double far = 0.0;
    for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(b.means[j], a.means[j], 1e-6);
        far = std::max(far, std::fabs(c.means[j] - a.means[j]));
    }
    for (std::size_t k = 0; k < a.result.size(); ++k) EXPECT_NEAR(b.result[k], a.result[k], 1e-6);
    EXPECT_GT(far, 1e-3) << "the comparison must be able to tell the models apart";
}

// With epsilon 0 no case belongs to the wide component; with lambda 1 both components have the
// same covariance. Either way the weight of a case is 1, so the estimates must equal the normal
// ones exactly. The deviance may differ by rounding, as it comes from a mixture density, and gets
// a tolerance.
TEST(EstimateEm, ContaminatedModelWithoutContaminationIsTheNormalModel) {
    const int n = 3;
    const Data data = mixedData(100, n, 9);
    EmOptions normal;
    const EmRun base = runEm(data, n, normal);
    struct Case {
        const char* fault;
        double epsilon, lambda;
    };
    const Case cases[] = {
        {"epsilon 0 (NORMAL given without numbers)", 0.0, 0.0},
        {"lambda 1 (equal variances)", 0.3, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EmOptions o;
        o.distributionGiven = 1;
        o.normalGiven = 1;
        o.epsilon = c.epsilon;
        o.lambda = c.lambda;
        const EmRun r = runEm(data, n, o);
        EXPECT_EQ(r.means, base.means);
        EXPECT_EQ(r.result, base.result);
        const Table* hb = historyTable(base.printed);
        const Table* hr = historyTable(r.printed);
        // The assertion comes before the tables are dereferenced, since a run without a history
        // yields a null pointer.
        ASSERT_TRUE(hb && hr);
        ASSERT_EQ(hr->size(), hb->size());
        for (std::size_t row = 1; row < hb->size(); ++row)
            EXPECT_NEAR((*hr)[row][3].asNumber(), (*hb)[row][3].asNumber(), 1e-9);
    }
}

// One reference pass from the converged estimates must leave the means where they are. This check
// needs no pass count and no common starting point, but it says something only if the run did
// converge, hence the assertion on the limit message.
TEST(EstimateEm, ConvergedEstimatesAreAFixedPointOfTheTextbookEm) {
    const int n = 4;
    const Data data = mixedData(200, n, 21);
    EmOptions o;
    // Far tighter than the 1e-6 allowed below: the last change understates the distance still to
    // go when EM converges slowly.
    o.convergence = 1.0e-9;
    o.iterations = 500;
    const EmRun r = runEm(data, n, o);
    ASSERT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmIterationLimit).empty())
        << "did not converge";
    Estimate e;
    e.mean = r.means;
    e.covariance = orv::test::denseFromPacked(r.result, n);
    const Estimate next = orv::test::emPass(data, e.mean, e.covariance, ModelChoice{});
    for (int j = 0; j < n; ++j) EXPECT_NEAR(next.mean[j], r.means[j], 1e-6);
}

// ----- complete data -----

TEST(EstimateEm, CompleteDataConvergeAtOnceToTheCompleteCaseEstimates) {
    const int n = 3;
    const Data data = orv::test::correlatedData(60, n, 0.0, 3);
    EmOptions o;
    const EmRun r = runEm(data, n, o);
    const Estimate cc = orv::test::completeCaseEstimate(data, n);
    expectEstimatesNear(r, cc, n, 1e-10);

    const Table* h = historyTable(r.printed);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->size(), 2u) << "converged at pass 1: one history row, then the final pass";
    EXPECT_EQ((*h)[1][1].asNumber(), 1);
    EXPECT_LT((*h)[1][2].asNumber(), 1e-12);
    EXPECT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmIterationLimit).empty());

    const Table* t = patternTable(r.printed);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size(), 2u) << "one pattern";
    EXPECT_EQ((*t)[1][0].asNumber(), 60);
    EXPECT_EQ((*t)[1][1].text, "XXX");
    const auto test = messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest);
    ASSERT_EQ(test.size(), 1u);
    // Degrees of freedom are the present variables summed over the patterns, less n: one pattern
    // of 3 gives 3 - 3 = 0.
    EXPECT_EQ(test[0].integers, std::vector<int>{0});
    EXPECT_NEAR(test[0].doubles[0], 0.0, 1e-12);
    EXPECT_TRUE(std::isnan(test[0].doubles[1])) << "P is the missing value when df = 0";
    // With no gaps, each pair of variables is present together in all 60 cases.
    for (double c : r.pairs) EXPECT_EQ(c, 60.0);
}

// ----- the pattern table and Little's test -----

// Little's (1988) statistic from the final estimates, computed here per pattern.
struct Little {
    double chiSquare = 0.0;
    int df = 0;
};

// Sums, over the patterns, the case count times the squared distance of the pattern's mean from
// the estimated mean, measured with the inverse covariance of its present variables. Patterns are
// visited in key order and not in order of appearance, so rounding may differ from the module's
// and callers compare with a tolerance.
Little littleStatistic(const Data& data, const std::vector<double>& mean, const Dense& cov) {
    const int n = static_cast<int>(mean.size());
    std::map<std::vector<bool>, std::pair<int, std::vector<double>>> patterns;
    for (const auto& x : data) {
        std::vector<bool> key(n);
        for (int j = 0; j < n; ++j) key[j] = !std::isnan(x[j]);
        // operator[] creates an unseen pattern with count 0 and an empty vector, so the sums are
        // sized on the first visit. The binding is a reference; a copy would lose the additions.
        auto& [count, sums] = patterns[key];
        if (sums.empty()) sums.assign(n, 0.0);
        ++count;
        for (int j = 0; j < n; ++j)
            if (key[j]) sums[j] += x[j];
    }
    Little l;
    for (const auto& [key, entry] : patterns) {
        std::vector<int> o;
        for (int j = 0; j < n; ++j)
            if (key[j]) o.push_back(j);
        const int k = static_cast<int>(o.size());
        l.df += k;
        // The pattern without values adds neither to the statistic nor to the degrees of freedom,
        // and an empty block can't be inverted.
        if (k == 0) continue;
        const Dense inv = orv::test::invert(orv::test::block(cov, n, o, o), k);
        double d = 0.0;
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                d += (entry.second[o[a]] / entry.first - mean[o[a]]) * inv[a * k + b] *
                     (entry.second[o[b]] / entry.first - mean[o[b]]);
        l.chiSquare += entry.first * d;
    }
    // Patterns with 4, 2 and 1 present variables out of n = 4 give 4 + 2 + 1 - 4 = 3.
    l.df -= n;
    return l;
}

TEST(EstimateEm, PatternTableAndLittlesTestFromTheFinalEstimates) {
    const int n = 4;
    const Data data = mixedData(180, n, 31);
    EmOptions o;
    o.printLevel = 3;
    const EmRun r = runEm(data, n, o);
    // Built from the estimates the run itself returned, so a deviation here points to the pattern
    // sums and not to the EM passes.
    const Little expected = littleStatistic(data, r.means, orv::test::denseFromPacked(r.result, n));
    const auto test = messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest);
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0].integers, std::vector<int>{expected.df});
    EXPECT_NEAR(test[0].doubles[0], expected.chiSquare, 1e-8 * expected.chiSquare);
    const double x2 = test[0].doubles[0], df = expected.df;
    const int chiSquare = kDistChiSquare;
    // One minus the distribution function is accurate enough for a moderate probability under an
    // absolute tolerance; the next test covers the far tail, where this subtraction loses all
    // digits.
    EXPECT_NEAR(test[0].doubles[1], 1.0 - CDF_EX(&x2, &df, &df, &chiSquare), 1e-12);

    // Rows in the order of each pattern's first case, counts adding up to N; the case with one
    // present value (case 4) and the case with none (case 8) have their own rows.
    const Table* t = patternTable(r.printed);
    ASSERT_NE(t, nullptr);
    std::vector<std::string> firstSeen;
    std::map<std::string, int> counts;
    for (const auto& x : data) {
        std::string text;
        for (double v : x) text += std::isnan(v) ? '.' : 'X';
        // The post-increment yields 0 just at the first sight of a pattern, so the list keeps
        // first-case order while the map counts.
        if (counts[text]++ == 0) firstSeen.push_back(text);
    }
    ASSERT_EQ(t->size(), firstSeen.size() + 1);
    for (std::size_t q = 0; q < firstSeen.size(); ++q) {
        EXPECT_EQ((*t)[q + 1][1].text, firstSeen[q]);
        EXPECT_EQ((*t)[q + 1][0].asNumber(), counts[firstSeen[q]]);
    }
    EXPECT_GE(counts[".X.."], 1);
    EXPECT_GE(counts["...."], 1);
}

TEST(EstimateEm, LittlesTestKeepsATinyProbability) {
    // The second variable is missing whenever the first is above its mean: far from missing
    // completely at random, so P is far below the spacing of doubles near 1. Two patterns of
    // two variables give df = 3 - 2 = 1, where the chi-square upper tail is erfc(sqrt(X2 / 2)).
    const int n = 2;
    Data data = orv::test::correlatedData(200, n, 0.0, 41);
    double mean = 0.0;
    for (const auto& x : data) mean += x[0] / static_cast<double>(data.size());
    // Missingness now depends on a value that is observed. The mean of the second variable doesn't
    // enter the rule, but the cases that lack it have a clearly higher first variable, and that
    // drives X2 up.
    for (auto& x : data)
        if (x[0] > mean) x[1] = kNaN;
    EmOptions o;
    o.printLevel = 2;
    const EmRun r = runEm(data, n, o);
    const auto test = messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest);
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0].integers, std::vector<int>{1});
    const double x2 = test[0].doubles[0];
    const double p = std::erfc(std::sqrt(x2 / 2.0));
    ASSERT_LT(p, 1e-20) << "X2 = " << x2 << ": the data do not show what the test is for";
    // The tolerance is relative: with an absolute 1e-12 a reported probability of 0 would pass as
    // well.
    EXPECT_NEAR(test[0].doubles[1], p, 1e-12 * p);
}

// Four cases can't give a usable covariance of 77 variables, so the start is set by hand to means
// of 1 and an identity matrix. A single iteration is enough, as the text of the patterns is what
// counts.
TEST(EstimateEm, PatternTextShowsTheFirstSeventyFiveVariables) {
    const int n = 77;
    Data data(4, std::vector<double>(n));
    for (int c = 0; c < 4; ++c)
        for (int j = 0; j < n; ++j) data[c][j] = (c == 2 && j == 0) ? c : c * c + j % 3 + c * j;
    data[3][76] = kNaN;  // missing beyond the 75th variable: not shown
    data[2][1] = kNaN;
    Estimate start;
    start.mean.assign(n, 1.0);
    start.covariance = orv::test::identityMatrix(n);
    EmOptions o;
    o.printLevel = 3;
    o.iterations = 1;
    const EmRun r = runEm(data, n, o, &start);
    const Table* t = patternTable(r.printed);
    ASSERT_NE(t, nullptr);
    // Heading plus three patterns. Cases 1 and 2 are complete, case 3 lacks variable 2 and case 4
    // lacks variable 77: patterns are told apart by all variables, even where the shown text is
    // the same.
    ASSERT_EQ(t->size(), 4u);
    const std::string all(75, 'X');
    EXPECT_EQ((*t)[1][1].text, all);
    EXPECT_EQ((*t)[2][1].text, "X." + std::string(73, 'X'));
    EXPECT_EQ((*t)[3][1].text, all) << "variable 77 lies beyond the shown text";
}

TEST(EstimateEm, DirectPatternScanGivesTheSameReportWhenMemoryIsShort) {
    const int n = 3;
    const Data data = mixedData(150, n, 41);
    EmOptions o;
    o.printLevel = 3;
    const EmRun grouped = runEm(data, n, o);
    // Room for the presence flags of one case (n bytes), none for the pattern workspace.
    orv::kernel::settings().memoryLimitBytes = orv::kernel::bytesHeldBy(kModuleNumber) + n + 1;
    const EmRun direct = runEm(data, n, o);
    // Reset before any assertion, because a failing ASSERT returns from the test and would leave
    // the limit in force for the ones after it.
    orv::kernel::settings().memoryLimitBytes = 0;
    const Table* a = patternTable(grouped.printed);
    const Table* b = patternTable(direct.printed);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t q = 1; q < a->size(); ++q) {
        EXPECT_EQ((*a)[q][0].asNumber(), (*b)[q][0].asNumber());
        EXPECT_EQ((*a)[q][1].text, (*b)[q][1].text);
    }
    const auto ta = messagesNumbered(grouped.printed, kModule, kModuleMsgEmMcarTest);
    const auto tb = messagesNumbered(direct.printed, kModule, kModuleMsgEmMcarTest);
    ASSERT_EQ(ta.size(), 1u);
    ASSERT_EQ(tb.size(), 1u);
    // Exact equality is intended. It holds only while both routes add up the same terms in the
    // same order, so a change to one of them has to be made in the other too.
    EXPECT_EQ(ta[0].doubles, tb[0].doubles) << "same sums in the same order: same statistic";
}

TEST(EstimateEm, NoRoomForThePresenceFlagsIsCommonError43) {
    const int n = 3;
    const Data data = mixedData(150, n, 41);
    EmOptions o;
    o.printLevel = 3;
    // One byte less than the n flags of a single case need, so even the direct scan can't start.
    // The test above allows n + 1 bytes and succeeds.
    orv::kernel::settings().memoryLimitBytes = orv::kernel::bytesHeldBy(kModuleNumber) + n - 1;
    const EmRun r = runEm(data, n, o);
    orv::kernel::settings().memoryLimitBytes = 0;
    EXPECT_EQ(messagesNumbered(r.printed, kCommon, kCommonErrNoMemory).size(), 1u);
    EXPECT_EQ(patternTable(r.printed), nullptr) << "the estimation stops before the patterns";
    EXPECT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest).empty());
}

// ----- cases without or with few values -----

TEST(EstimateEm, ACaseWithoutValuesTakesNoPartInTheEstimates) {
    // Equality is exact, so the empty case must add nothing to any sum, to the divisor or to the
    // pair counts, not even a term that merely rounds away.
    const int n = 3;
    Data data = orv::test::correlatedData(80, n, 0.2, 13);
    const EmRun without = runEm(data, n, EmOptions{});
    data.insert(data.begin() + 10, std::vector<double>(n, kNaN));
    const EmRun with = runEm(data, n, EmOptions{});
    EXPECT_EQ(with.means, without.means);
    EXPECT_EQ(with.result, without.result);
    EXPECT_EQ(with.pairs, without.pairs) << "counted in no pair";
}

TEST(EstimateEm, PairCountsCountTheCasesWithBothValuesPresent) {
    const int n = 3;
    const Data data = mixedData(90, n, 17);
    const EmRun r = runEm(data, n, EmOptions{});
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) {
            int count = 0;
            // packedIndex counts variables from 1 and the data from 0, hence the shift. For i = j
            // the count is the number of present values of that variable.
            for (const auto& x : data) count += !std::isnan(x[i - 1]) && !std::isnan(x[j - 1]);
            EXPECT_EQ(r.pairs[packedIndex(i, j)], count) << i << "," << j;
        }
}

// ----- the pass limit -----

TEST(EstimateEm, OneIterationWithoutConvergenceMakesTwoPassesAndNoFinalPass) {
    const int n = 3;
    Data data = mixedData(100, n, 23);
    data[5] = {200.0, -150.0, 300.0};  // an outlier that a final pass would report
    EmOptions o;
    // Pass 1 is within the limit and fails the tiny criterion; pass 2 is past the limit, is still
    // carried out and recorded, and ends the run.
    o.iterations = 1;
    o.convergence = 1.0e-12;
    const EmRun r = runEm(data, n, o);
    const Table* h = historyTable(r.printed);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->size(), 3u) << "heading + passes 1 and 2";
    EXPECT_EQ((*h)[2][1].asNumber(), 2);
    EXPECT_EQ((*h)[2][2].asNumber(), (*h)[1][2].asNumber())
        << "the pass past the limit repeats the last change";
    const auto limit = messagesNumbered(r.printed, kModule, kModuleMsgEmIterationLimit);
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_EQ(limit[0].integers, std::vector<int>{0});
    ASSERT_EQ(limit[0].doubles.size(), 2u);
    EXPECT_EQ(limit[0].doubles[0], (*h)[1][2].asNumber());
    EXPECT_EQ(limit[0].doubles[1], (*h)[1][3].asNumber()) << "-2 ln L as after pass 1";
    EXPECT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmOutlier).empty());
    // The estimates are those of pass 2.
    expectEstimatesNear(r, referenceAfter(data, n, ModelChoice{}, 2), n, 1e-8);
}

TEST(EstimateEm, ConvergenceIsTestedOnTheMeansOnly) {
    // The largest relative change of the centred means decides; in pass 1 the old means are 0,
    // so the change is the largest |new mean - start mean|.
    struct Case {
        const char* fault;
        std::vector<double> oldMeans, newMeans;
        double expected;
    };
    const Case cases[] = {
        {"first pass: absolute change from zero", {0.0, 0.0}, {0.2, -0.5}, 0.5},
        {"relative to the old mean", {2.0, -4.0}, {2.2, -4.1}, 0.1},
        {"a mean that was zero counts absolutely", {0.0, 1.0}, {0.05, 1.01}, 0.05},
    };
    // Each case is pass 3 of at most 20 with criterion 0.07. In the second, 0.2 / 2 = 0.1 and 0.1
    // / 4 = 0.025: the larger, 0.1, misses the criterion and state stays 0. In the third, the zero
    // mean counts as 0.05 and the other as 0.01, so 0.05 passes and state becomes 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        double change = -1.0;
        int state = 0, exceeded = -1;
        CheckEmConvergence(c.oldMeans.data(), c.newMeans.data(), 2, 3, 20, 0.07, change, state,
                           exceeded);
        EXPECT_NEAR(change, c.expected, 1e-15);
        EXPECT_EQ(exceeded, 0);
        EXPECT_EQ(state, c.expected <= 0.07 ? 1 : 0);
    }
    double change = 0.125;
    int state = 0, exceeded = 0;
    const std::vector<double> a = {1.0}, b = {1.0};
    // Pass 21 of 20 with equal means: had the change been computed it would be 0 and count as
    // convergence, so the kept 0.125 and state 0 show that the limit is tested first.
    CheckEmConvergence(a.data(), b.data(), 1, 21, 20, 0.5, change, state, exceeded);
    EXPECT_EQ(exceeded, 1);
    EXPECT_EQ(change, 0.125) << "nothing computed past the limit";
    EXPECT_EQ(state, 0);
}

// ----- outliers -----

TEST(EstimateEm, OutliersAreTheCasesWhoseDeviateExceedsThree) {
    const int n = 3;
    Data data = mixedData(300, n, 29);
    // Planted as cases 41 and 42. The second lacks variable 1, so an outlier judged on k = 2
    // present values is covered besides one on k = 3.
    data[40] = {16.0, 25.0, 20.0};
    data[41] = {kNaN, 40.0, 15.0};
    EmOptions o;
    o.printLevel = 3;
    o.iterations = 200;
    const EmRun r = runEm(data, n, o);
    ASSERT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmIterationLimit).empty());
    // The final pass measures each case with the estimates it starts from, those of the pass
    // that converged; here that pass count is read off a level-4 run.
    EmOptions level4 = o;
    level4.printLevel = 4;
    const EmRun withHistory = runEm(data, n, level4);
    const Table* h = historyTable(withHistory.printed);
    ASSERT_NE(h, nullptr);
    // The history has one row per pass below its heading, so the size less one is the number of
    // passes up to convergence.
    const int converged = static_cast<int>(h->size()) - 1;
    const Estimate e = referenceAfter(data, n, ModelChoice{}, converged);

    std::map<int, std::pair<double, double>> expected;
    int nearMisses = 0;
    for (std::size_t c = 0; c < data.size(); ++c) {
        std::vector<int> obs;
        for (int j = 0; j < n; ++j)
            if (!std::isnan(data[c][j])) obs.push_back(j);
        const int k = static_cast<int>(obs.size());
        if (k == 0) continue;
        const Dense inv = orv::test::invert(orv::test::block(e.covariance, n, obs, obs), k);
        double d2 = 0.0;
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                d2 += (data[c][obs[a]] - e.mean[obs[a]]) * inv[a * k + b] *
                      (data[c][obs[b]] - e.mean[obs[b]]);
        // The Wilson-Hilferty transformation: the cube root of chi-square over k is nearly normal
        // with mean 1 - s and variance s. For k = 3, s = 0.0741 and a deviate of 3 corresponds to
        // d2 of about 15.9. Dividing by k first makes cases with different numbers of present
        // values comparable.
        const double s = 2.0 / (9.0 * k);
        const double z = (std::cbrt(d2 / k) - 1 + s) / std::sqrt(s);
        if (z > 3.0) expected[static_cast<int>(c) + 1] = {d2, z};
        // Counted so that the test would notice a lower cut-off: without cases between 2 and 3, a
        // limit of 2 would report the same list.
        if (z > 2.0 && z <= 3.0) ++nearMisses;
    }
    ASSERT_GE(expected.size(), 2u);
    ASSERT_GE(nearMisses, 1) << "the data must hold cases between 2 and 3";
    const auto reported = messagesNumbered(r.printed, kModule, kModuleMsgEmOutlier);
    ASSERT_EQ(reported.size(), expected.size());
    for (const Message& m : reported) {
        ASSERT_EQ(m.integers.size(), 1u);
        // Reported numbers count cases from 1 in data order, as the keys of expected do. With
        // equal sizes and each report found there, the lookup also checks the values case by case.
        const auto found = expected.find(m.integers[0]);
        ASSERT_NE(found, expected.end()) << "case " << m.integers[0] << " reported";
        EXPECT_NEAR(m.doubles[0], found->second.first, 1e-7 * found->second.first);
        EXPECT_NEAR(m.doubles[1], found->second.second, 1e-7);
    }
    // The label of the case travels as the text insert.
    EXPECT_NE(reported[0].text.find("CASE" + std::to_string(reported[0].integers[0])),
              std::string::npos)
        << reported[0].text;

    EmOptions quiet = o;
    quiet.printLevel = 2;
    EXPECT_TRUE(
        messagesNumbered(runEm(data, n, quiet).printed, kModule, kModuleMsgEmOutlier).empty());
}

// ----- print levels -----

TEST(EstimateEm, PrintLevelsGateTheHistoryThePatternsAndTheTest) {
    const int n = 3;
    const Data data = mixedData(60, n, 37);
    struct Case {
        const char* fault;
        int level;
        bool history, patterns, test;
    };
    const Case cases[] = {
        {"level 4 shows all", 4, true, true, true},
        {"history needs a level above 3", 3, false, true, true},
        {"patterns need a level above 2", 2, false, false, true},
        {"the test needs a level above 1", 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EmOptions o;
        o.printLevel = c.level;
        const EmRun r = runEm(data, n, o);
        EXPECT_EQ(historyTable(r.printed) != nullptr, c.history);
        EXPECT_EQ(patternTable(r.printed) != nullptr, c.patterns);
        EXPECT_EQ(messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest).size(),
                  c.test ? 1u : 0u);
    }
}

TEST(EstimateEm, HistoryIsPrintedBeforeTheMessagesThatFollowIt) {
    const int n = 3;
    Data data = mixedData(100, n, 23);
    data[5] = {200.0, -150.0, 300.0};
    EmOptions o;
    const EmRun converged = runEm(data, n, o);
    ASSERT_FALSE(converged.printed.order.empty());
    EXPECT_EQ(converged.printed.order[0], "table") << "history first, then outliers";
    // Makes sure that a message did follow the table; otherwise the check of the first item would
    // prove nothing about the order.
    ASSERT_FALSE(messagesNumbered(converged.printed, kModule, kModuleMsgEmOutlier).empty());
    o.iterations = 1;
    o.convergence = 1.0e-12;
    const EmRun limited = runEm(data, n, o);
    ASSERT_GE(limited.printed.order.size(), 2u);
    EXPECT_EQ(limited.printed.order[0], "table");
    EXPECT_EQ(limited.printed.order[1], "message 6/53");
}

// ----- the result by command -----

TEST(EstimateEm, ResultFollowsTheCommand) {
    const int n = 3;
    Data data = mixedData(70, n, 43);
    // Constant where present, so its variance is 0 and no correlation with it can be formed.
    // Missing values stay missing and are estimated like the others.
    for (auto& x : data)
        if (!std::isnan(x[2])) x[2] = 5.0;  // variable 3 has no variance
    // The starting covariance from complete cases has a zero row for variable 3.
    EmOptions cov;
    const EmRun c = runEm(data, n, cov);
    // W for the SSCP check: the cases with at least one present value, since an empty case takes
    // no part in the estimates.
    int withValue = 0;
    for (const auto& x : data) {
        bool any = false;
        for (double v : x) any = any || !std::isnan(v);
        withValue += any;
    }
    EmOptions sscp = cov;
    sscp.commandCode = kCommandSscp;
    const EmRun s = runEm(data, n, sscp);
    // The tolerance is relative for large elements and falls back to 1e-9 for those near zero,
    // such as the row of the constant variable.
    for (std::size_t k = 0; k < c.result.size(); ++k)
        EXPECT_NEAR(s.result[k], withValue * c.result[k], 1e-9 * std::max(1.0, s.result[k]))
            << "SSCP is W times the covariance";
    EmOptions pearson = cov;
    pearson.commandCode = kCommandPearson;
    const EmRun p = runEm(data, n, pearson);
    EXPECT_EQ(p.means, c.means);
    // Only variables 1 and 2 have a variance to divide by: the expected element is c(i,j) /
    // sqrt(c(i,i) c(j,j)). Row 3 is checked separately and must be missing including its diagonal.
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= i; ++j)
            EXPECT_NEAR(p.result[packedIndex(i, j)],
                        c.result[packedIndex(i, j)] /
                            std::sqrt(c.result[packedIndex(i, i)] * c.result[packedIndex(j, j)]),
                        1e-12);
    EXPECT_NEAR(p.result[packedIndex(1, 1)], 1.0, 1e-15);
    for (int j = 1; j <= 3; ++j)
        EXPECT_EQ(p.result[packedIndex(3, j)], kMissing) << "zero variance: missing row";
}

// ----- failures -----

TEST(EstimateEm, FailuresReportAndStop) {
    const int n = 3;
    const Data data = mixedData(50, n, 47);
    const Estimate good = orv::test::completeCaseEstimate(data, n);

    Estimate badCovariance = good;
    // The variance of variable 2 in the dense matrix; runEm packs it, so the missing code reaches
    // the module in the starting covariance.
    badCovariance.covariance[1 * n + 1] = kMissing;
    EmRun r = runEm(data, n, EmOptions{}, &badCovariance);
    EXPECT_EQ(messagesNumbered(r.printed, kModule, kModuleErrEmNoStartValues).size(), 1u);
    EXPECT_NE(r.pendingError, 0);
    EXPECT_EQ(r.means, good.mean) << "outputs untouched";

    Estimate badMean = good;
    badMean.mean[2] = kMissing;
    r = runEm(data, n, EmOptions{}, &badMean);
    EXPECT_EQ(messagesNumbered(r.printed, kModule, kModuleErrEmNoStartValues).size(), 1u);

    // One case with values: W = 1 after the first pass.
    const Data single = {{1.0, 2.0, 3.0}, {kNaN, kNaN, kNaN}};
    r = runEm(single, n, EmOptions{}, &good);
    EXPECT_EQ(messagesNumbered(r.printed, kModule, kModuleErrEmWeightTooSmall).size(), 1u);
    EXPECT_NE(r.pendingError, 0);

    orv::kernel::scheduleInterrupt(2);  // at the start of pass 2
    r = runEm(data, n, EmOptions{});
    // Cancelled before the assertions, so that a failure here can't interrupt a later test.
    orv::kernel::scheduleInterrupt(0);
    const auto stop = messagesNumbered(r.printed, kCommon, kCommonMsgInterrupted);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_TRUE(stop[0].error);
    EXPECT_NE(r.pendingError, 0);
    const Table* h = historyTable(r.printed);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), 2u) << "pass 1 shown before the interrupt";
    EXPECT_EQ(r.printed.order.back(), "message 1/21");
}

TEST(EstimateEm, AFailedRecordEndsTheEstimationAtOnce) {
    // A save in case mode is pending but its file was never opened: the first record fails.
    const int n = 3;
    const Data data = mixedData(40, n, 53);
    // The process number in the name keeps test processes running at the same time from sharing a
    // target.
    const std::string target = (std::filesystem::temp_directory_path() /
                                ("orv-em-save-" + std::to_string(::getpid()) + ".csv"))
                                   .string();
    ASSERT_TRUE(orv::kernel::requestSave(target, true));
    EmOptions o;
    o.saveUnit = INQKZ_EX();
    const EmRun r = runEm(data, n, o);
    // The request is kernel state, so it is withdrawn before anything is asserted; left pending,
    // it would affect the final pass of later tests.
    orv::kernel::cancelSave();
    EXPECT_TRUE(messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest).empty())
        << "no pattern table or test";
    EXPECT_EQ(patternTable(r.printed), nullptr);
    EXPECT_NE(r.pendingError, 0) << "the kernel reported the failed record";
    // The data means lie near 10, 20 and 30; the means were not moved back from the centred
    // scale, on which they lie near 0.
    for (int j = 0; j < n; ++j) EXPECT_LT(std::fabs(r.means[j]), 1.0) << j;
}

// ----- saving the completed cases, end to end -----

std::vector<std::string> fileLines(const std::string& path) {
    // A file that doesn't exist yields an empty vector, just like an empty one; callers that need
    // content check the size.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(EstimateEm, SaveInCaseModeWritesEveryCompletedCase) {
    orv::test::ModuleHarness h;
    const std::string csv =
        "A,B,C\n1,2,3\n2,1,5\n3,4,4\n4,3,7\n5,6,6\n,7,8\n,,\n6,,9\n7,8,10\n8,8,12\n";
    ASSERT_FALSE(h.use("em.csv", csv).empty());
    const std::string target = h.path("cases.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, true));
    const auto lines = h.run("COVARIANCE A B C / EM");
    EXPECT_TRUE(orv::test::hasNumbered(lines, "message", kModule, kModuleMsgEmMcarTest));
    const auto saved = fileLines(target);
    ASSERT_EQ(saved.size(), 11u) << "a header and one record per case";
    EXPECT_EQ(saved[0], "A,B,C");
    EXPECT_EQ(saved[1], "1,2,3") << "a complete case is saved as it is";
    EXPECT_EQ(saved[7], ",,") << "a case without values is a record of missing values";
    // Cut at the first comma, which leaves the estimated A out of the comparison; the check after
    // it only requires that something stands before that comma.
    EXPECT_EQ(saved[6].substr(saved[6].find(',')), ",7,8") << "present values kept";
    EXPECT_NE(saved[6].front(), ',') << "the missing value is filled in";
}

// R's airquality (153 cases, 6 variables, Ozone and Solar.R incomplete), written with the
// estimates of a textbook EM in R iterated to its fixed point under both divisors
// (tests/data/make_em_ml_fixture.R). With ML (divisor W) Little's test is the 35.1061, df 14,
// P 0.001418 that naniar's mcar_test publishes for these data; the default divisor W - 1 gives
// the other fixed point.
TEST(EstimateEm, MaximumLikelihoodDivisorOnAirquality) {
    std::map<std::string, std::pair<double, double>> reference;  // quantity -> (ML, W - 1)
    {
        std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/em_airquality_r.csv");
        std::string line;
        std::getline(in, line);  // quantity,ml,unbiased
        while (std::getline(in, line)) {
            // Splits at the two commas into name, ML value and W - 1 value.
            const std::size_t a = line.find(','), b = line.find(',', a + 1);
            reference[line.substr(0, a)] = {std::stod(line.substr(a + 1, b - a - 1)),
                                            std::stod(line.substr(b + 1))};
        }
    }
    // Guards against a file that is absent or cut short, which would otherwise show up as an
    // exception from at() further down. The 21 are the packed covariance elements of 6 variables,
    // 6 * 7 / 2.
    ASSERT_EQ(reference.size(), 3u + 6u + 21u);
    std::ifstream data(std::string(ORV_TEST_DATA_DIR) + "/airquality.csv");
    std::stringstream text;
    text << data.rdbuf();
    orv::test::ModuleHarness h;
    ASSERT_FALSE(h.use("airquality.csv", text.str()).empty());
    const int printLevel = orv::kernel::settings().printLevel;
    orv::kernel::settings().printLevel = 3;  // the means too
    // A destructor puts the level back on each way out, including the early return of a failing
    // ASSERT.
    struct Restore {
        int level;
        ~Restore() { orv::kernel::settings().printLevel = level; }
    } restore{printLevel};

    struct Run {
        // NaN and -1 can't match an expected value, so a command that prints no test result fails
        // the comparisons below.
        double chiSquare = kNaN, probability = kNaN;
        int df = -1;
        std::vector<std::vector<double>> means, matrix;
    };
    const auto run = [&h](const std::string& command) {
        Run r;
        const auto lines = h.run(command);
        std::string joined;
        for (const std::string& l : lines) joined += l + "\n";
        for (const Message& m : readPrinted(joined).messages)
            if (m.catalog == kModule && m.number == kModuleMsgEmMcarTest) {
                r.chiSquare = m.doubles.at(0);
                r.probability = m.doubles.at(1);
                r.df = m.integers.at(0);
            }
        // The means are printed as the first matrix and the command's result as the second. With
        // fewer than two, the vectors stay empty and the size assertions below stop the test
        // before any indexing.
        const auto matrices = orv::test::linesOf(lines, "matrix");
        if (matrices.size() >= 2) {
            r.means = orv::test::matrixValues(matrices[0]);
            r.matrix = orv::test::matrixValues(matrices[1]);
        }
        return r;
    };
    // The tolerance scales with the expected value, so one figure serves elements of very
    // different size, also after the factor 153 for SSCP.
    const auto near = [](double value, double expected, double relative, const std::string& what) {
        EXPECT_NEAR(value, expected, relative * std::fabs(expected)) << what;
    };

    // With the default criterion, as a user would run it: the published figures.
    const Run published = run("COVARIANCE / EM ML");
    EXPECT_EQ(published.df, 14);
    EXPECT_NEAR(published.chiSquare, 35.1061, 1e-4);
    // Half a unit in the sixth decimal: the result must round to the published figure.
    EXPECT_NEAR(published.probability, 0.001418, 5e-7);

    const struct {
        const char* options;
        bool ml;
        double scale;  // SSCP is W times the covariance, W = 153
    } cases[] = {
        {"COVARIANCE / EM ML ITER 1000 CONVERGENCE 0.0000000001", true, 1.0},
        {"COVARIANCE / EM ITER 1000 CONVERGENCE 0.0000000001", false, 1.0},
        {"SSCP / EM ML ITER 1000 CONVERGENCE 0.0000000001", true, 153.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto expected = [&](const std::string& q) {
            const auto& e = reference.at(q);
            return c.ml ? e.first : e.second;
        };
        const Run r = run(c.options);
        EXPECT_EQ(r.df, 14);
        near(r.chiSquare, expected("chisq"), 1e-7, "Little's chi-square");
        near(r.probability, expected("p"), 1e-6, "its P");
        ASSERT_EQ(r.means.size(), 1u);
        ASSERT_EQ(r.matrix.size(), 6u);
        for (int i = 1; i <= 6; ++i) {
            near(r.means[0].at(i - 1), expected("mean_" + std::to_string(i)), 1e-9, "mean");
            // Only the lower triangle is compared, so row i needs at least i values.
            for (int j = 1; j <= i; ++j)
                near(r.matrix[i - 1].at(j - 1),
                     c.scale * expected("cov_" + std::to_string(i) + "_" + std::to_string(j)), 1e-7,
                     "element " + std::to_string(i) + "," + std::to_string(j));
        }
    }
}

TEST(EstimateEm, NoRecordsWithoutAFinalPass) {
    orv::test::ModuleHarness h;
    const std::string csv = "A,B\n1,2\n2,1\n3,5\n4,3\n,7\n6,\n7,9\n9,8\n";
    ASSERT_FALSE(h.use("em.csv", csv).empty());
    const std::string target = h.path("cases.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, true));
    // The criterion can't be met in one iteration, so the run ends at the limit. Records belong to
    // the final pass, which then doesn't take place.
    const auto lines = h.run("COVARIANCE A B / EM ITER 1 CONVERGENCE 0.0000000001");
    EXPECT_TRUE(orv::test::hasNumbered(lines, "message", kModule, kModuleMsgEmIterationLimit));
    const auto saved = fileLines(target);
    EXPECT_LE(saved.size(), 1u) << "at most the header";
}

// ----- the same bits on every thread count -----

// Everything a run prints or leaves, as bits: the means, the matrix, the history's cells and
// Little's test.
std::vector<std::uint64_t> bitsOfRun(const EmRun& r) {
    // Compared as bits because == would call NaN different from itself and 0 equal to -0. Heading
    // and empty cells enter as the same NaN in each run, so they do no harm and keep the positions
    // aligned.
    std::vector<std::uint64_t> bits;
    auto add = [&](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        bits.push_back(b);
    };
    for (double x : r.means) add(x);
    for (double x : r.result) add(x);
    if (const Table* h = historyTable(r.printed))
        for (const Row& row : *h)
            for (const Json& cell : row) add(cell.asNumber());
    for (const Message& m : messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest))
        for (double x : m.doubles) add(x);
    return bits;
}

TEST(EstimateEm, EveryThreadCountGivesTheSameBits) {
    // More cases than one round of the pass holds (65,536), so that the pass runs in several
    // rounds of parts; a case with one present value and one with none among them.
    const int n = 3;
    const Data data = mixedData(70000, n, 23);
    struct Case {
        const char* what;
        EmOptions options;
    };
    EmOptions normal, quiet;
    normal.iterations = 3;
    normal.convergence = 1.0e-300;  // the limit: passes 1 to 4, no final pass
    const EmOptions t = withTModel(normal), contaminated = withContamination(normal);
    quiet.printLevel = 2;  // converges; the final pass runs in parts (no outlier lines)
    const Case cases[] = {
        {"normal model", normal},
        {"t model", t},
        {"contaminated normal model", contaminated},
        {"converged, with the final pass in parts", quiet},
    };
    orv::kernel::cancelSave();  // a SAVE another test left pending would take the final pass
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> first;
        // The single-threaded run comes first and sets the bits that the others must repeat, so
        // its place at the head of the list matters.
        for (int threads : {1, 2, 8, 15}) {
            SCOPED_TRACE(threads);
            orv::kernel::setPoolThreads(threads);
            const EmRun r = runEm(data, n, c.options);
            // The pool setting is reset ahead of the assertions, so a failure doesn't carry this
            // thread count into other tests.
            orv::kernel::setPoolThreads(0);
            ASSERT_EQ(r.pendingError, 0);
            // bitsOfRun takes in nothing for an absent message, so without this check runs that
            // all lack the test result would count as equal.
            ASSERT_FALSE(messagesNumbered(r.printed, kModule, kModuleMsgEmMcarTest).empty());
            const std::vector<std::uint64_t> bits = bitsOfRun(r);
            if (first.empty()) {
                first = bits;
                // And the estimates are EM's: the textbook passes to 1e-8.
                if (c.options.convergence < 1e-100)
                    expectEstimatesNear(r, referenceAfter(data, n, modelOf(c.options), 4), n, 1e-8);
                continue;
            }
            EXPECT_EQ(bits, first);
        }
    }
}

}  // namespace
