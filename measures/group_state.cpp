/*
 * Puts a fixed header in front of a state's bytes, reads it back, and merges two such byte forms
 * into a third. A merge checks both headers, uses their common kind to choose the state class,
 * rebuilds both states, adds one to the other and wraps the sum again. Failures, running out of
 * memory included, come back as return values.
 */
#include "measures/group_state.h"

#include <cstring>
#include <new>

#include "measures/binary_state.h"
#include "measures/distance_state.h"
#include "measures/moment_state.h"
#include "measures/pairwise_moment_state.h"

namespace {

constexpr unsigned char kMagic[4] = {'O', 'R', 'V', 'G'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderBytes = 16;  // magic, version, kind, 2 spare, left out (8)

// Lowest byte first whatever the machine's own order, so 258 is stored as 2, 1 and six zeros.
void putInt64(unsigned char* at, std::int64_t value) {
    auto u = static_cast<std::uint64_t>(value);
    for (int k = 0; k < 8; ++k) at[k] = static_cast<unsigned char>(u >> (8 * k));
}

std::int64_t getInt64(const unsigned char* at) {
    std::uint64_t u = 0;
    // Widened before the shift: a byte promotes only to int, too narrow for shifts up to 56.
    for (int k = 0; k < 8; ++k) u |= static_cast<std::uint64_t>(at[k]) << (8 * k);
    return static_cast<std::int64_t>(u);
}

// Whether two states are of one pass: the same variables (a distance's also the same measure).
template <typename State>
bool sameShape(const State& x, const State& y) {
    return x.variables() == y.variables();
}
// Overload resolution prefers this non-template to the template above, so distances also compare
// their measure.
bool sameShape(const DistanceState& x, const DistanceState& y) { return x.sameShape(y); }

template <typename State>
GroupMergeOutcome mergeStates(const GroupStateView& a, const GroupStateView& b,
                              std::vector<unsigned char>& out) {
    State x;
    State y;
    if (!x.deserialise(a.state, a.stateSize) || !y.deserialise(b.state, b.stateSize))
        return GroupMergeOutcome::BadBytes;
    if (!sameShape(x, y)) return GroupMergeOutcome::Mismatch;
    // The merge changes only the local x, and out is not written until it has succeeded.
    if (!x.exact() || !y.exact() || !x.merge(y)) return GroupMergeOutcome::NotExact;
    if (!MakeGroupState(a.kind, a.leftOut + b.leftOut, x.serialise(), out))
        return GroupMergeOutcome::NoMemory;
    return GroupMergeOutcome::Merged;
}

}  // namespace

bool MakeGroupState(int kind, std::int64_t leftOut, const std::vector<unsigned char>& state,
                    std::vector<unsigned char>& out) {
    try {
        // Zeroing also fixes the spare bytes, so equal input gives equal bytes. It wipes out
        // first, so state must not be the same vector.
        out.assign(kHeaderBytes, 0);
        std::memcpy(out.data(), kMagic, sizeof kMagic);
        out[4] = kVersion;
        out[5] = static_cast<unsigned char>(kind);
        putInt64(out.data() + 8, leftOut);
        out.insert(out.end(), state.begin(), state.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ReadGroupState(const unsigned char* bytes, std::size_t size, GroupStateView& view) {
    // The null and length tests come first, so the header is never read past the end.
    if (!bytes || size < kHeaderBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        bytes[4] != kVersion)
        return false;
    const int kind = bytes[5];
    if (kind != kGroupStateListwise && kind != kGroupStatePairwise &&
        kind != kGroupStateDistanceListwise && kind != kGroupStateDistancePairwise &&
        kind != kGroupStateBinary)
        return false;
    const std::int64_t leftOut = getInt64(bytes + 8);
    if (leftOut < 0) return false;
    // The view points into the caller's bytes, which must outlive it.
    view = GroupStateView{kind, leftOut, bytes + kHeaderBytes, size - kHeaderBytes};
    return true;
}

GroupMergeOutcome MergeGroupStates(const unsigned char* a, std::size_t aSize,
                                   const unsigned char* b, std::size_t bSize,
                                   std::vector<unsigned char>& out) {
    GroupStateView x;
    GroupStateView y;
    if (!ReadGroupState(a, aSize, x) || !ReadGroupState(b, bSize, y))
        return GroupMergeOutcome::BadBytes;
    if (x.kind != y.kind) return GroupMergeOutcome::Mismatch;
    try {
        switch (x.kind) {
            case kGroupStateListwise: return mergeStates<MomentState>(x, y, out);
            case kGroupStatePairwise: return mergeStates<PairwiseMomentState>(x, y, out);
            case kGroupStateBinary: return mergeStates<BinaryTablesState>(x, y, out);
            // Only the two distance kinds get here, as ReadGroupState has refused unknown ones.
            default: return mergeStates<DistanceState>(x, y, out);
        }
    } catch (const std::bad_alloc&) {
        return GroupMergeOutcome::NoMemory;
    }
}
