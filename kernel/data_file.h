// The open data file: a CSV file held in memory column by column, its special variables
// (by, frequency, weight, ID), the by-groups and the sample selection.
#ifndef ORV_KERNEL_DATA_FILE_H
#define ORV_KERNEL_DATA_FILE_H

#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// Opens a CSV file and makes it current. On failure prints a clear error (file, line, column)
// and keeps the previous file open; returns false.
bool useDataFile(const std::string& path);
// Closes the current data file (nothing when none is open).
void closeDataFile();
bool dataFileOpen();
std::string dataFilePath();

// Variables of the current file, numbered from 1. findVariable folds the name to upper case
// and returns 0 when there is no such variable.
int variableCount();
int findVariable(std::string_view name);
std::string variableName(int variable);
bool isStringVariable(int variable);

// Special variables; an empty list or name clears them. On an unknown (or unsuitable) name
// an error is printed and nothing changes; returns false.
bool setByVariables(const std::vector<std::string>& names);
bool setFrequencyVariable(const std::string& name);
bool setWeightVariable(const std::string& name);
bool setIdVariable(const std::string& name);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_FILE_H
