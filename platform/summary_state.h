// The summaries DESCRIBE makes of a by-group's variables, in a form another process can merge:
// per variable its type, valid and missing counts, minimum and maximum, and the exact sums of
// its values and their squares (platform/exact_sums.h). The merge of the states of the parts of
// a by-group (in the parts' order) gives the counts, extremes, mean and deviation of the whole
// to the bit. The number of distinct values has no such state of bounded size: it is not kept.
#ifndef ORV_PLATFORM_SUMMARY_STATE_H
#define ORV_PLATFORM_SUMMARY_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/exact_sums.h"

namespace summary_state {

struct ColumnState {
    bool isText = false;
    std::uint64_t valid = 0;
    std::uint64_t missing = 0;
    double minimum = 0.0;  // of the valid values (numeric variables with any)
    double maximum = 0.0;
    exact_sums::ColumnSums sums;  // numeric variables
};

using GroupState = std::vector<ColumnState>;

std::vector<unsigned char> serialise(const GroupState& state);  // empty when memory ran out
// False when the bytes are not such a state.
bool deserialise(const unsigned char* bytes, std::size_t size, GroupState& state);

enum class MergeOutcome { Merged, Mismatch, NotExact, NoMemory };
// into += later, `later` holding the cases after those of `into` (the first of equal extremes
// stays, as in one pass over the cases; a variable without a value in one of them takes the
// type of the other). Mismatch: other variables or types; NotExact: the merged sums would leave
// what they hold; NoMemory: memory ran out (into unchanged but for Merged).
MergeOutcome merge(GroupState& into, const GroupState& later);

}  // namespace summary_state

#endif  // ORV_PLATFORM_SUMMARY_STATE_H
