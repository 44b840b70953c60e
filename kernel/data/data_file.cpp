// The open data file: reading it (a text file, an SPSS, Stata or SAS file, or a table from
// memory) and making it current, its variables, its special variables (frequency, weight, ID
// and the BY list) and the turns of several sessions. The by-groups are in by_groups.cpp, the C
// entry points that serve the module in data_file_entries.cpp.
#include "kernel/data/data_file.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "kernel/command/suggestions.h"
#include "kernel/core/constants.h"
#include "kernel/core/utf8.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_context.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/readstat_reader.h"
#include "kernel/data/variable_names.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {

namespace open_data {
// The one instance that every function here reads or changes. A new table is built apart from it
// and then swapped in, which bumps the file serial, clears the variables set on the old file and
// prepares the groups again. Later calls set single variables by number, or replace the BY list
// and regroup. Detaching and attaching swap the whole context out and in, while the serials and
// the preparation count run on.
DataContext gDataContext;
}  // namespace open_data

using namespace open_data;

namespace {

// Leaves the groups untouched, so both callers run prepareGroups() afterwards; until then the case
// lists may still reflect the old BY list and sample.
void clearSpecialVariables() {
    DataContext& s = dataContext();
    s.byVariables.clear();
    s.frequencyVariable = 0;
    s.weightVariable = 0;
    s.idVariable = 0;
    s.sampleActive = false;
    s.sampleCases.clear();
}

// Strips only blanks and tabs. A name made up of nothing else comes back empty, which the setters
// take as a request to clear.
std::string trimmedName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return std::string(name);
}

// Looks a special variable up; prints the error and returns -1 when it cannot be one.
int resolveSpecialVariable(const std::string& name, int stringError) {
    if (!dataContext().file) {
        printError(kCommonCatalog, kCommonErrNoDataFile);
        return -1;
    }
    // findVariable gives 0 for an unknown name, but 0 in a slot means "not set", so failure is
    // turned into -1 to keep the two apart.
    const int v = findVariable(name);
    if (v == 0) {
        printNoSuchVariable(kCommonErrNoSuchVariable, foldName(trimmedName(name)));
        return -1;
    }
    // A stringError of 0 means string variables are accepted, as for BY and ID; frequency and
    // weight pass the message to print instead.
    if (stringError != 0 && isStringVariable(v)) {
        printError(kCommonCatalog, stringError, {std::nullopt, variableName(v), {}});
        return -1;
    }
    return v;
}

// Shared by the three single-variable setters; `slot` selects the member to write. A blank name
// clears it and succeeds even with no file open, since nothing has to be looked up. On failure the
// slot keeps its earlier value.
bool setSpecialVariable(const std::string& name, int stringError, int DataContext::*slot) {
    DataContext& s = dataContext();
    if (trimmedName(name).empty()) {
        s.*slot = 0;
        return true;
    }
    const int v = resolveSpecialVariable(name, stringError);
    if (v < 0) return false;
    s.*slot = v;
    return true;
}

// R's write.table and NumPy's savetxt separate fields by blanks unless told otherwise; such a
// file reads as one text column, which would otherwise pass without a word.
void noteBlankSeparatedHeader(const CsvTable& table) {
    if (!table.readFromText || table.columns.size() != 1) return;
    const CsvColumn& only = table.columns.front();
    // A header such as "a b c" that ended up in one column triggers the note; a genuine one-column
    // file headed "income" does not.
    if (only.header.find_first_of(" \t") == std::string::npos) return;
    MessageInserts inserts;
    inserts.text = only.name;
    inserts.secondText = shownText(only.header);
    printMessage(kCommonCatalog, kMsgBlankSeparated, inserts);
}

// The notes of USE: the encoding the text was taken for, renamed variables in one line, the row
// names, then one note per column read as text although it is at least half numbers, and a
// blank-separated file.
void printReadingNotes(const CsvTable& table) {
    if (!table.readAsEncoding.empty()) printMessage(kCommonCatalog, kMsgReadAsWindows1252);
    std::string renamed;
    for (const CsvColumn& c : table.columns) {
        // The row-name column is left out here because it gets a note of its own below.
        if (c.rowNames || !headerRenamed(c.header, c.name)) continue;
        if (!renamed.empty()) renamed += ", ";
        renamed += shownText(c.header) + " \u2192 " + c.name;
    }
    if (!renamed.empty())
        printMessage(kCommonCatalog, kMsgVariablesRenamed, {std::nullopt, renamed, {}});
    for (const CsvColumn& c : table.columns) {
        if (c.rowNames) printMessage(kCommonCatalog, kMsgRowNames, {std::nullopt, c.name, {}});
    }
    for (const CsvColumn& c : table.columns) {
        if (!c.isString || c.rowNames || c.reason.line == 0) continue;
        // Ties count as mostly numbers: 5 number cells against 5 text cells print the note, 4
        // against 5 do not.
        if (c.reason.numberCells < c.reason.textCells) continue;
        MessageInserts inserts;
        inserts.text = c.name;
        // The line is a size_t but the insert is an int, so a larger value is capped at INT_MAX
        // rather than wrapping.
        inserts.integer = static_cast<int>(std::min<std::size_t>(c.reason.line, INT_MAX));
        inserts.secondText = c.reason.cell;
        printMessage(kCommonCatalog, kMsgReadAsText, inserts);
    }
    if (table.shortRows > 0) {
        MessageInserts inserts;
        // The integer insert carries the number of short rows and the text insert the line of the
        // first one.
        inserts.integer = static_cast<int>(std::min<std::size_t>(table.shortRows, INT_MAX));
        inserts.text = std::to_string(table.firstShortRowLine);
        printMessage(kCommonCatalog, kMsgShortRows, inserts);
    }
    noteBlankSeparatedHeader(table);
    // A decimal comma that was only guessed is said, above all when the cells look like
    // thousands grouping (1,234), which it would read as 1.234.
    if (table.decimalCommaDetected) {
        if (table.groupingExample.empty())
            printMessage(kCommonCatalog, kMsgDecimalCommaChosen);
        else
            printMessage(kCommonCatalog, kMsgDecimalCommaGrouping,
                         {std::nullopt, table.groupingExample, {}});
    }
}

// Returns the first row-name column counted from 1, or 0 when there is none, which is also how
// idVariable says "no ID".
int rowNameVariable(const CsvTable& table) {
    for (std::size_t v = 0; v < table.columns.size(); ++v)
        if (table.columns[v].rowNames) return static_cast<int>(v) + 1;
    return 0;
}

// Makes `fresh` the current file, with no special variables and its groups prepared.
void installDataFile(std::unique_ptr<DataFile> fresh) {
    // The order matters. The old variable numbers must be gone before prepareGroups() runs, or BY
    // would index columns of the new table, and the ID is set after the clearing because that
    // zeroes it. The result of prepareGroups() can be ignored: when memory runs out it falls back
    // to one whole-file group, so the file stays usable.
    DataContext& s = dataContext();
    s.file = std::move(fresh);
    ++s.fileSerial;
    clearSpecialVariables();
    s.idVariable = rowNameVariable(s.file->table);
    prepareGroups();
}

// An SPSS, Stata or SAS file (known by its first bytes) through ReadStat, else a text file.
bool readDataFile(const std::string& path, const CsvOptions& options, DataFile& file,
                  CsvError& error) {
    const StatFileFormat format = statFileFormatOfPath(path);
    if (format == StatFileFormat::None) return readCsvFile(path, options, file.table, error);
    // These options describe how to parse text. Giving one of them for a statistics file is an
    // error rather than being silently ignored.
    if (options.delimiter != 0 || options.decimalMark != 0 || !options.missingCodes.empty() ||
        !options.encoding.empty()) {
        error = CsvError{kErrStatFileOptions, path, std::nullopt};
        return false;
    }
    auto info = std::make_shared<StatFileInfo>();
    if (!readStatFile(path, format, options, file.table, *info, error)) return false;
    // Attached only after a successful read, so a non-null statInfo always goes with a table that
    // was read completely.
    file.statInfo = std::move(info);
    return true;
}

}  // namespace

// ----- the C++ interface -----

bool useDataFile(const std::string& path, const CsvOptions& options) {
    try {
        // Reading fills this separate object, so a read error or lack of memory on the way leaves
        // the open file and its settings as they were.
        auto fresh = std::make_unique<DataFile>();
        CsvError error;
        CsvOptions stored = options;
        // Forced on in a copy, whatever the caller passed.
        stored.caseStore = true;
        if (!readDataFile(path, stored, *fresh, error)) {
            printError(kCommonCatalog, error.number,
                       {error.integer, error.where, {}, error.secondText});
            return false;
        }
        fresh->path = path;
        // The error_code overload reports failure without throwing; the path as given then stands
        // in for the canonical one.
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(path, ec);
        fresh->canonicalPath = ec ? path : canonical.string();
        installDataFile(std::move(fresh));
        return true;
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataFileUnreadable,
                   {std::nullopt, path + " (not enough memory)", {}});
        return false;
    }
}

// useDataFile does not call this, so the caller decides whether and when the notes appear. Notes
// on reading the table come before those specific to a statistics file.
void printDataFileNotes() {
    const DataFile* file = dataContext().file.get();
    if (!file) return;
    printReadingNotes(file->table);
    if (file->statInfo) printStatFileNotes(file->table, *file->statInfo);
}

// The pointer is borrowed from the open file. Do not keep it across a USE or a close, which drop
// the file's hold on it.
const StatFileInfo* openStatFileInfo() {
    const DataFile* file = dataContext().file.get();
    return file ? file->statInfo.get() : nullptr;
}

// Takes the same installing step as a file, but path, canonicalPath and statInfo stay empty, so
// the path functions return "" and openStatFileInfo() returns null.
bool useDataTable(CsvTable table, const std::string& label) {
    try {
        auto fresh = std::make_unique<DataFile>();
        fresh->label = label;
        fresh->table = std::move(table);
        installDataFile(std::move(fresh));
        return true;
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataFileUnreadable,
                   {std::nullopt, label + " (not enough memory)", {}});
        return false;
    }
}

std::string dataTableLabel() {
    return dataContext().file ? dataContext().file->label : std::string();
}

// Wraps the context so that the public header can pass it around as an incomplete type.
struct DataFileState {
    DataContext context;
};

// Defined here because delete needs the complete type, which callers of the header do not have.
void DataFileStateDeleter::operator()(DataFileState* state) const { delete state; }

// The state is allocated before anything is touched, so running out of memory there leaves the
// open file in place. The swap then leaves a default context behind, whose zeroed counters are
// replaced from the values saved beforehand.
DetachedDataFile detachDataFile() {
    DetachedDataFile state(new DataFileState);
    DataContext& s = dataContext();
    const std::uint32_t fileSerial = s.fileSerial, layoutSerial = s.layoutSerial;
    const long preparations = s.preparations;
    std::swap(state->context, s);
    // Serials only grow, so a snapshot taken before the turn changed is never applied after.
    s.fileSerial = fileSerial + 1;
    s.layoutSerial = layoutSerial + 1;
    s.preparations = preparations;
    // A default layout claims one whole-file group. With no file there is none, and false with an
    // empty `starts` says so.
    s.groups.wholeFile = false;
    return state;
}

// After the swap the parameter holds what was open before, and it is destroyed on return. Group,
// cursor and sample come back as they were detached.
void attachDataFile(DetachedDataFile state) {
    DataContext& s = dataContext();
    const std::uint32_t fileSerial = s.fileSerial, layoutSerial = s.layoutSerial;
    const long preparations = s.preparations;
    if (state)
        std::swap(state->context, s);
    else
        s = DataContext{};
    // The new serial exceeds both the running one and the one stored in the state: running 9 and
    // stored 4 give 10. Anything remembered under either number therefore no longer matches.
    s.fileSerial = std::max(fileSerial, s.fileSerial) + 1;
    s.layoutSerial = std::max(layoutSerial, s.layoutSerial) + 1;
    s.preparations = preparations;
    if (!s.file) s.groups.wholeFile = false;
}

// With no file open it returns at once and the serials stay put. Otherwise the file and special
// variables go first, so that prepareGroups() sees the empty state.
void closeDataFile() {
    DataContext& s = dataContext();
    if (!s.file) return;
    s.file.reset();
    ++s.fileSerial;
    clearSpecialVariables();
    prepareGroups();
}

bool dataFileOpen() { return dataContext().file != nullptr; }

std::string dataFilePath() { return dataContext().file ? dataContext().file->path : std::string(); }

std::string canonicalDataFilePath() {
    return dataContext().file ? dataContext().file->canonicalPath : std::string();
}

int variableCount() {
    return dataContext().file ? static_cast<int>(dataContext().file->table.columns.size()) : 0;
}

// Compares the folded name exactly with the stored column names, in column order, so it relies on
// those being stored folded. The 0 for "not found" is never a valid number, as variables count
// from 1.
int findVariable(std::string_view name) {
    if (!dataContext().file) return 0;
    const std::string folded = foldName(trimmedName(name));
    const auto& columns = dataContext().file->table.columns;
    for (std::size_t v = 0; v < columns.size(); ++v)
        if (columns[v].name == folded) return static_cast<int>(v) + 1;
    return 0;
}

std::string variableName(int variable) {
    const CsvColumn* c = column(variable);
    return c ? c->name : std::string();
}

// Also false for a number out of range, so false alone does not prove that the variable is
// numeric.
bool isStringVariable(int variable) {
    const CsvColumn* c = column(variable);
    return c && c->isString;
}

std::string variableHeader(int variable) {
    const CsvColumn* c = column(variable);
    return c ? c->header : std::string();
}

// A row-name column yields "" even if its name differs from its header.
std::string renamedFrom(int variable) {
    const CsvColumn* c = column(variable);
    return c && !c->rowNames && headerRenamed(c->header, c->name) ? c->header : std::string();
}

std::vector<std::string> variablesNear(std::string_view typed) {
    if (!dataContext().file) return {};
    // A variable is also found by its original header.
    std::vector<SuggestionCandidate> candidates;
    for (const CsvColumn& c : dataContext().file->table.columns) {
        candidates.push_back({c.name, c.name});
        // The header is what gets matched, but the variable's name is what gets suggested, since
        // that is the second member of both candidates.
        if (!c.header.empty()) candidates.push_back({c.header, c.name});
    }
    return closestWords(trimmedName(typed), candidates);
}

void printNoSuchVariable(int number, std::string_view typed) {
    printError(kCommonCatalog, number, {std::nullopt, std::string(typed), {}});
    printDidYouMean(variablesNear(typed));
}

// Blank names are skipped, so an empty or all-blank list removes BY.
bool setByVariables(const std::vector<std::string>& names) {
    try {
        std::vector<int> chosen;
        for (const std::string& name : names) {
            if (trimmedName(name).empty()) continue;
            const int v = resolveSpecialVariable(name, 0);
            if (v < 0) return false;
            // A repeated variable keeps its first place: "a", "b", "A" gives a, b.
            if (std::find(chosen.begin(), chosen.end(), v) == chosen.end()) chosen.push_back(v);
        }
        // Stored only once every name has resolved, so one bad name leaves the earlier BY list and
        // groups in force. The case lists depend on BY and are rebuilt at once.
        dataContext().byVariables = std::move(chosen);
        return prepareGroups();
    } catch (const std::bad_alloc&) {
        printMemoryError();
        return false;
    }
}

// Unlike BY, this and the two setters below do not rebuild the groups.
bool setFrequencyVariable(const std::string& name) {
    return setSpecialVariable(name, kErrStringFrequency, &DataContext::frequencyVariable);
}

bool setWeightVariable(const std::string& name) {
    return setSpecialVariable(name, kErrStringWeight, &DataContext::weightVariable);
}

bool setIdVariable(const std::string& name) {
    return setSpecialVariable(name, 0, &DataContext::idVariable);
}

// Only a header is shortened; a variable that was not renamed shows its full name. A 30-byte ASCII
// header gives its first 24 bytes.
std::string variableLabel(int variable) {
    const std::string header = renamedFrom(variable);
    if (header.empty()) return variableName(variable);
    return std::string(utf8Prefix(header, kMaxLabelBytes));
}

}  // namespace orv::kernel
