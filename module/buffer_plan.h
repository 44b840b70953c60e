// The work buffers of one by-group as a plan: one row per buffer, one column per command family,
// each cell the buffer's size for that family (or none: the buffer is not obtained).
#ifndef ORV_MODULE_BUFFER_PLAN_H
#define ORV_MODULE_BUFFER_PLAN_H

#include <cstddef>

// The columns of the plan.
enum class BufferFamily {
    ListwiseMoments,  // codes 1-7 with LISTWISE
    PairwiseMoments,  // codes 1-7 with PAIRWISE
    Binary,           // codes 8-13
    OrderingRanks,    // SPEARMAN and TAU (16, 19)
    DirectRanks,      // GAMMA and MU2 (17, 18)
    Hadi,             // 101-103
    Em,               // 201-203
};

BufferFamily FamilyOf(int methodCode, bool pairwise);

// The sizes the plan's cells are written in: n variables, p = n(n+1)/2, L the block capacity
// and N the cases of the by-group.
struct BufferDimensions {
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t blockCapacity = 0;
    std::size_t fileCases = 0;
    bool pairwise = false;
};

// Resizes, top to bottom, every buffer of the plan's column for the family (CaseMatrix to
// CaseLabels), each filled with zeros but the labels; the others keep what they hold. False
// when memory ran out.
bool SizePlannedBuffers(BufferFamily family, const BufferDimensions& d);

#endif  // ORV_MODULE_BUFFER_PLAN_H
