// The open data file: a CSV file held in memory column by column, its special variables
// (by, frequency, weight, ID), the by-groups and the sample selection.
#ifndef ORV_KERNEL_DATA_FILE_H
#define ORV_KERNEL_DATA_FILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/data/table.h"

namespace orv::kernel {

struct GroupValue;  // kernel/output/output.h

// Opens a data file and makes it current; a row-name column becomes the ID variable. On
// failure prints a clear error (file, line, column) and keeps the previous file open; returns
// false.
bool useDataFile(const std::string& path, const CsvOptions& options = {});
// Notes what a user should know of the open file: the variables renamed from their headers,
// the row-name column, and every column read as text although at least half of its
// non-missing cells are numbers (with the first cell that is not).
void printDataFileNotes();
// The labels, missing-value codes, dates and weight of an open SPSS, Stata or SAS file (null
// for a text file, a table from memory or no file).
struct StatFileInfo;
const StatFileInfo* openStatFileInfo();
// The cases (from 0, in reading order) of the current by-group and sample.
std::vector<std::uint32_t> currentGroupCases();
// Makes a table built in memory (useMemoryColumns) the current data file, as USE does with a
// file: special variables cleared (a row-name column becomes the ID variable), by-groups
// prepared. `label` names it in messages; it has no path, so no SAVE or plot can ever be taken
// for it.
bool useDataTable(CsvTable table, const std::string& label);
// The label of an open in-memory table ("" for a file or no data).
std::string dataTableLabel();
// Closes the current data file (nothing when none is open).
void closeDataFile();
bool dataFileOpen();
std::string dataFilePath();

// Variables of the current file, numbered from 1. findVariable folds the name to upper case
// and returns 0 when there is no such variable.
int variableCount();
int findVariable(std::string_view name);
std::string variableName(int variable);
// The column's header as the file writes it (blanks around it dropped).
std::string variableHeader(int variable);
// The header when the variable was renamed from it (not only folded to upper case), else "".
std::string renamedFrom(int variable);
bool isStringVariable(int variable);
// Up to three variables whose names lie closest to a name that found none, nearest first
// (see kernel/command/suggestions.h); empty without a file or when none is close.
std::vector<std::string> variablesNear(std::string_view typed);
// Prints the error `number` of the common catalogue that says there is no variable `typed`
// (its text insert) and then the hint that names the closest variables, if any.
void printNoSuchVariable(int number, std::string_view typed);

// Special variables; an empty list or name clears them. On an unknown (or unsuitable) name
// an error is printed and nothing changes; returns false.
bool setByVariables(const std::vector<std::string>& names);
bool setFrequencyVariable(const std::string& name);
bool setWeightVariable(const std::string& name);
bool setIdVariable(const std::string& name);

// Several sessions share the kernel (the Python module) and take turns: the data side of the
// one whose turn ends (its file or table, special variables, sample and by-groups) is detached
// whole, unchanged, and attached again when its turn comes back. Detaching leaves no file open.
struct DataFileState;
struct DataFileStateDeleter {
    void operator()(DataFileState* state) const;
};
using DetachedDataFile = std::unique_ptr<DataFileState, DataFileStateDeleter>;
DetachedDataFile detachDataFile();
// Replaces whatever is open by the detached state (null: nothing open).
void attachDataFile(DetachedDataFile state);

// ----- the current by-group and sample, for the graphics library and the matrix file -----
// The canonical path of the open data file ("" without one).
std::string canonicalDataFilePath();
// By-groups in force: 1 without BY variables, 0 without a file (or when BY variables are in
// force and no case is selected).
int byGroupCount();
// The current by-group, counted from 1 (0 when there is none).
int currentByGroup();
// The BY variables (numbers from 1), in the order given.
std::vector<int> byVariables();
// The BY variables' values of the current by-group (empty without BY variables).
std::vector<GroupValue> currentGroupValues();
// The values of numeric variable `variable` over the cases of the current by-group and
// sample, in reading order; a missing value is kMissingCode. Empty for a string variable,
// an unknown variable or no file.
std::vector<double> currentGroupColumn(int variable);
// The values of string variable `variable` over the same cases (a missing value is empty);
// valid while the file stays open. Empty for a numeric variable, an unknown one or no file.
std::vector<std::string_view> currentGroupTexts(int variable);
// How a plot labels a variable: its header when it was renamed from one (cut after
// kMaxLabelBytes bytes, never inside a character), else its name.
inline constexpr std::size_t kMaxLabelBytes = 24;
std::string variableLabel(int variable);
// How many times the by-groups' case lists were built (on USE, BY and SAMPLE changes):
// neither GETBY_EX, NEXTBY_EX nor reading cases builds them.
long groupPreparations();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_FILE_H
