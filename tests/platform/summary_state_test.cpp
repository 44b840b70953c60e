// DESCRIBE's summaries of the parts of a by-group: merged in the parts' order they give the
// counts, extremes and exact sums of the whole; the byte form refuses what is not such a state.
#include "platform/summary_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kSkipped = -1e300;  // the missing value of these columns

// The state of one numeric column of a part.
summary_state::ColumnState numeric(const std::vector<double>& x) {
    summary_state::ColumnState c;
    exact_sums::Range range;
    bool first = true;
    for (double v : x) {
        if (v == kSkipped) {
            ++c.missing;
            continue;
        }
        ++c.valid;
        range.include(v);
        if (first || v < c.minimum) c.minimum = v;
        if (first || v > c.maximum) c.maximum = v;
        first = false;
    }
    EXPECT_TRUE(exact_sums::columnSums(x.data(), x.size(), kSkipped, range, c.sums));
    return c;
}

summary_state::ColumnState text(std::uint64_t valid, std::uint64_t missing) {
    summary_state::ColumnState c;
    c.isText = true;
    c.valid = valid;
    c.missing = missing;
    return c;
}

TEST(SummaryState, PartsMergedInOrderAreTheWholeAndSurviveTheirByteForm) {
    const std::vector<double> a = {0.0, kSkipped, 2.5}, b = {-0.0, 7.0, kSkipped, 1e6};
    std::vector<double> whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    summary_state::GroupState into = {numeric(a), text(2, 1)};
    const summary_state::GroupState later = {numeric(b), text(0, 4)};
    ASSERT_EQ(summary_state::merge(into, later), summary_state::MergeOutcome::Merged);
    const std::vector<unsigned char> bytes = summary_state::serialise(into);
    summary_state::GroupState back;
    ASSERT_TRUE(summary_state::deserialise(bytes.data(), bytes.size(), back));
    const summary_state::ColumnState expected = numeric(whole);
    const summary_state::ColumnState& x = back[0];
    EXPECT_EQ(x.valid, 5u);
    EXPECT_EQ(x.missing, 2u);
    EXPECT_EQ(x.maximum, 1e6);
    // The first of the equal extremes, 0 and then -0, stays, as in one pass over the cases.
    EXPECT_EQ(x.minimum, 0.0);
    EXPECT_FALSE(std::signbit(x.minimum));
    EXPECT_EQ(x.sums.count, expected.sums.count);
    EXPECT_EQ(x.sums.unit, expected.sums.unit);
    EXPECT_EQ(std::memcmp(x.sums.sum.limb, expected.sums.sum.limb, sizeof x.sums.sum.limb), 0);
    EXPECT_EQ(
        std::memcmp(x.sums.squares.limb, expected.sums.squares.limb, sizeof x.sums.squares.limb),
        0);
    EXPECT_TRUE(back[1].isText);
    EXPECT_EQ(back[1].valid, 2u);
    EXPECT_EQ(back[1].missing, 5u);
}

TEST(SummaryState, AVariableWithoutValuesTakesTheOtherPartsType) {
    // A text column of missing values only reads as numeric in its part.
    summary_state::GroupState into = {numeric({kSkipped, kSkipped})};
    ASSERT_EQ(summary_state::merge(into, {text(3, 0)}), summary_state::MergeOutcome::Merged);
    EXPECT_TRUE(into[0].isText);
    EXPECT_EQ(into[0].valid, 3u);
    EXPECT_EQ(into[0].missing, 2u);
    summary_state::GroupState numbers = {numeric({1.0})};
    EXPECT_EQ(summary_state::merge(numbers, {text(1, 0)}), summary_state::MergeOutcome::Mismatch);
    EXPECT_EQ(summary_state::merge(numbers, {numeric({1.0}), numeric({2.0})}),
              summary_state::MergeOutcome::Mismatch);
    summary_state::GroupState wide = {numeric({1.0})};
    EXPECT_EQ(summary_state::merge(wide, {numeric({std::ldexp(1.0, 200)})}),
              summary_state::MergeOutcome::NotExact);
    EXPECT_EQ(wide[0].valid, 1u) << "left alone";
}

TEST(SummaryState, BytesThatAreNotAStateAreRefused) {
    const std::vector<unsigned char> good = summary_state::serialise({numeric({1.0, 3.0})});
    summary_state::GroupState s;
    ASSERT_TRUE(summary_state::deserialise(good.data(), good.size(), s));
    EXPECT_FALSE(summary_state::deserialise(good.data(), good.size() - 1, s)) << "short";
    std::vector<unsigned char> magic = good;
    magic[0] ^= 1;
    EXPECT_FALSE(summary_state::deserialise(magic.data(), magic.size(), s)) << "magic";
    std::vector<unsigned char> count = good;
    count[9 + 1] ^= 1;  // the valid count, no longer the sums' count
    EXPECT_FALSE(summary_state::deserialise(count.data(), count.size(), s)) << "counts";
}

}  // namespace
