// The grouped search for missing-data patterns against the direct pairwise scan.
#include "estimation/em_patterns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/core/memory.h"
#include "module/module_state.h"

namespace {

// Runs the grouped and the direct pattern search over the same column-major matrix and compares
// what they report through a shared callback. Each search calls record once for a pattern, which
// appends it to the Report passed as context, so the order of the calls is part of what is
// compared. Further tests check a small matrix worked by hand and a grouped search that runs out
// of memory.
constexpr double kMissing = orv::kernel::kMissingCode;

// Equality compares the sums exactly, without tolerance, so two searches match only if they add
// the values of a pattern in the same order. firstCase counts from 1.
struct Pattern {
    int firstCase;
    int count;
    std::vector<double> sums;
    bool operator==(const Pattern&) const = default;
};

// n must be set before a search starts, since record reads it to know how many sums to copy.
struct Report {
    int n = 0;
    std::vector<Pattern> patterns;
};

// Copies the sums, so the report does not depend on the caller's buffer after the call returns.
void record(void* context, int firstCase, int count, const double* sums) {
    auto& r = *static_cast<Report*>(context);
    r.patterns.push_back({firstCase, count, std::vector<double>(sums, sums + r.n)});
}

// Column-major cases (capacity rows, plus two spare rows that must not be read) with each value
// missing with probability `missing`, values drawn so that their sums depend on the order.
std::vector<double> randomCases(int cases, int capacity, int n, double missing, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> m(static_cast<std::size_t>(capacity) * n, 0.0);
    // Present values run from 1 to about 4.9e8, wide enough for rounding to reveal another order
    // of addition. Spare rows hold the missing code, so reading one would add a case to the
    // all-missing pattern.
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < capacity; ++c)
            m[c + static_cast<std::size_t>(j) * capacity] =
                c >= cases ? kMissing : (u(rng) < missing ? kMissing : std::exp(20.0 * u(rng)));
    return m;
}

Report grouped(const std::vector<double>& m, int capacity, int cases, int n) {
    Report r{n, {}};
    std::vector<double> sums(n);
    EXPECT_TRUE(VisitPatternsGrouped(m.data(), capacity, cases, n, sums.data(), record, &r));
    return r;
}

Report direct(const std::vector<double>& m, int capacity, int cases, int n) {
    Report r{n, {}};
    std::vector<double> sums(n);
    VisitPatternsDirect(m.data(), capacity, cases, n, sums.data(), record, &r);
    return r;
}

TEST(MissingPatterns, GroupedAndDirectSearchesAgreeOnRandomPatterns) {
    struct Case {
        const char* fault;
        int cases, n;
        double missing;
        unsigned seed;
    };
    // Twelve variables allow 2^12 = 4096 patterns, so 3000 cases at probability 0.5 yield many
    // distinct ones.
    const Case cases[] = {
        {"few patterns, many repeats (counts and case-order sums)", 400, 3, 0.3, 1},
        {"many patterns, long probe chains in the hash table", 3000, 12, 0.5, 2},
        {"every value missing in some cases (empty pattern set hashed)", 200, 2, 0.6, 3},
        {"no missing value: one pattern", 50, 4, 0.0, 4},
        {"one case", 1, 5, 0.5, 5},
        {"one variable", 100, 1, 0.4, 6},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.fault);
        const int capacity = t.cases + 2;
        const auto m = randomCases(t.cases, capacity, t.n, t.missing, t.seed);
        const Report g = grouped(m, capacity, t.cases, t.n);
        const Report d = direct(m, capacity, t.cases, t.n);
        // Stops here on a mismatch, because the loop indexes both lists by the same q.
        ASSERT_EQ(g.patterns.size(), d.patterns.size());
        for (std::size_t q = 0; q < g.patterns.size(); ++q)
            EXPECT_EQ(g.patterns[q], d.patterns[q]) << "pattern " << q;  // bitwise sums
        // Each case belongs to exactly one pattern, so the counts add up to the number of cases.
        int total = 0;
        for (const Pattern& p : g.patterns) total += p.count;
        EXPECT_EQ(total, t.cases);
    }
}

TEST(MissingPatterns, PatternsComeInTheOrderOfTheirFirstCase) {
    // Cases: A = (x, .), B = (., x), A, C = (., .), B.
    const int capacity = 5, n = 2;
    const double x = 1.0;
    const std::vector<double> m = {x,        kMissing, 2.0,      kMissing, kMissing,  // variable 1
                                   kMissing, 3.0,      kMissing, kMissing, 4.0};      // variable 2
    const Report g = grouped(m, capacity, 5, n);
    // A holds cases 1 and 3, giving 1 + 2 = 3; B holds 2 and 5, giving 3 + 4 = 7. A missing
    // variable's sum stays 0.
    const std::vector<Pattern> expected = {
        {1, 2, {3.0, 0.0}}, {2, 2, {0.0, 7.0}}, {4, 1, {0.0, 0.0}}};
    EXPECT_EQ(g.patterns, expected);
}

TEST(MissingPatterns, GroupedSearchReportsAFailedWorkspaceAndReleasesWhatItTook) {
    const int cases = 1000, n = 3;
    const auto m = randomCases(cases, cases, n, 0.3, 7);
    const std::size_t before = orv::kernel::bytesHeldBy(kModuleNumber);
    Report r{n, {}};
    std::vector<double> sums(n);
    ASSERT_TRUE(VisitPatternsGrouped(m.data(), cases, cases, n, sums.data(), record, &r));
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), before);

    // Leaves 1000 bytes above what is already held, too little for a search over 1000 cases.
    orv::kernel::settings().memoryLimitBytes = before + 1000;
    Report none{n, {}};
    // A non-fatal check, so the global limit is reset below even when it fails.
    EXPECT_FALSE(VisitPatternsGrouped(m.data(), cases, cases, n, sums.data(), record, &none));
    orv::kernel::settings().memoryLimitBytes = 0;
    // A failed search must not have reported some patterns before giving up.
    EXPECT_TRUE(none.patterns.empty());
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), before);
}

}  // namespace
