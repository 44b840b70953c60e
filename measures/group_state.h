// The byte form of one by-group's moment pass as one process hands it to another: a header
// ("ORVG", version, the kind of pass, the cases listwise deletion left out) and the state's own
// byte form (measures/moment_state.h, measures/pairwise_moment_state.h,
// measures/distance_state.h, measures/binary_state.h). Two such forms merge exactly, so the
// parts of the data may be reduced on any number of processes and combined in any order into the
// bytes of the whole.
#ifndef ORV_MEASURES_GROUP_STATE_H
#define ORV_MEASURES_GROUP_STATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr int kGroupStateListwise = 1;
inline constexpr int kGroupStatePairwise = 2;
// The distances' passes (measures/distance_state.h), which hold their measure.
inline constexpr int kGroupStateDistanceListwise = 8;
inline constexpr int kGroupStateDistancePairwise = 9;
// The pair tables of the 0/1 measures (measures/binary_state.h), LISTWISE or PAIRWISE alike.
inline constexpr int kGroupStateBinary = 10;

struct GroupStateView {
    int kind = 0;
    std::int64_t leftOut = 0;
    const unsigned char* state = nullptr;  // the state's own byte form
    std::size_t stateSize = 0;
};

// The header in front of `state`; false when memory ran out.
bool MakeGroupState(int kind, std::int64_t leftOut, const std::vector<unsigned char>& state,
                    std::vector<unsigned char>& out);
// False when the bytes are not a group state of this version.
bool ReadGroupState(const unsigned char* bytes, std::size_t size, GroupStateView& view);

enum class GroupMergeOutcome { Merged, BadBytes, Mismatch, NotExact, NoMemory };
// `out` = a + b, exactly. Mismatch: the two are of different kinds of pass or variables;
// NotExact: their sum would leave the range the exact sums hold.
GroupMergeOutcome MergeGroupStates(const unsigned char* a, std::size_t aSize,
                                   const unsigned char* b, std::size_t bSize,
                                   std::vector<unsigned char>& out);

#endif  // ORV_MEASURES_GROUP_STATE_H
