// Parsing of a module command: the variable list, the '*' split and the options.
#ifndef ORV_MODULE_COMMAND_PARSING_H
#define ORV_MODULE_COMMAND_PARSING_H

#include "module/run_state.h"

// Reads the rest of the command line into `run` (variables, lists, options) and the module's
// significance settings. Returns false when the command stops (the reason has been printed).
bool ParseCommand(RunState& run);

// Merges the row list (VariableList[1..nRows], also in RowList) with the column list
// (ColumnList[1..nColumns]) of a '*' split; n becomes the number of distinct variables.
void SplitLists(int* variableList, int* rowList, int* columnList, int nRows, int nColumns, int& n);

#endif  // ORV_MODULE_COMMAND_PARSING_H
