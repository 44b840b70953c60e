// The run driver: run settings, work arrays, the by-group and block loops, the dispatch to the
// measure routine, and the closing step.
#ifndef ORV_MODULE_RUN_DRIVER_H
#define ORV_MODULE_RUN_DRIVER_H

#include "module/run_state.h"

// Carries out a parsed command; fileState is the snapshot restored by the closing step.
void RunCommand(RunState& run, const unsigned char* fileState);

// Test hook: the by-group size above which TETRACHORIC reads in blocks of that many cases; 0
// restores the default.
void SetTetrachoricBlockRows(int rows);

#endif  // ORV_MODULE_RUN_DRIVER_H
