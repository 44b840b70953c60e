// The partial matrix of variables x given controls z, from the matrix S over both:
//     S_xx.z = S_xx - S_xz S_zz^-1 S_zx,
// the SSCP or covariance matrix of the residuals of x on z (Anderson, "An Introduction to
// Multivariate Statistical Analysis", 3rd ed., 2003, section 2.5), which the sweep of S on the
// controls leaves in the block of x. The partial correlations are that block scaled to a unit
// diagonal, r_ij.z = s_ij.z / sqrt(s_ii.z s_jj.z); swept from a correlation matrix the block is
// the same up to the scale of each variable, so the same scaling gives them.
#include "module/partial_controls.h"

#include <cmath>
#include <cstring>
#include <string>

#include "module/command_codes.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

bool isPartialRun(const RunState& run) { return run.options.partialControls > 0; }

void setVariableCount(RunState& run, int n) {
    run.n = n;
    run.p = static_cast<int>(packedSize(n));
}

}  // namespace

void IncludeControls(RunState& run) {
    if (isPartialRun(run)) setVariableCount(run, run.nRows + run.options.partialControls);
}

void ShowListedVariables(RunState& run) {
    if (isPartialRun(run)) setVariableCount(run, run.nRows);
}

bool SweepOutControls(const RunState& run) {
    if (!isPartialRun(run)) return true;
    const int listed = run.nRows;
    const int total = run.n;
    const double missing = gModule.missingCode;
    double* s = gModule.buffers.resultMatrix;
    ModuleArrayHolder<float> flags(static_cast<std::size_t>(total));
    // Two work vectors of the sweep, then the listed variables' diagonal before it.
    ModuleArrayHolder<double> work(static_cast<std::size_t>(2 * total + listed));
    if (!flags.array || !work.array) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return false;
    }
    double* diagonalBefore = work.array + 2 * total;
    // A control without variance (a missing or non-positive diagonal: it is constant over the
    // cases) explains nothing and is not swept; the others are.
    for (int z = listed + 1; z <= total; ++z) {
        const double d = s[packedIndex(z, z)];
        flags.array[z - 1] = d != missing && d > 0.0 ? 1.0f : 0.0f;
    }
    // A listed variable with an undefined element among the variables that take part has no
    // partial values; its elements are set to 0 for the sweep, which keeps them to its own row.
    for (int i = 1; i <= listed; ++i) {
        bool bad = false;
        for (int j = 1; j <= total && !bad; ++j) {
            const bool takesPart = j <= listed || flags.array[j - 1] != 0.0f;
            bad = takesPart && s[packedIndexAny(i, j)] == missing;
        }
        diagonalBefore[i - 1] = bad ? -1.0 : s[packedIndex(i, i)];
        if (!bad) continue;
        for (int j = 1; j <= total; ++j) s[packedIndexAny(i, j)] = 0.0;
    }
    const float tolerance = static_cast<float>(run.options.tolerance);
    int scratch = 0;
    double logDeterminant = 0.0;
    DPVTLM_EX(&total, s, flags.array, work.array, work.array + total, &tolerance, &scratch,
              &logDeterminant);
    // What the listed variables' residuals hold: a variable the controls explain up to the
    // tolerance has no partial correlations.
    const bool correlations = run.commandCode == kCommandPearson;
    for (int i = 1; i <= listed; ++i) {
        double& d = s[packedIndex(i, i)];
        const bool defined = diagonalBefore[i - 1] >= 0.0 &&
                             (!correlations || d > tolerance * diagonalBefore[i - 1]);
        if (!defined) diagonalBefore[i - 1] = -1.0;
    }
    for (int i = 1; i <= listed; ++i)
        for (int j = 1; j <= i; ++j) {
            double& e = s[packedIndex(i, j)];
            if (diagonalBefore[i - 1] < 0.0 || diagonalBefore[j - 1] < 0.0) {
                e = missing;
                continue;
            }
            if (!correlations || i == j) continue;
            e /= std::sqrt(s[packedIndex(i, i)] * s[packedIndex(j, j)]);
        }
    if (correlations)
        for (int i = 1; i <= listed; ++i)
            if (diagonalBefore[i - 1] >= 0.0) s[packedIndex(i, i)] = 1.0;
    return true;
}

void KeepListedVariableMoments(const RunState& run) {
    double* moments = gModule.buffers.variableMoments;
    if (!isPartialRun(run) || !moments) return;
    const int listed = run.nRows;
    const int total = listed + run.options.partialControls;
    for (int part = 1; part < 3; ++part)
        for (int j = 0; j < listed; ++j) moments[part * listed + j] = moments[part * total + j];
}

void NotePartialControls(const RunState& run) {
    if (!isPartialRun(run)) return;
    const int width = kNameInsertBytes - 1;
    const int count = run.options.partialControls;
    // The names, each followed by a blank (the last by the terminating zero).
    ModuleArrayHolder<char> names(static_cast<std::size_t>(count) * (width + 1) + 1);
    if (!names.array) return;  // the matrix still says what it is; only the note is missing
    std::size_t used = 0;
    for (int c = 0; c < count; ++c) {
        const std::string name = InsertName(run.variableList[run.nRows + c], run.fileId);
        if (used > 0) names.array[used++] = ' ';
        std::memcpy(names.array + used, name.data(), name.size());
        used += name.size();
    }
    names.array[used] = '\0';
    ModuleMessage(kModuleNumber, kModuleMsgPartialControls, nullptr, names.array);
}
