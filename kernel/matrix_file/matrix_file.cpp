// The matrix file of a pending SAVE, written as CSV to a temporary file in the target's folder
// and renamed into place only when it is complete, so that a failure at any point leaves an
// earlier file at the target path as it was.
//
// Layout (one header line, then one line per row written):
//   matrix types 2-6: [by variables,] ROWTYPE_, VARNAME_, the n names
//                     each row: [the group's by-values,] SSCP|COV|CORR|DISS|SIM, the name of
//                     the row's variable (the i-th name for the i-th row of a by-group), n values;
//                     a typed row (WORVTYPED_EX) gives its own ROWTYPE_ word (N, MEAN, PROB...)
//                     and names its variable or leaves VARNAME_ empty
//   matrix type 1 (save mode 99): [by variables,] [the ID variable,] the n names; each row one
//                     case, its ID value (WORVCASE_EX) matching the row to the data file's case.
//   long form:       [by variables,] VAR1, VAR2, VALUE, N[, PROB][, LOWER, UPPER]
//                     [, MEAN1, STDDEV1, MEAN2, STDDEV2]; each row one pair of variables.
// Numbers are written in their shortest exact form; a missing value is an empty field. Names
// that would repeat in the header (a BY variable that is also analysed) get a suffix _2, _3, ...
// so that the file can be read back.
#include "kernel/core/folders.h"
#include "kernel/matrix_file/matrix_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/core/constants.h"
#include "kernel/core/replacing_file.h"
#include "kernel/core/settings.h"
#include "kernel/data/readstat_reader.h"
#include "kernel/data/variable_names.h"
#include "kernel/matrix_file/stat_data_writer.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kSaveUnit = 1;
constexpr int kNoSaveUnit = -1;
constexpr const char* kRowTypeWords[] = {"", "", "SSCP", "COV", "CORR", "DISS", "SIM"};

// Symbolic links followed before giving up (the limit the system itself applies).
constexpr int kMaxLinkDepth = 40;

// The file a write to `path` reaches: a symbolic link is followed to the file it names, also
// when that file does not exist yet, so that the link survives the file being replaced.
std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0) return current;
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
        current = next.is_absolute() ? next.string() : (folderOf(current) / next).string();
    }
    return current;  // a loop of links: the target check finds no regular file there
}

// The last failure of the SAVE file, for IOERR_EX; `reported` once it was printed, so that a
// failure said when it happened is not said again when the command closes the file.
struct IoError {
    int number = 0;
    std::string text;
    std::string secondText = {};  // the {s2} insert, where the message has one
    bool reported = false;
};

struct SaveState {
    bool pending = false;
    std::string path;
    bool dataMode = false;
    ReplacingFile file;
    bool failed = false;  // a write failed: the file will not be committed
    int n = 0;
    int matrixType = 0;
    int form = kSaveFormLower;
    bool longFile = false;           // the open file has the long header
    int longValues = 0;              // values of each long row: VALUE, N and the optional columns
    int groupsExpected = 0;          // INQNRT_EX's value given to the header; not written
    std::vector<std::string> names;  // the header names of the n variables
    std::size_t byColumns = 0;
    bool idColumn = false;  // a case file whose data file has an ID variable: its column leads
    bool idText = false;    // ... and the ID is a text variable
    int idGroup = -1;       // the by-group whose IDs are held
    std::vector<double> idNumbers;
    std::vector<std::string_view> idTexts;
    int rowsInGroup = 0;
    int lastGroup = -1;
    long rowsWritten = 0;  // matrix rows or case records of the whole command
    IoError lastError;
    std::string lastSaved;  // the file the last successful close wrote, as the user named it
    // Cases saved to a .sav or .dta target: gathered here, written at the close.
    std::unique_ptr<StatDataWriter> statFile;
    bool holdCommit = false;  // holdSaveCommit(true): a closed file waits for releaseHeldSave
    bool held = false;        // `file` is complete and waits under its temporary name
};

SaveState& save() {
    static SaveState state;
    return state;
}

void report(int number, const std::string& text, std::optional<int> integer = std::nullopt) {
    printError(kCommonCatalog, number,
               {integer, text.empty() ? std::nullopt : std::optional(text), {}});
}

void closeOpenFile() {
    SaveState& s = save();
    if (!s.held) s.file.discard();
    s.failed = false;
    s.names.clear();
    s.byColumns = 0;
    s.idColumn = false;
    s.idText = false;
    s.idGroup = -1;
    s.idNumbers.clear();
    s.idTexts.clear();
    s.rowsInGroup = 0;
    s.lastGroup = -1;
    s.longFile = false;
    s.longValues = 0;
    s.rowsWritten = 0;
    s.statFile.reset();
}

// The quick-plot file GRAPH names, when it names one file (a folder gets numbered files).
std::string graphFile() {
    const Settings& current = settings();
    if (!current.graphics || current.graphicsPath.empty() || current.graphicsPath.back() == '/')
        return {};
    return current.graphicsPath;
}

// What a SAVE onto a path writes: the file (a symbolic link is written through), or the number
// of the error that refuses the path.
struct SaveTarget {
    std::string file;
    int refusal = 0;
};

// Nothing that exists is replaced unless it is a regular file the user may write; the open
// data file and the GRAPH file are never replaced.
SaveTarget checkTarget(const std::string& path) {
    SaveTarget result{followLinks(path), 0};
    const std::string& target = result.file;
    struct stat info {};
    const std::string folder = folderOf(std::filesystem::path(target)).string();
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        result.refusal = kErrSaveNoFolder;
    } else if (::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        result.refusal = kErrSaveIsFolder;
    } else if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        result.refusal = kErrSaveNotRegular;
    } else if (::lstat(target.c_str(), &info) == 0 &&
               // A privileged user passes access(), so the permission bits count as well.
               ((info.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        result.refusal = kErrSaveReadOnly;
    } else if (sameFile(target, dataFilePath())) {
        result.refusal = kErrSaveIsDataFile;
    } else if (sameFile(target, graphFile())) {
        result.refusal = kErrSaveIsGraphFile;
    }
    return result;
}

void appendNumber(std::string& line, double value) {
    if (value == kMissingCode || !std::isfinite(value)) return;  // missing: an empty field
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    line.append(buffer, result.ptr);
}

// RFC 4180: a field with a comma, quote, line break or outer blank is quoted, quotes doubled.
void appendText(std::string& line, std::string_view text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                          text.back() == ' ' || text.back() == '\t'));
    if (!quote) {
        line.append(text);
        return;
    }
    line.push_back('"');
    for (char c : text) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

void appendGroupValues(std::string& line, std::size_t columns) {
    const std::vector<GroupValue> values = currentGroupValues();
    for (std::size_t k = 0; k < columns; ++k) {
        if (k < values.size() && !values[k].missing) {
            if (values[k].numeric)
                appendNumber(line, values[k].number);
            else
                appendText(line, values[k].text);
        }
        line.push_back(',');
    }
}

// A name unique among `taken`: the name itself, or the name with _2, _3, ... in its last
// characters.
std::string uniqueName(const std::string& name, std::unordered_set<std::string>& taken) {
    std::string candidate = name;
    for (int suffix = 2; taken.count(candidate) != 0; ++suffix) {
        std::string tail(1, '_');
        tail.append(std::to_string(suffix));
        candidate.assign(name, 0, static_cast<std::size_t>(kNameWidth) - tail.size());
        candidate.append(tail);
    }
    taken.insert(candidate);
    return candidate;
}

// The n variable names of a header's name slots, folded and checked; false (error printed) on
// a bad name.
bool readNames(const char* names, int n, std::vector<std::string>& out) {
    out.clear();
    for (int i = 0; i < n; ++i) {
        std::string_view slot(names + static_cast<std::size_t>(i) * kNameWidth, kNameWidth);
        while (!slot.empty() && (slot.back() == ' ' || slot.back() == '\0')) slot.remove_suffix(1);
        const std::string name = foldName(slot);
        if (!validVariableName(name)) {
            report(kErrSaveBadName, std::string(slot));
            return false;
        }
        out.push_back(name);
    }
    return true;
}

std::string joinedLine(const std::vector<std::string>& header) {
    std::string line;
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (k > 0) line.push_back(',');
        line.append(header[k]);
    }
    line.push_back('\n');
    return line;
}

// The ID variable of the open data file (0 without one).
int idVariableOfFile() {
    const int fileId = INQKS_EX();
    return fileId < 0 ? 0 : INQIID_EX(&fileId);
}

// The ID of the k-th case (from 1) of the current by-group, as a by-value for the writers that
// take it as one more leading column; missing when k is not one of the group's cases. The
// group's IDs are fetched once per group.
GroupValue idValue(int caseNumber) {
    SaveState& s = save();
    const int group = currentByGroup();
    if (group != s.idGroup) {
        const int id = idVariableOfFile();
        s.idNumbers = s.idText ? std::vector<double>() : currentGroupColumn(id);
        s.idTexts = s.idText ? currentGroupTexts(id) : std::vector<std::string_view>();
        s.idGroup = group;
    }
    GroupValue value;
    value.numeric = !s.idText;
    const std::size_t k = static_cast<std::size_t>(std::max(caseNumber, 0));
    const std::size_t cases = s.idText ? s.idTexts.size() : s.idNumbers.size();
    value.missing = k < 1 || k > cases;
    if (value.missing) return value;
    if (s.idText) {
        value.text.assign(s.idTexts[k - 1]);
        value.missing = value.text.empty();
    } else {
        value.number = s.idNumbers[k - 1];
        value.missing = value.number == kMissingCode;
    }
    return value;
}

// The header line; fills the state's names. Returns false (error printed) on a bad name.
bool buildHeader(const char* names, int n, int matrixType, std::string& line) {
    SaveState& s = save();
    std::vector<std::string> folded;
    if (!readNames(names, n, folded)) return false;
    std::unordered_set<std::string> taken;
    std::vector<std::string> header;
    for (int v : byVariables()) header.push_back(uniqueName(variableName(v), taken));
    s.byColumns = header.size();
    if (matrixType != kMatrixTypeCases) {
        header.push_back(uniqueName("ROWTYPE_", taken));
        header.push_back(uniqueName("VARNAME_", taken));
    } else if (const int id = idVariableOfFile(); id > 0) {
        // The completed cases are matched to the input by the ID, so it comes along.
        header.push_back(uniqueName(variableName(id), taken));
        s.idColumn = true;
        s.idText = isStringVariable(id);
    }
    s.names.clear();
    for (const std::string& name : folded) {
        s.names.push_back(uniqueName(name, taken));
        header.push_back(s.names.back());
    }
    line = joinedLine(header);
    return true;
}

// The name of the probability column: PROB, or PROB_ and the adjustment its values hold.
std::string probabilityColumn(int columns) {
    if (columns & kLongColumnBonferroni) return "PROB_BONFERRONI";
    if (columns & kLongColumnDunnSidak) return "PROB_DUNN_SIDAK";
    if (columns & kLongColumnHolm) return "PROB_HOLM";
    if (columns & kLongColumnFdr) return "PROB_FDR";
    return "PROB";
}

// The long header: the variable names are values of VAR1 and VAR2, not columns.
bool buildLongHeader(const char* names, int n, int columns, std::string& line) {
    SaveState& s = save();
    if (!readNames(names, n, s.names)) return false;
    std::unordered_set<std::string> taken;
    std::vector<std::string> header;
    for (int v : byVariables()) header.push_back(uniqueName(variableName(v), taken));
    s.byColumns = header.size();
    std::vector<std::string> fixed = {"VAR1", "VAR2", "VALUE", "N"};
    if (columns & kLongColumnProbability) fixed.push_back(probabilityColumn(columns));
    if (columns & kLongColumnLimits) fixed.insert(fixed.end(), {"LOWER", "UPPER"});
    if (columns & kLongColumnMoments)
        fixed.insert(fixed.end(), {"MEAN1", "STDDEV1", "MEAN2", "STDDEV2"});
    for (const std::string& name : fixed) header.push_back(uniqueName(name, taken));
    s.longValues = static_cast<int>(fixed.size()) - 2;
    line = joinedLine(header);
    return true;
}

void recordWriteFailure(const std::string& error) {
    SaveState& s = save();
    s.failed = true;
    s.lastError = IoError{kErrSaveWrite, error, {}, true};
    report(kErrSaveWrite, error);
}

// The variable label the open file gave a variable of that name ("" without one).
std::string fileLabelOf(const std::string& name) {
    const StatFileInfo* info = openStatFileInfo();
    const int v = findVariable(name);
    if (!info || v < 1 || static_cast<std::size_t>(v) > info->variables.size()) return {};
    return info->variables[static_cast<std::size_t>(v - 1)].label;
}

// The columns of a case file written through ReadStat: the by-variables, then the variables,
// each with its label.
std::vector<StatDataWriter::Column> statFileColumns() {
    const SaveState& s = save();
    std::vector<StatDataWriter::Column> columns;
    std::unordered_set<std::string> taken;
    for (int v : byVariables())
        columns.push_back({uniqueName(variableName(v), taken), fileLabelOf(variableName(v)),
                           isStringVariable(v)});
    if (const int id = idVariableOfFile(); s.idColumn && id > 0)
        columns.push_back(
            {uniqueName(variableName(id), taken), fileLabelOf(variableName(id)), s.idText});
    for (const std::string& name : s.names) columns.push_back({name, fileLabelOf(name), false});
    return columns;
}

// longColumns < 0: the matrix header of matrixType; else the long header with those columns.
void writeHeader(int unit, int n, int matrixType, int groups, const char* names, int longColumns,
                 int& status) {
    SaveState& s = save();
    status = 1;
    if (!s.pending || unit != kSaveUnit) {
        report(kErrSaveNotPending, "");
        return;
    }
    const bool longFile = longColumns >= 0;
    const bool badType = !longFile &&
                         (matrixType < kMatrixTypeCases || matrixType > kMatrixTypeSimilarity);
    if (n < 1 || n > kMaxVariables || badType || !names) {
        report(kErrSaveHeader, "", n);
        return;
    }
    closeOpenFile();
    // The data file may have been opened at the target since the SAVE was requested, and the
    // target itself may have changed.
    const SaveTarget target = checkTarget(s.path);
    if (target.refusal != 0) {
        s.lastError = IoError{target.refusal, s.path, {}, true};
        report(target.refusal, s.path);
        return;
    }
    std::string line;
    const bool built = longFile ? buildLongHeader(names, n, longColumns, line)
                                : buildHeader(names, n, matrixType, line);
    if (!built) return;
    std::string error;
    // A file still held from an earlier command was never released by its caller: it is not
    // this command's to commit.
    releaseHeldSave(false);
    if (!s.file.open(target.file, error)) {
        s.lastError = IoError{kErrSaveCreate, error, {}, true};
        report(kErrSaveCreate, error);
        return;
    }
    s.n = n;
    s.matrixType = longFile ? 0 : matrixType;
    s.longFile = longFile;
    s.groupsExpected = groups;
    s.lastError = IoError{};
    if (!longFile && matrixType == kMatrixTypeCases) {
        if (const StatSaveFormat format = statSaveFormatOf(s.path);
            format != StatSaveFormat::None) {
            s.statFile = std::make_unique<StatDataWriter>(format, statFileColumns(),
                                                          s.byColumns + (s.idColumn ? 1 : 0));
            status = 0;
            return;
        }
    }
    if (!s.file.append(line, error)) {
        recordWriteFailure(error);
        return;
    }
    status = 0;
}

// The checks every row write makes first; false (reported) when no row can be written.
bool rowWritable(int unit, bool longRow) {
    SaveState& s = save();
    if (!s.pending || unit != kSaveUnit || !s.file.isOpen()) {
        report(kErrSaveNotOpen, "");
        return false;
    }
    if (s.longFile != longRow) {
        report(kErrSaveRowForm, "");
        return false;
    }
    return true;
}

void appendRow(std::string& line, int& status) {
    std::string error;
    if (!save().file.append(line, error)) {
        recordWriteFailure(error);
        return;
    }
    ++save().rowsWritten;
    status = 0;
}

void writeTypedRow(const char* rowType, int variable, const double* row, int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (!rowWritable(unit, false)) return;
    if (s.failed || !row) return;  // the failure was reported when it happened
    if (s.matrixType == kMatrixTypeCases || variable < 0 || variable > s.n) {
        report(kErrSaveNotOpen, "");
        return;
    }
    std::string line;
    appendGroupValues(line, s.byColumns);
    line.append(rowType ? std::string_view(rowType)
                        : std::string_view(kRowTypeWords[s.matrixType]));
    line.push_back(',');
    if (variable > 0) line.append(s.names[static_cast<std::size_t>(variable - 1)]);
    for (int j = 0; j < s.n; ++j) {
        line.push_back(',');
        appendNumber(line, row[j]);
    }
    line.push_back('\n');
    appendRow(line, status);
}

void writeLongRow(int variable1, int variable2, const double* values, int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (!rowWritable(unit, true)) return;
    if (s.failed || !values) return;
    if (variable1 < 1 || variable1 > s.n || variable2 < 1 || variable2 > s.n) {
        report(kErrSaveNotOpen, "");
        return;
    }
    std::string line;
    appendGroupValues(line, s.byColumns);
    appendText(line, s.names[static_cast<std::size_t>(variable1 - 1)]);
    line.push_back(',');
    appendText(line, s.names[static_cast<std::size_t>(variable2 - 1)]);
    for (int k = 0; k < s.longValues; ++k) {
        line.push_back(',');
        appendNumber(line, values[k]);
    }
    line.push_back('\n');
    appendRow(line, status);
}

// `caseNumber`: the case whose ID a case file's ID column gets (0: none, the field stays empty).
void writeRow(const double* row, int caseNumber, int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (!rowWritable(unit, false)) return;
    if (s.failed || !row) return;  // the failure was reported when it happened
    const int group = currentByGroup();
    if (group != s.lastGroup) {
        s.lastGroup = group;
        s.rowsInGroup = 0;
    }
    if (s.statFile) {
        std::vector<GroupValue> leading = currentGroupValues();
        if (s.idColumn) {
            leading.resize(s.byColumns);
            leading.push_back(idValue(caseNumber));
        }
        s.statFile->addCase(leading, row);
        ++s.rowsWritten;
        ++s.rowsInGroup;
        status = 0;
        return;
    }
    std::string line;
    appendGroupValues(line, s.byColumns);
    if (s.idColumn) {
        const GroupValue value = idValue(caseNumber);
        if (value.numeric && !value.missing)
            appendNumber(line, value.number);
        else if (!value.missing)
            appendText(line, value.text);
        line.push_back(',');
    }
    if (s.matrixType != kMatrixTypeCases) {
        if (s.rowsInGroup >= s.n) {
            report(kErrSaveTooManyRows, "", s.n);
            return;
        }
        line.append(kRowTypeWords[s.matrixType]);
        line.push_back(',');
        line.append(s.names[static_cast<std::size_t>(s.rowsInGroup)]);
        line.push_back(',');
    }
    for (int j = 0; j < s.n; ++j) {
        if (j > 0) line.push_back(',');
        appendNumber(line, row[j]);
    }
    line.push_back('\n');
    appendRow(line, status);
    if (status == 0) ++s.rowsInGroup;
}

void closeFile(int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (unit != kSaveUnit || !s.file.isOpen()) {
        if (s.lastError.number == 0) s.lastError = IoError{kErrSaveNotOpen, ""};
        return;
    }
    if (s.failed) {
        closeOpenFile();
        return;
    }
    if (s.rowsWritten == 0) {
        // A file with only its header would take the place of an earlier one for nothing.
        s.lastError = IoError{kWarnSaveNothingWritten, s.path};
        closeOpenFile();
        status = kSaveStatusNothingWritten;
        return;
    }
    if (s.holdCommit) {
        s.held = true;
        s.lastSaved = s.file.target();
        closeOpenFile();
        status = 0;
        return;
    }
    std::string error;
    if (s.statFile && !s.statFile->writeTo(s.file, error)) {
        s.lastError = IoError{kErrStatFileWrite, s.path, error};
        closeOpenFile();
        return;
    }
    if (!s.file.commit(error)) {
        s.lastError = IoError{kErrSaveWrite, error};
        closeOpenFile();
        return;
    }
    s.lastSaved = s.file.target();
    closeOpenFile();
    status = 0;
}

}  // namespace

bool requestSave(const std::string& path, bool dataMode, int form) {
    try {
        if (path.empty() || path.find_first_not_of(" \t") == std::string::npos) {
            report(kErrSaveNoName, "");
            return false;
        }
        const SaveTarget target = checkTarget(path);
        if (target.refusal != 0) {
            report(target.refusal, path);
            return false;
        }
        const std::string folder = folderOf(std::filesystem::path(target.file)).string();
        if (!isWritableFolder(folder)) {
            report(kErrSaveFolderNotWritable, path);
            return false;
        }
        removeStaleTemporaries(target.file);
        cancelSave();
        SaveState& s = save();
        s.pending = true;
        s.path = path;
        s.dataMode = dataMode;
        s.form = form;
        s.lastError = IoError{};
        return true;
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        return false;
    }
}

void cancelSave() {
    SaveState& s = save();
    closeOpenFile();
    s.pending = false;
    s.dataMode = false;
    s.form = kSaveFormLower;
    s.path.clear();
}

bool savePending() { return save().pending; }

void holdSaveCommit(bool hold) { save().holdCommit = hold; }

bool heldSaveWaiting() { return save().held; }

bool releaseHeldSave(bool commit) {
    SaveState& s = save();
    if (!s.held) return true;
    s.held = false;
    if (!commit) {
        s.file.discard();
        return true;
    }
    std::string error;
    if (s.file.commit(error)) return true;
    report(kErrSaveWrite, error);
    return false;
}

bool graphTargetAllowed(const std::string& path) {
    const SaveState& s = save();
    if (!s.pending || path.empty() || path.back() == '/') return true;
    if (!sameFile(followLinks(path), followLinks(s.path))) return true;
    report(kErrGraphIsSaveFile, path);
    return false;
}

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

int INQKZ_EX(void) { return save().pending ? kSaveUnit : kNoSaveUnit; }

int INQSAV_EX(void) { return save().pending && save().dataMode ? kSaveModeCases : 0; }

// The number of by-groups in force: how many matrices the file will hold at most. The CSV
// layout needs no count, so SAVEHEADER_EX keeps it without writing it.
int INQNRT_EX(const int* /*saveUnit*/) { return byGroupCount(); }

void SAVEHEADER_EX(const int* saveUnit, const int* n, const int* matrixType, const int* nrt,
                   const char* names, int* status) {
    int result = 1;
    try {
        writeHeader(saveUnit ? *saveUnit : 0, n ? *n : 0, matrixType ? *matrixType : 0,
                    nrt ? *nrt : 0, names, -1, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        result = 1;
    }
    if (status) *status = result;
}

void WORV_EX(const char* /*names*/, const double* row, const int* saveUnit, int* status) {
    WORVCASE_EX(nullptr, row, saveUnit, status);
}

void WORVCASE_EX(const int* caseNumber, const double* row, const int* saveUnit, int* status) {
    int result = 1;
    try {
        writeRow(row, caseNumber ? *caseNumber : 0, saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        save().failed = true;
        result = 1;
    }
    if (status) *status = result;
}

int INQSAVEFORM_EX(void) { return save().pending ? save().form : kSaveFormLower; }

void WORVTYPED_EX(const char* rowType, const int* variable, const double* row, const int* saveUnit,
                  int* status) {
    int result = 1;
    try {
        writeTypedRow(rowType, variable ? *variable : 0, row, saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        save().failed = true;
        result = 1;
    }
    if (status) *status = result;
}

void SAVELONGHEADER_EX(const int* saveUnit, const int* n, const int* columns, const char* names,
                       int* status) {
    int result = 1;
    try {
        writeHeader(saveUnit ? *saveUnit : 0, n ? *n : 0, 0, byGroupCount(), names,
                    columns ? std::max(*columns, 0) : 0, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        result = 1;
    }
    if (status) *status = result;
}

void WORVLONG_EX(const int* variable1, const int* variable2, const double* values,
                 const int* saveUnit, int* status) {
    int result = 1;
    try {
        writeLongRow(variable1 ? *variable1 : 0, variable2 ? *variable2 : 0, values,
                     saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        save().failed = true;
        result = 1;
    }
    if (status) *status = result;
}

void SCLOSE_EX(const int* saveUnit, int* status) {
    int result = 1;
    try {
        closeFile(saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        closeOpenFile();
        result = 1;
    }
    if (status) *status = result;
}

void INQSAVED_EX(char* text, const int* capacity) {
    if (!text || !capacity || *capacity <= 0) return;
    const std::string& path = save().lastSaved;
    const std::size_t room = static_cast<std::size_t>(*capacity) - 1;
    const std::size_t length = std::min(path.size(), room);
    std::memcpy(text, path.data(), length);
    text[length] = '\0';
}

void IOERR_EX(void) {
    IoError& error = save().lastError;
    if (error.number == 0 || error.reported) return;
    error.reported = true;
    if (error.secondText.empty()) return report(error.number, error.text);
    MessageInserts inserts;
    inserts.text = error.text;
    inserts.secondText = error.secondText;
    printError(kCommonCatalog, error.number, inserts);
}

void SETKZ_EX(const int* saveUnit) {
    if (saveUnit && *saveUnit <= 0) cancelSave();
}

void SETSAV_EX(const int* mode) {
    if (!mode) return;
    if (*mode == 0)
        cancelSave();
    else if (*mode == kSaveModeCases && save().pending)
        save().dataMode = true;
}

}  // extern "C"
