// Tests of the probabilities of correlations, their Bonferroni and Dunn-Sidak adjustments and
// Bartlett's test, run on hand-made run state and read back from the kernel's JSON output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "module/run_state.h"
#include "module/significance.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::kMissingCode;
// Short spelling of the missing code, so that expected triangles can be read by position in the
// tables. Comments that speak of M tests mean something else: the number of correlations tested,
// n(n - 1)/2 for a square matrix.
constexpr double M = kMissingCode;

// ----- reading the JSON lines back ------------------------------------------------------------

std::vector<double> numberList(const std::string& text) {
    // Splits at commas and turns null into the missing code, so a printed missing value compares
    // equal to one taken from the buffer. Empty text gives an empty list, which is also how a key
    // absent from the line arrives here.
    std::vector<double> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        out.push_back(item == "null" ? kMissingCode : std::strtod(item.c_str(), nullptr));
    }
    return out;
}

// Gives the first capture group of the first match, so a pattern needs one group around the wanted
// text. Without a match the result is empty, which parse() then turns into 0 for a number and into
// an empty list for an array.
std::string field(const std::string& line, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(pattern))) return {};
    return match[1];
}

// One printed message, error or warning. The number identifies it only together with the catalog,
// which is why Printed::find compares both.
struct Message {
    bool error = false;
    int catalog = 0;
    int number = 0;
    std::vector<double> integers;
    std::vector<double> doubles;
};

// The inner vectors of values may differ in length: a square matrix arrives as a lower triangle
// with rows of 1, 2, 3 values.
struct Matrix {
    std::vector<std::string> rows, columns;
    std::vector<std::vector<double>> values;
};

struct Printed {
    std::vector<Message> messages;  // messages and errors in order
    std::vector<Matrix> matrices;
    // "warning 2", "message 25", "matrix", ... in print order: the module reports the reasons
    // Bartlett's test is not made as errors and goes on, so they print as warnings.
    std::vector<std::string> order;

    // Looks only at the module's own catalog and returns the first match, or null. The pointer
    // leads into messages, so the Printed object must outlive it and its list must not grow
    // meanwhile.
    const Message* find(bool error, int number) const {
        for (const Message& m : messages)
            if (m.error == error && m.catalog == kModuleCatalog && m.number == number) return &m;
        return nullptr;
    }
};

std::vector<std::string> labelList(const std::string& text) {
    std::vector<std::string> out;
    // The iterators refer to this regex while they run, so it has to be a named local and not a
    // temporary.
    std::regex item("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), item);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Takes one JSON object per line and keeps the print order of what it recognises. Lines of other
// types are dropped, so they do not show up in order either.
Printed parse(const std::string& output) {
    Printed p;
    std::stringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Anchored at the start of the line: type has to be the first key of the object, or the
        // line is ignored.
        const std::string type = field(line, "^\\{\"type\":\"(\\w+)\"");
        if (type == "message" || type == "error" || type == "warning") {
            Message m;
            // Warnings count as errors here, so find(true, number) matches both. The distinction
            // survives in order, which records the printed type itself.
            m.error = type != "message";
            m.catalog = std::atoi(field(line, "\"catalog\":(\\d+)").c_str());
            m.number = std::atoi(field(line, "\"number\":(\\d+)").c_str());
            m.integers = numberList(field(line, "\"integers\":\\[([^\\]]*)\\]"));
            m.doubles = numberList(field(line, "\"doubles\":\\[([^\\]]*)\\]"));
            p.order.push_back(type + " " + std::to_string(m.number));
            p.messages.push_back(m);
        } else if (type == "matrix") {
            Matrix m;
            m.rows = labelList(field(line, "\"rows\":\\[([^\\]]*)\\]"));
            m.columns = labelList(field(line, "\"columns\":\\[([^\\]]*)\\]"));
            // The greedy match runs to the closing brackets at the end of the line, so values must
            // be the last key. From "values":[[null],[0.5,null]]} it keeps [null],[0.5,null].
            const std::string values = field(line, "\"values\":\\[(.*)\\]\\}$");
            std::regex row("\\[([^\\]]*)\\]");
            // Each inner bracket pair becomes one row: [null],[0.5,null] gives {missing} and {0.5,
            // missing}.
            for (auto it = std::sregex_iterator(values.begin(), values.end(), row);
                 it != std::sregex_iterator(); ++it)
                m.values.push_back(numberList((*it)[1]));
            p.order.push_back("matrix");
            p.matrices.push_back(m);
        }
    }
    return p;
}

// ----- the run state ---------------------------------------------------------------------------

// Two-sided P of r with nu degrees of freedom, from SciPy 1.10:
//   2*stats.t.sf(abs(r)*sqrt(nu/(1-r*r)), nu)
struct RunSetup {
    // The tests fill this struct with designated initialisers, which must follow the order of
    // declaration; moving a field breaks those that name it. Fields left out keep the defaults
    // given here, a listwise run on a square 3 x 3 matrix without adjustment.
    int n = 3;
    std::vector<double> r = {};    // packed correlations
    std::vector<double> aux = {};  // the case count, or the pair counts
    // Decides how aux is read. With 1, its first element is the case count for the whole matrix;
    // with 0, aux is packed like r and holds a pair count for every element.
    int skipIncomplete = 1;
    int nRows = 3, nColumns = 3;
    std::vector<int> rowList = {};  // default: 1 .. n
    std::vector<int> columnList = {};
    int rectangularFlag = 0;
    int adjust = 0;  // 0 none, 1 Bonferroni, 2 Dunn-Sidak
};

// The code under test works on the globals gModule and gRun, so the fixture owns the buffers and
// run() points the globals at them. A test can check a result twice: in probabilities_, as
// computed, and in the returned Printed, as shown to the user.
class Significance : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before jsonOutput is changed, so that TearDown can put back the settings found
        // here.
        saved_ = orv::kernel::settings();
        orv::kernel::settings().jsonOutput = true;
        orv::kernel::setOutputStream(&out_);
        orv::kernel::clearPendingError();
        // A blank-filled buffer with 12 characters per name. Only the first character of a slot is
        // set, so variable 3 is a C at offset 24 followed by blanks.
        names_.assign(3072, ' ');
        const char* labels[] = {"A", "B", "C", "D", "E", "F"};
        for (int v = 0; v < 6; ++v) names_[static_cast<std::size_t>(v) * 12] = labels[v][0];
    }
    void TearDown() override {
        // The buffer pointers lead into members of this fixture, which is destroyed after
        // TearDown. Resetting the globals keeps a later test from reaching freed memory or
        // inheriting a flag.
        gModule.buffers = ModuleBuffers{};
        gRun = RunState{};
        gModule.prob = gModule.bonferroni = gModule.dunnSidak = 0;
        // out_ also dies with the fixture, so the kernel must not keep its address.
        orv::kernel::setOutputStream(nullptr);
        orv::kernel::settings() = saved_;
        orv::kernel::clearPendingError();
    }

    // Copies the setup into the members, points the globals at them, computes, prints and parses.
    // Everything it uses is refilled on each call, so a test may loop over many setups within one
    // fixture.
    Printed run(const RunSetup& s) {
        result_ = s.r;
        aux_ = s.aux;
        cases_.assign(static_cast<std::size_t>((s.n + 2) * (s.n + 2)), 0.0);
        rowList_ = s.rowList;
        columnList_ = s.columnList;
        // An empty list becomes 1, 2, 3 for n = 3, and a list of n entries stays as given.
        // Counting starts at 1 whatever the list already holds, so a setup should give either no
        // entries or n of them.
        for (int v = 1; rowList_.size() < static_cast<std::size_t>(s.n); ++v) rowList_.push_back(v);
        for (int v = 1; columnList_.size() < static_cast<std::size_t>(s.n); ++v)
            columnList_.push_back(v);
        // The addresses are taken only after the lists are complete, since push_back may move
        // their storage.
        gModule.buffers.resultMatrix = result_.data();
        gModule.buffers.auxMatrix = aux_.data();
        gModule.buffers.caseMatrix = cases_.data();
        gModule.buffers.rowList = rowList_.data();
        gModule.buffers.columnList = columnList_.data();
        // No probability is negative, so an element left at -7 cannot pass for a result.
        probabilities_.assign(s.r.size(), -7.0);  // anything not written shows
        gModule.buffers.probabilities = probabilities_.data();
        gModule.missingCode = kMissingCode;
        gModule.prob = 1;
        gModule.bonferroni = s.adjust == 1;
        gModule.dunnSidak = s.adjust == 2;
        gRun.commandCode = 3;
        gRun.n = s.n;
        gRun.p = static_cast<int>(packedSize(s.n));
        gRun.nRows = s.nRows;
        gRun.nColumns = s.nColumns;
        gRun.rectangularFlag = s.rectangularFlag;
        gRun.skipIncomplete = s.skipIncomplete;
        gRun.nameBuffer = names_.data();
        // Drops the lines of the previous run; otherwise a loop over cases would parse them again
        // and find() would return the older message.
        out_.str("");
        EXPECT_TRUE(ComputeSignificance());
        PrintSignificance();
        return parse(out_.str());
    }

    std::vector<double> result_, aux_, cases_, probabilities_;
    std::vector<int> rowList_, columnList_;
    std::string names_;
    std::ostringstream out_;
    orv::kernel::Settings saved_;
};

// Compares element by element in packed order, where 0, 2 and 5 are the diagonal for n = 3.
void expectProbabilities(const std::vector<double>& got, const std::vector<double>& expected,
                         const std::string& label) {
    // Leaves only this helper on a mismatch, which keeps the loop within both vectors; the calling
    // test goes on.
    ASSERT_EQ(got.size(), expected.size()) << label;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // The missing code has to match exactly. Other values get 1e-12 plus a relative 1e-10,
        // about 1.5e-11 for P = 0.141. The absolute part would let 0 pass for a P of 1e-102, so
        // very small probabilities need a purely relative check.
        if (expected[k] == kMissingCode)
            EXPECT_EQ(got[k], kMissingCode) << label << " element " << k + 1;
        else
            EXPECT_NEAR(got[k], expected[k], 1e-12 + 1e-10 * expected[k])
                << label << " element " << k + 1;
    }
}

// The printed lower triangle, row by row, flattened like the packed matrix.
std::vector<double> flattened(const Matrix& m) {
    std::vector<double> out;
    for (const auto& row : m.values) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// R = [[1, .5, -.3], [.5, 1, .2], [-.3, .2, 1]], N = 10.
// SciPy: P(.5) = 0.14111328125000003, P(-.3) = 0.39969146875000017, P(.2) = 0.579584;
// det R = 0.56 (np.linalg.det), X2 = -(10 - 1 - 11/6) ln 0.56 = 4.155365882646085,
// P = stats.chi2.sf(X2, 3) = 0.2451687716194849.
const std::vector<double> kSquareR = {1.0, 0.5, 1.0, -0.3, 0.2, 1.0};
// The diagonal is no test: missing.
const std::vector<double> kSquareP = {
    kMissingCode, 0.14111328125000003, kMissingCode, 0.39969146875000017, 0.579584, kMissingCode};

// With 10 cases nu = 8, so r = 0.5 gives t = 0.5 sqrt(8 / 0.75) = 1.633 and P = 0.141. The same
// triangle is checked in the buffer and in the print.
TEST_F(Significance, TwoSidedTTestOfEachCorrelationAndBartlettsTest) {
    const Printed p = run({.n = 3, .r = kSquareR, .aux = {10.0, 10.0}});
    expectProbabilities(probabilities_, kSquareP, "listwise probabilities");
    const Message* bartlett = p.find(false, kModuleMsgBartlettTest);
    ASSERT_NE(bartlett, nullptr);
    ASSERT_EQ(bartlett->integers.size(), 1u);
    EXPECT_EQ(bartlett->integers[0], 3.0);  // M = n(n - 1)/2 degrees of freedom
    ASSERT_EQ(bartlett->doubles.size(), 2u);
    // The factor is 9 - 11/6 = 7.1667 and ln 0.56 is -0.5798, hence 4.155. The statistic is
    // checked against this formula and, below, against the SciPy figure.
    const double x2 = -(10.0 - 1.0 - (2.0 * 3 + 5) / 6.0) * std::log(0.56);
    EXPECT_NEAR(bartlett->doubles[0], x2, 1e-12 * x2);
    EXPECT_NEAR(bartlett->doubles[0], 4.155365882646085, 1e-12);
    EXPECT_NEAR(bartlett->doubles[1], 0.2451687716194849, 1e-12);
    EXPECT_EQ(p.find(false, kModuleMsgTitleProbabilities) != nullptr, true) << "plain title";
    ASSERT_EQ(p.matrices.size(), 1u);
    expectProbabilities(flattened(p.matrices[0]), kSquareP, "printed matrix");
    EXPECT_EQ(p.matrices[0].rows, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(orv::kernel::pendingError(), 0);
}

TEST_F(Significance, AgreesWithPearsonrOnData) {
    // stats.pearsonr([1..10], [2,1,4,3,7,5,6,9,10,8]) = (0.9030303030303031, 0.0003436121977632796)
    const Printed p = run({.n = 2,
                           .r = {1.0, 0.9030303030303031, 1.0},
                           .aux = {10.0, 10.0},
                           .nRows = 2,
                           .nColumns = 2});
    // Element 1 is the only one off the diagonal for two variables, which also makes M = 1 below.
    EXPECT_NEAR(probabilities_[1], 0.0003436121977632796, 1e-15);
    const Message* bartlett = p.find(false, kModuleMsgBartlettTest);
    ASSERT_NE(bartlett, nullptr);
    EXPECT_EQ(bartlett->integers, std::vector<double>{1.0});
}

// One run with its complete print order. The fault text says what is wrong when the case fails,
// not what is expected.
struct OrderCase {
    const char* fault;
    RunSetup setup;
    std::vector<std::string> expectedOrder;
    std::vector<double> expected;  // probabilities
};

// A singular matrix: C = A + B with r(A, B) = 0, so r(A, C) = r(B, C) = 1/sqrt 2 and det R = 0.
const double kHalfRoot = std::sqrt(0.5);
// The determinant is 1 - 1/2 - 1/2 = 0 on paper, but kHalfRoot is rounded, so a computed one need
// not be exactly 0.
const std::vector<double> kSingularR = {1.0, 0.0, 1.0, kHalfRoot, kHalfRoot, 1.0};

// These vectors are built at run time in order of definition, so kSquareR and kSingularR must stay
// above this table. For three variables the limit is int(17/6) = 2: N = 2 is refused and N = 3
// accepted. With N = 1 the zero correlation still gets P = 1 while the others are missing, so r =
// 0 is settled before the degrees of freedom matter.
const OrderCase kOrderCases[] = {
    {"Bartlett's test printed for a singular matrix",
     {.n = 3, .r = kSingularR, .aux = {10.0, 10.0}},
     {"warning 2", "message 28", "matrix"},
     // P(1/sqrt 2, nu = 8) = 0.022203904140477237 (SciPy as above)
     {M, 1.0, M, 0.022203904140477237, 0.022203904140477237, M}},
    {"too few cases for Bartlett's test not reported (N = 2 <= int(17/6))",
     {.n = 3, .r = kSquareR, .aux = {2.0, 2.0}},
     {"warning 3", "message 28", "matrix"},
     // nu = 0: no test of any off-diagonal element
     {M, M, M, M, M, M}},
    {"Bartlett's test needs N > 2 for three variables: N = 3 is enough",
     {.n = 3, .r = kSquareR, .aux = {3.0, 3.0}},
     {"message 25", "message 28", "matrix"},
     // nu = 1: SciPy 2*t.sf(|r| sqrt(1/(1-r^2)), 1)
     {M, 0.6666666666666667, M, 0.8060266319586434, 0.8718115663020501, M}},
    {"both reasons not reported, in order",
     {.n = 3, .r = kSingularR, .aux = {1.0, 1.0}},
     {"warning 2", "warning 3", "message 28", "matrix"},
     {M, 1.0, M, M, M, M}},
    {"a missing correlation reaches the factorisation or the beta function",
     {.n = 3, .r = {1.0, M, 1.0, 0.5, 0.2, M}, .aux = {10.0, 10.0}},
     {"warning 2", "message 28", "matrix"},
     {M, M, M, 0.14111328125000003, 0.579584, M}},
};

TEST_F(Significance, FailuresOfBartlettsTestAreReportedAndTheMatrixStillPrinted) {
    for (const OrderCase& c : kOrderCases) {
        const Printed p = run(c.setup);
        // The whole sequence is compared, so an extra line, a lost one or a changed order fails as
        // well.
        EXPECT_EQ(p.order, c.expectedOrder) << c.fault;
        expectProbabilities(probabilities_, c.expected, c.fault);
        // Ends the test here, because matrices[0] is read next.
        ASSERT_EQ(p.matrices.size(), 1u) << c.fault;
        expectProbabilities(flattened(p.matrices[0]), c.expected, c.fault);
        EXPECT_EQ(orv::kernel::pendingError(), 0) << c.fault << ": error left pending";
    }
}

// r chosen for unadjusted P = 0.4 and 0.1 at nu = 8 (SciPy: t = t.isf(P/2, 8),
// r = t/sqrt(8 + t^2)): 0.29981286864573914 -> 0.4000000000000231,
// 0.549356831933443 -> 0.10000000000123695.
constexpr double kR04 = 0.29981286864573914, kP04 = 0.4000000000000231;
// The second constant is the P of this rounded r, so it differs from 0.1 in the twelfth decimal.
constexpr double kR01 = 0.549356831933443, kP01 = 0.10000000000123695;

// The title is the message number printed above the matrix: 28 without adjustment, 26 for
// Bonferroni, 27 for Dunn-Sidak.
struct AdjustCase {
    const char* fault;
    int adjust;
    int title;
    std::vector<double> expected;
};
// With M = 3, Bonferroni makes 1.2 of 0.4, cut to 1, and 0.3 of 0.1; Dunn-Sidak gives 1 - 0.6^3 =
// 0.784 and 1 - 0.9^3 = 0.271. The zero correlation stays at 1 in all three cases.
const AdjustCase kAdjustCases[] = {
    {"unadjusted P changed", 0, 28, {M, kP04, M, kP01, 1.0, M}},
    {"Bonferroni not bounded by 1 (3 x 0.4) or not 3 x P", 1, 26, {M, 1.0, M, 3.0 * kP01, 1.0, M}},
    {"Dunn-Sidak not 1 - (1 - P)^M",
     2,
     27,
     {M, 1.0 - std::pow(1.0 - kP04, 3.0), M, 1.0 - std::pow(1.0 - kP01, 3.0), 1.0, M}},
};

TEST_F(Significance, BonferroniAndDunnSidakAdjustForTheThreeTests) {
    for (const AdjustCase& c : kAdjustCases) {
        RunSetup s{
            .n = 3, .r = {1.0, kR04, 1.0, kR01, 0.0, 1.0}, .aux = {10.0, 10.0}, .adjust = c.adjust};
        const Printed p = run(s);
        expectProbabilities(probabilities_, c.expected, c.fault);
        EXPECT_NE(p.find(false, c.title), nullptr) << c.fault << ": title " << c.title;
    }
    // The examples as stated: 0.4 becomes 1.0, 0.1 becomes 1 - 0.9^3.
    RunSetup s{.n = 3, .r = {1.0, kR04, 1.0, kR01, 0.0, 1.0}, .aux = {10.0, 10.0}, .adjust = 2};
    run(s);
    // The tolerance leaves room for kP01 not being exactly 0.1, which shifts the result by about
    // 3e-12.
    EXPECT_NEAR(probabilities_[3], 1.0 - 0.9 * 0.9 * 0.9, 1e-10);
}

// Strong correlations, N = 200: every probability is far below the spacing of doubles near 1.
//   R = np.array([[1, .95, .9], [.95, 1, .92], [.9, .92, 1]]); N = 200
//   X2 = -(N - 1 - 11/6) * np.log(np.linalg.det(R)) = 837.464577075059,
//   stats.chi2.sf(X2, 3) = 3.242041986680137e-181;
//   2 * stats.t.sf(r * np.sqrt(198 / (1 - r * r)), 198) = 4.859126293460762e-102 (r = .95),
//   2.4826483648185807e-73 (r = .9), 1.7442488936967207e-82 (r = .92).
TEST_F(Significance, TinyProbabilitiesKeepTheirRelativePrecision) {
    const std::vector<double> r = {1.0, 0.95, 1.0, 0.9, 0.92, 1.0};
    // Off the diagonal (positions 1, 3, 4); the diagonal is missing.
    const std::vector<double> plain = {kMissingCode,           4.859126293460762e-102,
                                       kMissingCode,           2.4826483648185807e-73,
                                       1.7442488936967207e-82, kMissingCode};
    struct Case {
        const char* fault;
        int adjust;
        double factor;  // Bonferroni: 3 P; Dunn-Sidak: 1 - (1 - P)^3 = 3 P - 3 P^2 + P^3 = 3 P here
    };
    // In doubles 1 - P is exactly 1 for P = 2.5e-73, so 1 - (1 - P)^3 evaluated as written gives
    // 0. The expected 7.4e-73 is reached only by a form that avoids this subtraction.
    const Case cases[] = {
        {"unadjusted", 0, 1.0}, {"Bonferroni", 1, 3.0}, {"Dunn-Sidak rounded to 0", 2, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Printed p = run({.n = 3, .r = r, .aux = {200.0, 200.0}, .adjust = c.adjust});
        // Checked here and not through expectProbabilities, whose absolute tolerance would accept
        // 0. The bound is 1e-11 of the expected value alone.
        for (std::size_t k = 0; k < plain.size(); ++k) {
            if (plain[k] == kMissingCode)
                EXPECT_EQ(probabilities_[k], kMissingCode) << k;
            else
                EXPECT_NEAR(probabilities_[k], c.factor * plain[k], 1e-11 * c.factor * plain[k])
                    << k;
        }
        const Message* bartlett = p.find(false, kModuleMsgBartlettTest);
        ASSERT_NE(bartlett, nullptr);
        ASSERT_EQ(bartlett->doubles.size(), 2u);
        EXPECT_NEAR(bartlett->doubles[0], 837.464577075059, 1e-10 * 837.464577075059);
        // The X2 above carries the rounding of det R (0.0143 in exact arithmetic), and the tail
        // falls by a factor e^(-X2/2): 1e-9 relative in P.
        EXPECT_NEAR(bartlett->doubles[1], 3.242041986680137e-181, 1e-9 * 3.242041986680137e-181)
            << "1 - cdf gives 0";
    }
}

// Pairwise: each element has its own nu from its pair count; Bartlett's N is the smallest count.
// SciPy: P(.5, nu 10) = 0.09785461425781246, P(-.3, nu 5) = 0.5133096913600137,
// P(.2, nu 1) = 0.8718115663020501.
TEST_F(Significance, PairwiseElementsUseTheirOwnPairCounts) {
    // The counts are packed like r: 12, 7 and 3 belong to the pairs and give nu = 10, 5 and 1,
    // while 20, 15 and 18 lie on the diagonal.
    RunSetup s{
        .n = 3, .r = kSquareR, .aux = {20.0, 12.0, 15.0, 7.0, 3.0, 18.0}, .skipIncomplete = 0};
    const Printed p = run(s);
    expectProbabilities(probabilities_,
                        {kMissingCode, 0.09785461425781246, kMissingCode, 0.5133096913600137,
                         0.8718115663020501, kMissingCode},
                        "pairwise");
    // N = 3 > int(17/6) = 2: the test is made with N = 3.
    const Message* bartlett = p.find(false, kModuleMsgBartlettTest);
    ASSERT_NE(bartlett, nullptr);
    // N - 1 - 11/6 is written as N - 17/6, here only 1/6, so the statistic is about 0.097. Any
    // other pair count taken as N would give a far larger one.
    EXPECT_NEAR(bartlett->doubles[0], -(3.0 - 17.0 / 6.0) * std::log(0.56), 1e-12);
}

// A pair count of 2 costs only its own element, since the other two keep nu = 10 and 9. Bartlett's
// test, which takes the smallest count as its N, is lost for the whole matrix.
TEST_F(Significance, PairwiseElementWithTooFewCasesIsMissing) {
    RunSetup s{
        .n = 3, .r = kSquareR, .aux = {20.0, 2.0, 15.0, 12.0, 11.0, 18.0}, .skipIncomplete = 0};
    const Printed p = run(s);
    // SciPy: P(-.3, nu 10) = 0.34343857105468767, P(.2, nu 9) = 0.5554454421055856.
    expectProbabilities(probabilities_, {M, M, M, 0.34343857105468767, 0.5554454421055856, M},
                        "pair count 2: nu = 0 gives the MissingCode");
    EXPECT_EQ(p.order, (std::vector<std::string>{"warning 3", "message 28", "matrix"}))
        << "smallest pair count 2 is too few";
}

struct BoundaryCase {
    const char* fault;
    double r;
    double expected;
};
// nu = 8. SciPy: P(-0.9999999, 8) = 4.374999466488171e-28.
const BoundaryCase kBoundaryCases[] = {
    {"zero correlation not given P = 1 without adjustment", 0.0, 1.0},
    {"r = 1 not given P = 0", 1.0, 0.0},
    {"r rounded above 1 sent outside the beta function's domain", 1.0000000000000002, 0.0},
    {"r = -1 not moved to -0.9999999", -1.0, 4.374999466488171e-28},
    {"r rounded below -1 sent outside the beta function's domain", -1.0000000000000002,
     4.374999466488171e-28},
    {"missing correlation given a probability", M, M},
};

// Two variables leave a single test, so M = 1 and Bonferroni multiplies by 1. Each correlation
// runs under all three adjustments.
TEST_F(Significance, BoundaryCorrelations) {
    for (const BoundaryCase& c : kBoundaryCases) {
        for (int adjust = 0; adjust <= 2; ++adjust) {
            RunSetup s{.n = 2,
                       .r = {1.0, c.r, 1.0},
                       .aux = {10.0, 10.0},
                       .nRows = 2,
                       .nColumns = 2,
                       .adjust = adjust};
            run(s);
            // These three values are compared exactly, with no tolerance: they are assigned, not
            // computed from the t distribution.
            const bool fixedValue = c.expected == 0.0 || c.expected == 1.0 ||
                                    c.expected == kMissingCode;
            // The fixed values skip the adjustments; a computed P is checked unadjusted (with
            // M = 1, 1 - (1 - P) cannot hold a P of 1e-28).
            if (fixedValue)
                EXPECT_EQ(probabilities_[1], c.expected)
                    << c.fault << " (adjustment " << adjust << ")";
            else if (adjust == 0)
                EXPECT_NEAR(probabilities_[1], c.expected, 1e-9 * c.expected) << c.fault;
            else
                EXPECT_NE(probabilities_[1], kMissingCode) << c.fault;
            // The diagonal holds r = 1 too, which gives P = 0 off the diagonal; here the position
            // decides, not the value.
            EXPECT_EQ(probabilities_[0], kMissingCode) << "diagonal";
        }
    }
}

// Three times 1 would be 3, so each of the three zero correlations must still come out as 1.
TEST_F(Significance, ZeroCorrelationKeepsProbabilityOneUnderBonferroni) {
    RunSetup s{.n = 3, .r = {1.0, 0.0, 1.0, 0.0, 0.0, 1.0}, .aux = {10.0, 10.0}, .adjust = 1};
    run(s);
    expectProbabilities(probabilities_, {kMissingCode, 1.0, kMissingCode, 1.0, 1.0, kMissingCode},
                        "zeros");
}

// R4 = [[1,.3,.1,.2],[.3,1,.25,-.1],[.1,.25,1,.4],[.2,-.1,.4,1]], N = 20: det = 0.6349,
// X2 = -(20 - 1 - 13/6) ln det = 7.647177508896501; chi2.sf(X2, 4) = 0.10539178906016504,
// chi2.sf(X2, 5) = 0.17678233192135. P(.3, nu 18) = 0.1987577173445536.
const std::vector<double> kR4 = {1.0, 0.3, 1.0, 0.1, 0.25, 1.0, 0.2, -0.1, 0.4, 1.0};

// A rows-by-columns table over a four-variable matrix, with the number of distinct correlations it
// tests and Bartlett's P for that many degrees of freedom.
struct RectangularCase {
    const char* fault;
    int nRows, nColumns;
    // Both lists name every variable of the matrix; a positive number puts it in the table and a
    // negative one leaves it out. {-1, 2, -3, 4} selects columns B and D, so nColumns is 2.
    std::vector<int> rowList, columnList;
    int tests;
    double bartlettP;
    std::vector<std::string> rows, columns;
};
// A B against C D makes 2 x 2 = 4 tests. A B C against B D makes 3 x 2 = 6 cells, but B with
// itself is no test, which leaves 5.
const RectangularCase kRectangularCases[] = {
    {"A B * C D: M counted over the whole matrix (6) instead of 4",
     2,
     2,
     {1, 2, -3, -4},
     {-1, -2, 3, 4},
     4,
     0.10539178906016504,
     {"A", "B"},
     {"C", "D"}},
    {"A B C * B D: the shared variable B counted twice (M = 6) instead of 5",
     3,
     2,
     {1, 2, 3, -4},
     {-1, 2, -3, 4},
     5,
     0.17678233192135,
     {"A", "B", "C"},
     {"B", "D"}},
};

TEST_F(Significance, RectangularListsCountTheirDistinctCorrelations) {
    for (const RectangularCase& c : kRectangularCases) {
        RunSetup s{.n = 4,
                   .r = kR4,
                   .aux = {20.0, 20.0},
                   .nRows = c.nRows,
                   .nColumns = c.nColumns,
                   .rowList = c.rowList,
                   .columnList = c.columnList,
                   .rectangularFlag = 2,
                   .adjust = 1};
        const Printed p = run(s);
        const Message* bartlett = p.find(false, kModuleMsgBartlettTest);
        ASSERT_NE(bartlett, nullptr) << c.fault;
        EXPECT_EQ(bartlett->integers[0], c.tests) << c.fault;
        // The statistic is the same in both cases because it comes from the determinant of the
        // whole matrix; only the degrees of freedom follow the lists.
        EXPECT_NEAR(bartlett->doubles[0], 7.647177508896501, 1e-11) << c.fault;
        EXPECT_NEAR(bartlett->doubles[1], c.bartlettP, 1e-12) << c.fault;
        // Bonferroni with the same M.
        EXPECT_NEAR(probabilities_[1], std::min(1.0, c.tests * 0.1987577173445536), 1e-12)
            << c.fault;
        ASSERT_EQ(p.matrices.size(), 1u);
        EXPECT_EQ(p.matrices[0].rows, c.rows) << c.fault;
        EXPECT_EQ(p.matrices[0].columns, c.columns) << c.fault;
    }
}

TEST_F(Significance, ListwiseUsesTheCaseCountForEveryElement) {
    // Only element 1 of the AuxMatrix counts with SkipIncomplete set; the second is W.
    const Printed p = run({.n = 3, .r = kSquareR, .aux = {10.0, 1e6}});
    // A count of 1e6 would push these probabilities to practically 0, so a match with the figures
    // for 10 cases shows that only the first element was used.
    expectProbabilities(probabilities_, kSquareP, "aux[1] used as a count");
    EXPECT_NE(p.find(false, kModuleMsgBartlettTest), nullptr);
}

}  // namespace
