// The pieces every moment pass shares: the layout of a block of cases and the reading of a
// row from it, the per-row temporaries, the outcome of a range of rows, and the poll for an
// interrupt. Private to the moment routines (measures/moments.h is their interface).
#ifndef ORV_MEASURES_MOMENT_ROWS_H
#define ORV_MEASURES_MOMENT_ROWS_H

#include <array>
#include <cstddef>
#include <vector>

#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

// The per-row temporaries live on the stack for every list the parser can produce; a longer
// list (a caller outside the module) falls back to one heap block per call, never per row.
constexpr int kStackVariables = 256;

template <typename T, int Arrays>
class RowScratch {
public:
    explicit RowScratch(int nvar) : stride_(nvar > kStackVariables ? nvar : kStackVariables) {
        if (nvar > kStackVariables) {
            heap_.resize(static_cast<std::size_t>(stride_) * Arrays);
            base_ = heap_.data();
        }
    }
    // Array a (0-based) of nvar elements.
    T* array(int a) {
        return base_ + static_cast<std::size_t>(a) * static_cast<std::size_t>(stride_);
    }

private:
    std::array<T, static_cast<std::size_t>(kStackVariables) * Arrays> stack_;
    std::vector<T> heap_;
    int stride_;
    T* base_ = stack_.data();
};

struct BlockLayout {
    const double* caseMatrix;
    int capacity;  // L, the leading dimension
    int nvar;
    bool hasFrequency;  // column nvar + 1
    bool hasWeight;     // column nvar + 2
    // The kernel's MissingCode, fetched once per call: MISD_EX is true exactly for this value,
    // so comparing with it spares a library call per value in the row loops.
    double missing;
};

// Value of variable v (1-based) in row r (1-based).
inline double caseValue(const BlockLayout& b, int r, int v) {
    return b.caseMatrix[columnMajorIndex(r, v, b.capacity)];
}

// Frequency f and mass m = f * w of row r.
inline void rowMass(const BlockLayout& b, int r, double& f, double& m) {
    f = b.hasFrequency ? caseValue(b, r, b.nvar + 1) : 1.0;
    const double w = b.hasWeight ? caseValue(b, r, b.nvar + 2) : 1.0;
    m = f * w;
}

// Copies row r into x; false when a value is missing.
inline bool gatherCompleteRow(const BlockLayout& b, int r, double* x) {
    for (int v = 1; v <= b.nvar; ++v) {
        x[v - 1] = caseValue(b, r, v);
        if (x[v - 1] == b.missing) return false;
    }
    return true;
}

// Polls the host for an interrupt; on a request reports it and leaves the error pending.
// The report carries the integer 0.
inline bool interrupted() {
    const int zero = 0;
    return PollInterrupt(&zero);
}

// Where a range of rows folds its sums: into the by-group's running sums (the serial pass, which
// may rescale them) or into a part's own (a parallel pass, whose exponents are fixed).
struct RangeTarget {
    unsigned char* partSet = nullptr;  // a part's scale flags; null for the serial pass
    bool parallel() const { return partSet != nullptr; }
};

enum class RangeOutcome { Done, Interrupted, NeedsSerial };

// The 0-based numbers 0 .. nvar - 1, the variable list of a complete row.
const int* allVariables(int nvar);

// How a pass of SSCP, COVARIANCE or PEARSON keeps its sums: not exactly (Off: a weight, or a
// distance), in exact sums (Exact), or, after a case the exact sums could not hold, about the
// running means case by case (CaseByCase).
enum class ExactMode { Off, Exact, CaseByCase };

}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_ROWS_H
