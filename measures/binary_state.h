// The pair tables of a pass of the 0/1 measures (S2 to S6, TETRACHORIC) in a form another process
// can merge: for every pair its four cells and its total as whole counts (sums of whole
// frequencies), and the cases read. Whole counts add exactly in any order, so the merge of the
// tables of the parts of a by-group is the table of the whole, to the bit.
#ifndef ORV_MEASURES_BINARY_STATE_H
#define ORV_MEASURES_BINARY_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class BinaryTablesState {
public:
    // The counts of a double are whole and exact up to 2^53.
    static constexpr double kMaxCount = 9007199254740992.0;

    // From the running tables of AccumulateBinary (npack x 4 cells column-major, npack totals):
    // false when a count is not a whole number in [0, kMaxCount] or memory ran out.
    bool take(const double* tables, const double* totals, int nvar, std::int64_t casesRead);
    // Back into the arrays, as counts (the arrays hold 4 npack and npack doubles).
    void give(double* tables, double* totals) const;

    int variables() const { return nvar_; }
    std::int64_t casesRead() const { return cases_; }
    // Whole counts are always exact; kept for the merge of the group states.
    bool exact() const { return true; }
    // this += other; false (this unchanged) when a count would pass kMaxCount or the cases read
    // the most a by-group may hold.
    bool merge(const BinaryTablesState& other);

    std::vector<unsigned char> serialise() const;  // empty when memory ran out
    bool deserialise(const unsigned char* bytes, std::size_t size);

private:
    int nvar_ = 0;
    std::int64_t cases_ = 0;
    // 5 npack counts: the a, b, c and d columns of the tables, then the pair totals.
    std::vector<std::uint64_t> counts_;
};

#endif  // ORV_MEASURES_BINARY_STATE_H
