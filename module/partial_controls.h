// PARTIAL var...: the matrix of the listed variables given control variables.
#ifndef ORV_MODULE_PARTIAL_CONTROLS_H
#define ORV_MODULE_PARTIAL_CONTROLS_H

#include "module/run_state.h"

// A PARTIAL run reads and estimates the listed variables and the controls together, the
// controls last in the variable list, and shows the listed ones. IncludeControls counts the
// controls in run.n and run.p, ShowListedVariables leaves only the listed ones; both do
// nothing without PARTIAL.
void IncludeControls(RunState& run);
void ShowListedVariables(RunState& run);

// Sweeps the controls out of the by-group's matrix (SSCP, covariances or correlations, over all
// the variables; run.n counting the controls): its leading block becomes the partial matrix of
// the listed variables. False when memory ran out (common error 43 printed).
bool SweepOutControls(const RunState& run);

// The variables' counts, means and standard deviations of a matrix file's FULL and LONG forms
// (3 n values, n the variables at the time they were stored) are those of the listed variables
// before the sweep: stored with the controls, then moved to the layout of the listed ones.
void KeepListedVariableMoments(const RunState& run);

// Module message 104, naming the controls; before the partial matrix.
void NotePartialControls(const RunState& run);

#endif  // ORV_MODULE_PARTIAL_CONTROLS_H
