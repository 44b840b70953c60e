// The module-wide state of the moment passes (measures/moment_pass.h), and the byte form of the
// exact state of the last pass for a distributed run.
#include "measures/moment_pass.h"

#include <new>
#include <vector>

#include "measures/moments.h"

namespace moment_detail {

Scales gScales;
std::vector<double> gScaledSscp;
std::vector<double> gScaledSquares;
std::vector<double> gPartSums;
std::vector<unsigned char> gPartScaleFlags;
std::array<ListwiseChunk, kMaxBlockParts> gPartChunks;
ListwiseCarry gCarry;
ExactListwise gExact;
ExactPairwise gExactPairs;

// The 0-based numbers 0 .. nvar - 1, the variable list of a complete row.
const int* allVariables(int nvar) {
    static std::vector<int> list;
    if (list.size() < static_cast<std::size_t>(nvar)) {
        list.resize(static_cast<std::size_t>(nvar));
        for (int v = 0; v < nvar; ++v) list[static_cast<std::size_t>(v)] = v;
    }
    return list.data();
}

}  // namespace moment_detail

using namespace moment_detail;

bool ExactMomentStateBytes(const int& listwise, std::vector<unsigned char>& bytes) {
    try {
        if (listwise != 0) {
            if (gExact.mode != ExactMode::Exact || !gExact.state.exact()) return false;
            bytes = gExact.state.serialise();
        } else {
            if (gExactPairs.mode != ExactMode::Exact || !gExactPairs.state.exact()) return false;
            bytes = gExactPairs.state.serialise();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
