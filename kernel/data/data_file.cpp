// The open data file: its columns, special variables, by-groups, the case cursor of the current
// by-group, and the C entry points that serve them to the module.
//
// By-groups are prepared once, when the file, the BY variables or the sample change: the
// selected cases are sorted by their by-values into one list and cut into groups, so that
// delivering a case is one index lookup. Without BY variables and without a sample there is
// one group, the whole file in file order, and no list at all.
#include "kernel/data/data_file.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "kernel/command/suggestions.h"
#include "kernel/data/case_store.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/data_sample.h"
#include "kernel/data/readstat_reader.h"
#include "kernel/data/variable_names.h"
#include "kernel/core/constants.h"
#include "kernel/core/utf8.h"
#include "kernel/core/error_state.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// The only DataFileId: one data file is open at a time.
constexpr int kOpenFileId = 1;
constexpr std::uint32_t kSnapshotMagic = 0x4F525653;  // "ORVS"

struct DataFile {
    std::string path;  // empty for a table built in memory
    std::string canonicalPath;
    std::string label;  // a table built in memory: its name in messages
    CsvTable table;
    // An SPSS, Stata or SAS file: its labels, missing-value codes, dates and weight.
    std::shared_ptr<const StatFileInfo> statInfo;
};

// The cases of every by-group, group after group; group g is order[starts[g], starts[g+1]).
struct GroupLayout {
    bool wholeFile = true;  // one group, every case in file order, no list
    std::size_t wholeFileCases = 0;
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> starts;
};

// What delivering a case needs of the file, worked out once for the file and its ID variable
// rather than for every case: where each numeric column's values are, and whether the case
// text is all blanks (no string column and no numeric ID, whose value would be written).
struct DeliveryPlan {
    const void* file = nullptr;  // the file and ID variable the plan was made for
    std::uint32_t fileSerial = 0;
    int idVariable = -1;
    std::vector<const double*> numbers;  // per column; null for a string column
    bool textAllBlank = false;
};

// The open data file and everything set on it: special variables, by-groups, the sample and
// the read position.
struct DataContext {
    std::unique_ptr<DataFile> file;
    std::uint32_t fileSerial = 0;    // changes with every USE and close
    std::uint32_t layoutSerial = 0;  // changes with every preparation of the groups
    std::vector<int> byVariables;
    int frequencyVariable = 0;
    int weightVariable = 0;
    int idVariable = 0;
    bool sampleActive = false;
    std::vector<std::uint32_t> sampleCases;
    GroupLayout groups;
    int group = 0;             // current group, from 0
    std::size_t cursor = 0;    // next case of the current group
    bool endOfData = false;    // a read found the current group exhausted
    long long currentCase = -1;  // file position of the case last delivered, -1 for none
    long preparations = 0;
    DeliveryPlan delivery;
};

// At namespace scope, not a function's static: the case reader asks for it several times a
// case, and a function-local static costs a guard check and a call each time.
DataContext gDataContext;

inline DataContext& dataContext() { return gDataContext; }

bool fileIdValid(const int* fileId) {
    return fileId && *fileId == kOpenFileId && dataContext().file != nullptr;
}

const CsvColumn* column(int variable) {
    const DataContext& s = dataContext();
    if (!s.file || variable < 1 ||
        variable > static_cast<int>(s.file->table.columns.size()))
        return nullptr;
    return &s.file->table.columns[static_cast<std::size_t>(variable - 1)];
}

int groupCount() {
    const DataContext& s = dataContext();
    if (!s.file) return 0;
    if (s.groups.wholeFile) return 1;
    return s.groups.starts.empty() ? 0 : static_cast<int>(s.groups.starts.size() - 1);
}

std::size_t groupSize(int g) {
    const DataContext& s = dataContext();
    if (g < 0 || g >= groupCount()) return 0;
    if (s.groups.wholeFile) return s.groups.wholeFileCases;
    return s.groups.starts[static_cast<std::size_t>(g) + 1] -
           s.groups.starts[static_cast<std::size_t>(g)];
}

std::size_t caseAt(int g, std::size_t k) {
    const DataContext& s = dataContext();
    if (s.groups.wholeFile) return k;
    return s.groups.order[s.groups.starts[static_cast<std::size_t>(g)] + k];
}

// Dense ranks of the by-values of `cases`, by position in that list: rank 0 is the smallest
// value, equal values share a rank (-0 and 0 among them), numbers are ordered numerically and
// texts bytewise, and a missing value ranks after every present one. Returns the number of
// ranks.
std::uint32_t rankByValues(const CsvColumn& c, const std::vector<std::uint32_t>& cases,
                           std::vector<std::uint32_t>& rank) {
    const std::size_t m = cases.size();
    rank.assign(m, 0);
    if (m == 0) return 0;
    std::uint32_t r = 0;
    if (!c.isString) {
        // Data values are finite, so +infinity can stand for a missing value and sorts last.
        std::vector<std::pair<double, std::uint32_t>> keyed(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double x = c.values()[cases[k]];
            keyed[k] = {x == kMissingCode ? std::numeric_limits<double>::infinity() : x,
                        static_cast<std::uint32_t>(k)};
        }
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < m; ++k) {
            if (k > 0 && keyed[k].first != keyed[k - 1].first) ++r;
            rank[keyed[k].second] = r;
        }
        return r + 1;
    }
    auto value = [&](std::uint32_t position) { return c.stringValue(cases[position]); };
    std::vector<std::uint32_t> positions(m);
    for (std::size_t k = 0; k < m; ++k) positions[k] = static_cast<std::uint32_t>(k);
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view x = value(a), y = value(b);
        if (x.empty() != y.empty()) return y.empty();  // missing (empty) last
        return x < y;
    });
    for (std::size_t k = 0; k < m; ++k) {
        if (k > 0 && value(positions[k]) != value(positions[k - 1])) ++r;
        rank[positions[k]] = r;
    }
    return r + 1;
}

// Sorts the selected cases into their groups: the ranks of each BY variable, then one stable
// counting sort per variable from the last to the first (least significant digit first), which
// leaves the cases of a group in file order.
void sortIntoGroups(const std::vector<int>& byVariables, GroupLayout& layout) {
    const std::size_t m = layout.order.size();
    std::vector<std::vector<std::uint32_t>> ranks(byVariables.size());
    std::vector<std::uint32_t> rankCount(byVariables.size());
    for (std::size_t b = 0; b < byVariables.size(); ++b)
        rankCount[b] = rankByValues(*column(byVariables[b]), layout.order, ranks[b]);
    std::vector<std::uint32_t> positions(m), sorted(m);
    for (std::size_t k = 0; k < m; ++k) positions[k] = static_cast<std::uint32_t>(k);
    for (std::size_t b = byVariables.size(); b-- > 0;) {
        const std::vector<std::uint32_t>& rank = ranks[b];
        std::vector<std::size_t> next(rankCount[b] + 1, 0);
        for (std::uint32_t p : positions) ++next[rank[p] + 1];
        for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
        for (std::uint32_t p : positions) sorted[next[rank[p]]++] = p;
        positions.swap(sorted);
    }
    auto sameGroup = [&](std::uint32_t a, std::uint32_t b) {
        for (const auto& rank : ranks)
            if (rank[a] != rank[b]) return false;
        return true;
    };
    layout.starts.clear();
    layout.starts.push_back(0);
    for (std::size_t k = 1; k < m; ++k)
        if (!sameGroup(positions[k - 1], positions[k])) layout.starts.push_back(k);
    if (m > 0) layout.starts.push_back(m);
    for (std::size_t k = 0; k < m; ++k) sorted[k] = layout.order[positions[k]];
    layout.order.swap(sorted);
}

void rewindGroup() {
    DataContext& s = dataContext();
    s.cursor = 0;
    s.endOfData = false;
    s.currentCase = -1;
}

// Builds the case lists of the by-groups from the selected cases and makes the first current.
void buildGroups() {
    DataContext& s = dataContext();
    ++s.layoutSerial;
    ++s.preparations;
    s.group = 0;
    rewindGroup();
    GroupLayout layout;
    if (!s.file) {
        layout.wholeFile = false;
        s.groups = std::move(layout);
        return;
    }
    const std::size_t cases = s.file->table.cases;
    if (s.byVariables.empty() && !s.sampleActive) {
        layout.wholeFileCases = cases;
        s.groups = std::move(layout);
        return;
    }
    layout.wholeFile = false;
    if (s.sampleActive) {
        layout.order = s.sampleCases;
    } else {
        layout.order.resize(cases);
        for (std::size_t i = 0; i < cases; ++i) layout.order[i] = static_cast<std::uint32_t>(i);
    }
    if (s.byVariables.empty()) {
        layout.starts = {0, layout.order.size()};
        s.groups = std::move(layout);
        return;
    }
    sortIntoGroups(s.byVariables, layout);
    s.groups = std::move(layout);
}

void printMemoryError() {
    try {
        printError(kCommonCatalog, kErrDataOutOfMemory);
    } catch (...) {
        setPendingError(kErrDataOutOfMemory);
    }
}

// buildGroups, or, when memory runs out, BY and the sample are dropped: the whole file is one
// group again, which needs no memory. The error is reported; returns false.
bool prepareGroups() {
    try {
        buildGroups();
        return true;
    } catch (const std::bad_alloc&) {
        DataContext& s = dataContext();
        s.byVariables.clear();
        s.sampleActive = false;
        std::vector<std::uint32_t>().swap(s.sampleCases);
        s.groups = GroupLayout{};
        s.groups.wholeFile = s.file != nullptr;
        s.groups.wholeFileCases = s.file ? s.file->table.cases : 0;
        s.group = 0;
        rewindGroup();
        printMemoryError();
        return false;
    }
}

void clearSpecialVariables() {
    DataContext& s = dataContext();
    s.byVariables.clear();
    s.frequencyVariable = 0;
    s.weightVariable = 0;
    s.idVariable = 0;
    s.sampleActive = false;
    s.sampleCases.clear();
}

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
    const int v = findVariable(name);
    if (v == 0) {
        printNoSuchVariable(kCommonErrNoSuchVariable, foldName(trimmedName(name)));
        return -1;
    }
    if (stringError != 0 && isStringVariable(v)) {
        printError(kCommonCatalog, stringError, {std::nullopt, variableName(v), {}});
        return -1;
    }
    return v;
}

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

// The frequency of a case truncated to an integer (missing: 0).
long long caseFrequency(std::size_t caseIndex) {
    const DataContext& s = dataContext();
    if (s.frequencyVariable == 0) return 1;
    const double f = column(s.frequencyVariable)->values()[caseIndex];
    if (f == kMissingCode) return 0;
    if (f >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (f <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<long long>(f);
}

double caseWeight(std::size_t caseIndex) {
    const DataContext& s = dataContext();
    if (s.weightVariable == 0) return 1.0;
    const double w = column(s.weightVariable)->values()[caseIndex];
    return w == kMissingCode ? 0.0 : w;
}

// A number in a text slot of the name width: the shortest exact form when it fits, else
// fewer significant digits; blanks for a missing value.
void formatNumberSlot(double value, char* slot) {
    std::memset(slot, ' ', kNameWidth);
    if (value == kMissingCode) return;
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (int precision = kNameWidth; result.ptr - buffer > kNameWidth && precision > 0;
         --precision)
        result = std::to_chars(buffer, buffer + sizeof buffer, value,
                               std::chars_format::general, precision);
    const auto length = std::min<std::ptrdiff_t>(result.ptr - buffer, kNameWidth);
    std::memcpy(slot, buffer, static_cast<std::size_t>(length));
}

// The cases of a by-group lie scattered over the columns; fetching a case a few reads ahead
// hides most of the memory latency of the next ones.
constexpr std::size_t kPrefetchAhead = 4;

// Read in order, each column is a stream of its own; a fetch a few cache lines ahead of every
// stream (once per line: 8 values) keeps the reads of the next cases off the memory's latency.
constexpr std::size_t kCasesPerLine = 8;
constexpr std::size_t kStreamPrefetchCases = 128;

void prefetchCase(std::size_t caseIndex) {
    for (const CsvColumn& c : dataContext().file->table.columns) {
        if (!c.isString)
            __builtin_prefetch(c.values() + caseIndex);
        else
            __builtin_prefetch(c.stringPlace(caseIndex));
    }
}

// A string value in its slot of the case text: as many whole UTF-8 characters as fit the
// name width (a character is never cut in two; a byte that starts none counts alone), a tab as
// a blank so that a label keeps its place in a table, the rest blanks.
void fillTextSlot(std::string_view text, char* slot) {
    std::size_t length = 0;
    while (length < text.size()) {
        const std::size_t sequence = std::max<std::size_t>(utf8SequenceLength(text, length), 1);
        if (length + sequence > kNameWidth) break;
        length += sequence;
    }
    for (std::size_t k = 0; k < length; ++k) slot[k] = text[k] == '\t' ? ' ' : text[k];
    std::memset(slot + length, ' ', kNameWidth - length);
}

const DeliveryPlan& deliveryPlan() {
    DataContext& s = dataContext();
    DeliveryPlan& plan = s.delivery;
    if (plan.file == s.file.get() && plan.fileSerial == s.fileSerial &&
        plan.idVariable == s.idVariable)
        return plan;
    const auto& columns = s.file->table.columns;
    plan.numbers.assign(columns.size(), nullptr);
    plan.textAllBlank = true;
    for (std::size_t v = 0; v < columns.size(); ++v) {
        if (columns[v].isString) {
            plan.textAllBlank = false;
            continue;
        }
        plan.numbers[v] = columns[v].values();
        if (static_cast<int>(v) + 1 == s.idVariable) plan.textAllBlank = false;
    }
    plan.file = s.file.get();
    plan.fileSerial = s.fileSerial;
    plan.idVariable = s.idVariable;
    return plan;
}

// `inOrder`: the cases are read one after the other (the whole file), so fetching ahead pays.
void deliverCase(std::size_t caseIndex, bool inOrder, char* caseText, double* row) {
    const DataContext& s = dataContext();
    const auto& columns = s.file->table.columns;
    const DeliveryPlan& plan = deliveryPlan();
    if (plan.textAllBlank) {
        // Every value is a number and every text slot a blank one: the common case, kept to
        // one load a value and one fill of the text.
        const std::size_t count = plan.numbers.size();
        const double* const* numbers = plan.numbers.data();
        if (inOrder && caseIndex % kCasesPerLine == 0)
            for (std::size_t v = 0; v < count; ++v)
                __builtin_prefetch(numbers[v] + caseIndex + kStreamPrefetchCases);
        if (row)
            for (std::size_t v = 0; v < count; ++v) row[v] = numbers[v][caseIndex];
        // Slot by slot: a fill of a fixed width is a few stores, not a library call.
        if (caseText)
            for (std::size_t v = 0; v < count; ++v)
                std::memset(caseText + v * kNameWidth, ' ', kNameWidth);
        return;
    }
    for (std::size_t v = 0; v < columns.size(); ++v) {
        const CsvColumn& c = columns[v];
        char* slot = caseText ? caseText + v * kNameWidth : nullptr;
        if (!c.isString) {
            if (row) row[v] = c.values()[caseIndex];
            if (slot) {
                if (static_cast<int>(v) + 1 == s.idVariable)
                    formatNumberSlot(c.values()[caseIndex], slot);
                else
                    std::memset(slot, ' ', kNameWidth);
            }
        } else {
            if (row) row[v] = kMissingCode;
            if (slot) fillTextSlot(c.stringValue(caseIndex), slot);
        }
    }
}

// The 36-byte file state: where the case cursor stood, and which file and which preparation of
// the groups it belongs to, so that a snapshot of another file (or garbage) is never applied.
struct FileStateRecord {
    std::uint32_t magic;
    std::uint32_t fileSerial;
    std::uint32_t layoutSerial;
    std::int32_t group;
    std::int32_t cursor;
    std::int32_t endOfData;
    std::int32_t currentCase;
    std::int32_t groupCount;
    std::uint32_t check;
};
static_assert(sizeof(FileStateRecord) == kFileStateSnapshotBytes);

std::uint32_t recordCheck(const FileStateRecord& r) {
    // FNV-1a over every field before the check.
    std::uint32_t hash = 2166136261u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (std::size_t i = 0; i < offsetof(FileStateRecord, check); ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

// R's write.table and NumPy's savetxt separate fields by blanks unless told otherwise; such a
// file reads as one text column, which would otherwise pass without a word.
void noteBlankSeparatedHeader(const CsvTable& table) {
    if (!table.readFromText || table.columns.size() != 1) return;
    const CsvColumn& only = table.columns.front();
    if (only.header.find_first_of(" \t") == std::string::npos) return;
    MessageInserts inserts;
    inserts.text = only.name;
    inserts.secondText = shownText(only.header);
    printMessage(kCommonCatalog, kMsgBlankSeparated, inserts);
}

// The notes of USE: the encoding the text was taken for, renamed variables in one line, the row names, then one note per column
// read as text although it is at least half numbers, and a blank-separated file.
void printReadingNotes(const CsvTable& table) {
    if (!table.readAsEncoding.empty()) printMessage(kCommonCatalog, kMsgReadAsWindows1252);
    std::string renamed;
    for (const CsvColumn& c : table.columns) {
        if (c.rowNames || !headerRenamed(c.header, c.name)) continue;
        if (!renamed.empty()) renamed += ", ";
        renamed += shownText(c.header) + " \u2192 " + c.name;
    }
    if (!renamed.empty()) printMessage(kCommonCatalog, kMsgVariablesRenamed, {std::nullopt, renamed, {}});
    for (const CsvColumn& c : table.columns) {
        if (c.rowNames) printMessage(kCommonCatalog, kMsgRowNames, {std::nullopt, c.name, {}});
    }
    for (const CsvColumn& c : table.columns) {
        if (!c.isString || c.rowNames || c.reason.line == 0) continue;
        if (c.reason.numberCells < c.reason.textCells) continue;
        MessageInserts inserts;
        inserts.text = c.name;
        inserts.integer = static_cast<int>(std::min<std::size_t>(c.reason.line, INT_MAX));
        inserts.secondText = c.reason.cell;
        printMessage(kCommonCatalog, kMsgReadAsText, inserts);
    }
    if (table.shortRows > 0) {
        MessageInserts inserts;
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

int rowNameVariable(const CsvTable& table) {
    for (std::size_t v = 0; v < table.columns.size(); ++v)
        if (table.columns[v].rowNames) return static_cast<int>(v) + 1;
    return 0;
}

// Makes `fresh` the current file, with no special variables and its groups prepared.
void installDataFile(std::unique_ptr<DataFile> fresh) {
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
    if (options.delimiter != 0 || options.decimalMark != 0 || !options.missingCodes.empty() ||
        !options.encoding.empty()) {
        error = CsvError{kErrStatFileOptions, path, std::nullopt};
        return false;
    }
    auto info = std::make_shared<StatFileInfo>();
    if (!readStatFile(path, format, options, file.table, *info, error)) return false;
    file.statInfo = std::move(info);
    return true;
}

}  // namespace

// ----- the C++ interface -----

bool useDataFile(const std::string& path, const CsvOptions& options) {
    try {
        auto fresh = std::make_unique<DataFile>();
        CsvError error;
        CsvOptions stored = options;
        stored.caseStore = true;
        if (!readDataFile(path, stored, *fresh, error)) {
            printError(kCommonCatalog, error.number, {error.integer, error.where, {}, error.secondText});
            return false;
        }
        fresh->path = path;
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

void printDataFileNotes() {
    const DataFile* file = dataContext().file.get();
    if (!file) return;
    printReadingNotes(file->table);
    if (file->statInfo) printStatFileNotes(file->table, *file->statInfo);
}

const StatFileInfo* openStatFileInfo() {
    const DataFile* file = dataContext().file.get();
    return file ? file->statInfo.get() : nullptr;
}

std::vector<std::uint32_t> currentGroupCases() {
    const DataContext& s = dataContext();
    std::vector<std::uint32_t> cases;
    const std::size_t size = groupSize(s.group);
    cases.reserve(size);
    for (std::size_t k = 0; k < size; ++k) cases.push_back(static_cast<std::uint32_t>(caseAt(s.group, k)));
    return cases;
}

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

std::string dataTableLabel() { return dataContext().file ? dataContext().file->label : std::string(); }

struct DataFileState {
    DataContext context;
};

void DataFileStateDeleter::operator()(DataFileState* state) const { delete state; }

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
    s.groups.wholeFile = false;
    return state;
}

void attachDataFile(DetachedDataFile state) {
    DataContext& s = dataContext();
    const std::uint32_t fileSerial = s.fileSerial, layoutSerial = s.layoutSerial;
    const long preparations = s.preparations;
    if (state)
        std::swap(state->context, s);
    else
        s = DataContext{};
    s.fileSerial = std::max(fileSerial, s.fileSerial) + 1;
    s.layoutSerial = std::max(layoutSerial, s.layoutSerial) + 1;
    s.preparations = preparations;
    if (!s.file) s.groups.wholeFile = false;
}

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

bool isStringVariable(int variable) {
    const CsvColumn* c = column(variable);
    return c && c->isString;
}

std::string variableHeader(int variable) {
    const CsvColumn* c = column(variable);
    return c ? c->header : std::string();
}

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
        if (!c.header.empty()) candidates.push_back({c.header, c.name});
    }
    return closestWords(trimmedName(typed), candidates);
}

void printNoSuchVariable(int number, std::string_view typed) {
    printError(kCommonCatalog, number, {std::nullopt, std::string(typed), {}});
    printDidYouMean(variablesNear(typed));
}

bool setByVariables(const std::vector<std::string>& names) {
    try {
        std::vector<int> chosen;
        for (const std::string& name : names) {
            if (trimmedName(name).empty()) continue;
            const int v = resolveSpecialVariable(name, 0);
            if (v < 0) return false;
            if (std::find(chosen.begin(), chosen.end(), v) == chosen.end()) chosen.push_back(v);
        }
        dataContext().byVariables = std::move(chosen);
        return prepareGroups();
    } catch (const std::bad_alloc&) {
        printMemoryError();
        return false;
    }
}

bool setFrequencyVariable(const std::string& name) {
    return setSpecialVariable(name, kErrStringFrequency, &DataContext::frequencyVariable);
}

bool setWeightVariable(const std::string& name) {
    return setSpecialVariable(name, kErrStringWeight, &DataContext::weightVariable);
}

bool setIdVariable(const std::string& name) {
    return setSpecialVariable(name, 0, &DataContext::idVariable);
}

int byGroupCount() { return groupCount(); }

int currentByGroup() { return groupCount() > 0 ? dataContext().group + 1 : 0; }

std::vector<int> byVariables() { return dataContext().byVariables; }

std::vector<GroupValue> currentGroupValues() {
    const DataContext& s = dataContext();
    std::vector<GroupValue> values;
    if (s.byVariables.empty() || groupSize(s.group) == 0) return values;
    const std::size_t first = caseAt(s.group, 0);
    for (int v : s.byVariables) {
        const CsvColumn* c = column(v);
        GroupValue value;
        value.name = c->name;
        value.numeric = !c->isString;
        if (value.numeric) {
            const double x = c->values()[first];
            value.missing = x == kMissingCode;
            value.number = value.missing ? 0.0 : x + 0.0;  // -0 and 0 are one group; show 0
        } else {
            value.text = std::string(c->stringValue(first));
            value.missing = value.text.empty();
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::vector<double> currentGroupColumn(int variable) {
    const CsvColumn* c = column(variable);
    std::vector<double> values;
    if (!c || c->isString) return values;
    const DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    values.reserve(size);
    for (std::size_t k = 0; k < size; ++k) values.push_back(c->values()[caseAt(s.group, k)]);
    return values;
}

std::vector<std::string_view> currentGroupTexts(int variable) {
    const CsvColumn* c = column(variable);
    std::vector<std::string_view> values;
    if (!c || !c->isString) return values;
    const DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    values.reserve(size);
    for (std::size_t k = 0; k < size; ++k) values.push_back(c->stringValue(caseAt(s.group, k)));
    return values;
}

std::string variableLabel(int variable) {
    const std::string header = renamedFrom(variable);
    if (header.empty()) return variableName(variable);
    return std::string(utf8Prefix(header, kMaxLabelBytes));
}

long groupPreparations() { return dataContext().preparations; }

// ----- hooks of the sample selection -----

std::size_t dataFileCaseCount() { return dataContext().file ? dataContext().file->table.cases : 0; }

bool applySampleSelection(std::vector<std::uint32_t> cases) {
    DataContext& s = dataContext();
    s.sampleCases = std::move(cases);
    s.sampleActive = true;
    return prepareGroups();
}

void clearSampleSelection() {
    DataContext& s = dataContext();
    if (!s.sampleActive) return;
    s.sampleActive = false;
    std::vector<std::uint32_t>().swap(s.sampleCases);
    prepareGroups();
}

bool sampleSelectionActive() { return dataContext().sampleActive; }

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

void INQSTATE_EX(const int* fileId, void* snapshot36) {
    if (!snapshot36) return;
    FileStateRecord record{};
    if (fileIdValid(fileId)) {
        const DataContext& s = dataContext();
        record.magic = kSnapshotMagic;
        record.fileSerial = s.fileSerial;
        record.layoutSerial = s.layoutSerial;
        record.group = s.group;
        record.cursor = static_cast<std::int32_t>(s.cursor);
        record.endOfData = s.endOfData ? 1 : 0;
        record.currentCase = static_cast<std::int32_t>(s.currentCase);
        record.groupCount = groupCount();
    }
    record.check = recordCheck(record);
    std::memcpy(snapshot36, &record, sizeof record);
}

void SETSTATE_EX(const int* fileId, const void* snapshot36) {
    if (!snapshot36 || !fileIdValid(fileId)) return;
    FileStateRecord record;
    std::memcpy(&record, snapshot36, sizeof record);
    DataContext& s = dataContext();
    if (record.magic != kSnapshotMagic || record.check != recordCheck(record) ||
        record.fileSerial != s.fileSerial)
        return;  // not a snapshot of this file: nothing to restore
    if (record.layoutSerial != s.layoutSerial) {
        // The groups were prepared again since (a SAMPLE, say): the old cursor means nothing
        // in the new lists, so the first group is made current from its start.
        s.group = 0;
        rewindGroup();
        return;
    }
    if (record.groupCount != groupCount() || record.group < 0 || record.group >= groupCount())
        return;
    const std::size_t size = groupSize(record.group);
    if (record.cursor < 0 || static_cast<std::size_t>(record.cursor) > size) return;
    s.group = record.group;
    s.cursor = static_cast<std::size_t>(record.cursor);
    s.endOfData = record.endOfData != 0;
    s.currentCase = record.cursor > 0 && !s.endOfData
                        ? static_cast<long long>(caseAt(s.group, s.cursor - 1))
                        : -1;
}

// No value labels are kept for a CSV file, so there is no label catalogue to release.
void FRECAT_EX(const int* /*fileId*/, const int* /*mode*/) {}

int GETLABC_EX(const int* host5, const int* /*host6*/, const int* /*host7*/,
               const int* /*host8*/, const int* fileVariables, const int* maxVariables,
               const int* /*fileId*/) {
    if (!host5 || *host5 != 1 || !fileVariables || !maxVariables) return 0;
    return *fileVariables <= *maxVariables ? 1 : 0;
}

int VARTYPE_EX(const int* variable, const int* fileId) {
    if (!variable || !fileIdValid(fileId)) return 0;
    const CsvColumn* c = column(*variable);
    if (!c) return 0;
    return c->isString ? kVariableString : kVariableNumeric;
}

int INQKS_EX(void) { return dataContext().file ? kOpenFileId : -1; }

int INQFNV_EX(const int* fileId) { return fileIdValid(fileId) ? variableCount() : 0; }

int INQIFR_EX(const int* fileId) { return fileIdValid(fileId) ? dataContext().frequencyVariable : 0; }

int INQIWT_EX(const int* fileId) { return fileIdValid(fileId) ? dataContext().weightVariable : 0; }

int INQIID_EX(const int* fileId) { return fileIdValid(fileId) ? dataContext().idVariable : 0; }

int GETBY_EX(const int* fileId) {
    if (!fileIdValid(fileId)) {
        setPendingError(kCommonErrNoDataFile);
        return 0;
    }
    // The lists were built when the file, the BY variables or the sample last changed; the
    // data never change in memory, so making the first group current is all that is left.
    DataContext& s = dataContext();
    s.group = 0;
    rewindGroup();
    if (groupCount() == 0) {
        setPendingError(kErrNoCasesForGroups);
        return 0;
    }
    return 1;
}

void DISPBY_EX(const int* fileId) {
    if (!fileIdValid(fileId) || dataContext().byVariables.empty()) return;
    try {
        const std::vector<GroupValue> values = currentGroupValues();
        if (!values.empty()) printGroup(values);
    } catch (const std::bad_alloc&) {
        printMemoryError();
    }
}

int NEXTBY_EX(const int* fileId) {
    if (!fileIdValid(fileId)) return 0;
    DataContext& s = dataContext();
    if (s.group + 1 >= groupCount()) return 0;
    ++s.group;
    rewindGroup();
    return 1;
}

int N_FILE_CASES_EX(const int* fileId) {
    if (!fileIdValid(fileId)) return 0;
    return static_cast<int>(groupSize(dataContext().group));
}

int NCASES_EX(const int* fileId) {
    if (!fileIdValid(fileId)) return 0;
    const DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    long long total = 0;
    for (std::size_t k = 0; k < size; ++k) {
        const std::size_t i = caseAt(s.group, k);
        const long long f = caseFrequency(i);
        if (f > 0 && caseWeight(i) > 0.0) total += f;
        if (total > INT_MAX) {
            printError(kCommonCatalog, kErrCaseCountTooLarge, {INT_MAX, std::nullopt, {}});
            return INT_MAX;
        }
    }
    return static_cast<int>(total);
}

int INQEOF_EX(const int* fileId) {
    if (!fileIdValid(fileId)) return 1;
    return dataContext().endOfData ? 1 : 0;
}

int RORVC_EX(char* caseText, double* row, const int* fileId) {
    if (!fileIdValid(fileId)) return 0;
    DataContext& s = dataContext();
    if (s.cursor >= groupSize(s.group)) {
        s.endOfData = true;
        s.currentCase = -1;
        return 1;
    }
    const std::size_t i = caseAt(s.group, s.cursor++);
    s.currentCase = static_cast<long long>(i);
    if (!s.groups.wholeFile && s.cursor + kPrefetchAhead <= groupSize(s.group))
        prefetchCase(caseAt(s.group, s.cursor + kPrefetchAhead - 1));
    deliverCase(i, s.groups.wholeFile, caseText, row);
    // Read in order, the store's pages a window behind go out of memory.
    if (s.groups.wholeFile && s.file->table.store && i % kReleaseWindowCases == 0 &&
        i >= 2 * kReleaseWindowCases)
        s.file->table.store->releaseCases(i - 2 * kReleaseWindowCases, i - kReleaseWindowCases);
    return 1;
}

// With no case in hand (before the first read, or after the read that met the end of the
// data) the frequency is 1 and the weight 1.0, so that a reader which fetches them after the
// end-of-data read goes on to its end test rather than dropping a phantom case.
int INQIFRVAL_EX(const int* fileId) {
    if (!fileIdValid(fileId) || dataContext().currentCase < 0) return 1;
    return static_cast<int>(caseFrequency(static_cast<std::size_t>(dataContext().currentCase)));
}

double DNQIWTVAL_EX(const int* fileId) {
    if (!fileIdValid(fileId) || dataContext().currentCase < 0) return 1.0;
    return caseWeight(static_cast<std::size_t>(dataContext().currentCase));
}

void INQVARNAME_EX(const int* variable, char* slot, const int* width, const int* /*mode*/,
                   const int* fileId) {
    if (!slot || !width || *width <= 0) return;
    std::memset(slot, ' ', static_cast<std::size_t>(*width));
    if (!variable || !fileIdValid(fileId)) return;
    const CsvColumn* c = column(*variable);
    if (!c) return;
    std::memcpy(slot, c->name.data(), std::min<std::size_t>(c->name.size(),
                                                            static_cast<std::size_t>(*width)));
}

int CVARNAME(const int* variable, char* text, const int* width, const int* /*mode*/,
             const int* fileId) {
    if (!variable || !text || !width || *width <= 0 || !fileIdValid(fileId)) return 0;
    const CsvColumn* c = column(*variable);
    if (!c) return 0;
    const std::size_t length = std::min<std::size_t>(c->name.size(), static_cast<std::size_t>(*width));
    std::memcpy(text, c->name.data(), length);
    return static_cast<int>(length);
}

void NULLTERM_EX(char* text, const int* width) {
    if (!text || !width || *width < 0) return;
    int end = *width;
    while (end > 0 && text[end - 1] == ' ') --end;
    text[end] = '\0';
}

}  // extern "C"
