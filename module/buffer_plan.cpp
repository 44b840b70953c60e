// The buffer plan of a by-group. The rows are obtained from top to bottom; a by-group's sizes
// are all known before the first, so the order decides only which request meets a memory limit
// first, never whether one does.
#include "module/buffer_plan.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "module/command_codes.h"
#include "module/module_memory.h"
#include "module/module_state.h"

namespace {

// The sizes a cell can hold, in elements (CaseLabels: labels of the name width).
enum class Size {
    None,        // not obtained
    Two,         // 2
    N,           // n
    NPlus2,      // n + 2
    NxN,         // n x n
    NxNPlus2,    // n x (n + 2)
    P,           // p
    TwoP,        // 2p
    PorTwoP,     // p, 2p with PAIRWISE
    PMin2,       // p, at least 2: the moment pass before EM keeps N and W there
    FourP,       // 4p
    ThreePTwoN,  // 3p + 2n
    CaseRows,    // max(L, n + 2) x (n + 2)
    L,           // the block capacity
    Cases,       // N
};

using Buffer =
    std::variant<double * ModuleBuffers::*, int * ModuleBuffers::*, char * ModuleBuffers::*>;

constexpr int kFamilies = 7;

struct PlanRow {
    Buffer buffer;
    Size size[kFamilies];  // by BufferFamily
};

using B = ModuleBuffers;
using enum Size;
// clang-format off
const PlanRow kBufferPlan[] = {
    //                LISTWISE  PAIRWISE  8-13      16, 19    17, 18    HADI      EM
    {&B::caseMatrix,  {CaseRows, CaseRows, CaseRows, CaseRows, CaseRows, CaseRows, CaseRows}},
    {&B::resultMatrix,{P,        P,        P,        P,        P,        P,        P}},
    {&B::auxMatrix,   {Two,      TwoP,     PorTwoP,  PorTwoP,  PorTwoP,  Two,      PMin2}},
    {&B::workA,       {NPlus2,   NxN,      FourP,    L,        None,     N,        N}},
    {&B::workB,       {None,     None,     None,     L,        None,     NxNPlus2, N}},
    {&B::workC,       {None,     NxN,      None,     None,     None,     N,        N}},
    {&B::workD,       {None,     None,     None,     None,     None,     N,        ThreePTwoN}},
    {&B::workE,       {None,     None,     None,     None,     None,     NxN,      N}},
    {&B::workF,       {None,     None,     None,     None,     None,     L,        N}},
    {&B::intWorkA,    {None,     None,     None,     L,        None,     L,        None}},
    {&B::intWorkB,    {None,     None,     None,     L,        None,     L,        L}},
    {&B::caseLabels,  {None,     None,     None,     None,     None,     Cases,    Cases}},
};
// clang-format on

std::size_t elementsOf(Size size, const BufferDimensions& d) {
    const std::size_t n = d.n, p = d.p;
    switch (size) {
        case None: return 0;
        case Two: return 2;
        case N: return n;
        case NPlus2: return n + 2;
        case NxN: return n * n;
        case NxNPlus2: return n * (n + 2);
        case P: return p;
        case TwoP: return 2 * p;
        case PorTwoP: return d.pairwise ? 2 * p : p;
        case PMin2: return std::max<std::size_t>(p, 2);
        case FourP: return 4 * p;
        case ThreePTwoN: return 3 * p + 2 * n;
        case CaseRows: return std::max(d.blockCapacity, n + 2) * (n + 2);
        case L: return d.blockCapacity;
        case Cases: return d.fileCases;
    }
    return 0;
}

// One label of the name width per case (at least one), not cleared: the reader fills it.
bool sizeLabels(char*& labels, std::size_t cases) {
    const std::size_t width = static_cast<std::size_t>(gModule.nameWidth);
    return ResizeModuleBuffer(labels, std::max<std::size_t>(cases, 1) * width, false);
}

bool sizeRow(const Buffer& buffer, std::size_t elements) {
    ModuleBuffers& b = gModule.buffers;
    return std::visit(
        [&](auto member) {
            auto& pointer = b.*member;
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(pointer)>, char*>)
                return sizeLabels(pointer, elements);
            else
                return ResizeModuleBuffer(pointer, elements);
        },
        buffer);
}

}  // namespace

BufferFamily FamilyOf(int methodCode, bool pairwise) {
    if (isHadiMethod(methodCode)) return BufferFamily::Hadi;
    if (isEmMethod(methodCode)) return BufferFamily::Em;
    if (isMomentCommand(methodCode))
        return pairwise ? BufferFamily::PairwiseMoments : BufferFamily::ListwiseMoments;
    if (isBinaryCommand(methodCode)) return BufferFamily::Binary;
    if (isOrderingRankCommand(methodCode)) return BufferFamily::OrderingRanks;
    return BufferFamily::DirectRanks;
}

bool SizePlannedBuffers(BufferFamily family, const BufferDimensions& d) {
    const int column = static_cast<int>(family);
    for (const PlanRow& row : kBufferPlan) {
        const Size size = row.size[column];
        if (size != None && !sizeRow(row.buffer, elementsOf(size, d))) return false;
    }
    return true;
}
