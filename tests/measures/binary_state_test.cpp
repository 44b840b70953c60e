// The pair tables a part of the data hands to another process: whole counts that merge exactly,
// and a byte form that refuses what is not such tables.
#include "measures/binary_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Tables of two variables (npack 3): cells a, b, c, d column-major, then the totals.
struct Tables {
    // Three pairs, each variable with itself included, times four cells.
    std::vector<double> cells = std::vector<double>(12, 0.0);
    std::vector<double> totals = std::vector<double>(3, 0.0);
    // Pair k (0-based, packed order) with its cells; the total is their sum.
    Tables& pair(int k, double a, double b, double c, double d) {
        const double v[4] = {a, b, c, d};
        // Column-major with pairs as rows: cell 2 (c) of pair 1 lands at 1 + 3 * 2 = 7.
        for (int cell = 0; cell < 4; ++cell)
            cells[static_cast<std::size_t>(k + 3 * cell)] = v[cell];
        totals[static_cast<std::size_t>(k)] = a + b + c + d;
        return *this;
    }
};

// The check is EXPECT because ASSERT cannot be used in a function that returns a value.
BinaryTablesState stateOf(const Tables& t, std::int64_t cases) {
    BinaryTablesState s;
    EXPECT_TRUE(s.take(t.cells.data(), t.totals.data(), 2, cases));
    return s;
}

TEST(BinaryTablesStateTest, MergeAddsTheCountsAndRoundTripsThroughBytes) {
    BinaryTablesState x = stateOf(
        Tables{}.pair(0, 3, 1, 0, 2).pair(1, 1, 2, 3, 0).pair(2, 4, 0, 0, 2), 6);
    const BinaryTablesState y = stateOf(
        Tables{}.pair(0, 1, 0, 0, 0).pair(1, 0, 0, 1, 0).pair(2, 1, 0, 0, 0), 1);
    ASSERT_TRUE(x.merge(y));
    const std::vector<unsigned char> bytes = x.serialise();
    BinaryTablesState back;
    ASSERT_TRUE(back.deserialise(bytes.data(), bytes.size()));
    EXPECT_EQ(back.casesRead(), 7);
    Tables out;
    back.give(out.cells.data(), out.totals.data());
    // Must be a copy: pair returns a reference to the temporary, which dies at the end of this
    // statement.
    const Tables sum = Tables{}.pair(0, 4, 1, 0, 2).pair(1, 1, 2, 4, 0).pair(2, 5, 0, 0, 2);
    EXPECT_EQ(out.cells, sum.cells);
    EXPECT_EQ(out.totals, sum.totals);
}

TEST(BinaryTablesStateTest, OnlyWholeCountsWithinADoublesExactRangeAreTaken) {
    struct Case {
        const char* what;
        double count;
        bool taken;
    };
    // The refused count is twice the limit because 2^53 + 1 has no double of its own and would
    // round back to 2^53.
    const Case cases[] = {
        {"a whole count", 5.0, true},
        {"2^53, the largest exact in a double", BinaryTablesState::kMaxCount, true},
        {"beyond 2^53", 2.0 * BinaryTablesState::kMaxCount, false},
        {"a fraction", 2.5, false},
        {"a negative count", -1.0, false},
    };
    for (const Case& c : cases) {
        Tables t;
        t.cells[0] = c.count;
        // Kept equal to the cell, so that the count alone decides the outcome.
        t.totals[0] = c.count;
        BinaryTablesState s;
        EXPECT_EQ(s.take(t.cells.data(), t.totals.data(), 2, 1), c.taken) << c.what;
    }
}

TEST(BinaryTablesStateTest, AMergePastTwoToThe53IsRefusedAndLeavesTheStateAlone) {
    Tables big;
    big.pair(0, BinaryTablesState::kMaxCount - 1.0, 0, 0, 0);
    BinaryTablesState x = stateOf(big, 1);
    // The true sum is 2^53 + 1, which rounds to 2^53 in a double, so comparing the rounded sum
    // with the limit would not notice the overflow.
    const BinaryTablesState two = stateOf(Tables{}.pair(0, 2, 0, 0, 0), 1);
    EXPECT_FALSE(x.merge(two));
    Tables out;
    x.give(out.cells.data(), out.totals.data());
    // A refused merge must leave both the counts and the number of cases as they were.
    EXPECT_EQ(out.cells[0], BinaryTablesState::kMaxCount - 1.0);
    EXPECT_EQ(x.casesRead(), 1);
    const std::vector<double> cells(24, 0.0), totals(6, 0.0);  // three variables: 6 pairs
    BinaryTablesState three;
    EXPECT_TRUE(three.take(cells.data(), totals.data(), 3, 0));
    EXPECT_FALSE(x.merge(three)) << "tables of other variables";
}

TEST(BinaryTablesStateTest, BytesThatAreNotTablesAreRefused) {
    const std::vector<unsigned char> good = stateOf(Tables{}.pair(0, 1, 2, 3, 4), 10).serialise();
    BinaryTablesState s;
    // Shows that the unchanged bytes are accepted, so each refusal below comes from its own
    // change.
    ASSERT_TRUE(s.deserialise(good.data(), good.size()));
    EXPECT_FALSE(s.deserialise(good.data(), good.size() - 1)) << "short";
    std::vector<unsigned char> magic = good;
    magic[0] ^= 1;
    EXPECT_FALSE(s.deserialise(magic.data(), magic.size())) << "another state's magic";
    std::vector<unsigned char> total = good;
    // The three totals of 8 bytes each end the bytes, so pair 0's total starts 24 from the end.
    total[total.size() - 24] ^= 1;  // pair 0's total, no longer a + b + c + d
    EXPECT_FALSE(s.deserialise(total.data(), total.size())) << "a total that is not the sum";
}

}  // namespace
