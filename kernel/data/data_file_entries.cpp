// The C entry points of the open data file: thin by-address routines that convert their
// arguments and call the file model and the by-groups, and the delivery of one case into the
// module's case text and row.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/utf8.h"
#include "kernel/data/case_store.h"
#include "kernel/data/data_context.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

using namespace open_data;

constexpr std::uint32_t kSnapshotMagic = 0x4F525653;  // "ORVS"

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
    for (int precision = kNameWidth; result.ptr - buffer > kNameWidth && precision > 0; --precision)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                               precision);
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

// Every value is a number and every text slot a blank one: the common case, kept to one load
// a value and one fill of the text. `inOrder`: the cases are read one after the other (the
// whole file), so fetching ahead pays.
void deliverNumbers(const DeliveryPlan& plan, std::size_t caseIndex, bool inOrder, char* caseText,
                    double* row) {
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
}

void deliverCase(std::size_t caseIndex, bool inOrder, char* caseText, double* row) {
    const DataContext& s = dataContext();
    const auto& columns = s.file->table.columns;
    const DeliveryPlan& plan = deliveryPlan();
    if (plan.textAllBlank) {
        deliverNumbers(plan, caseIndex, inOrder, caseText, row);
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

}  // namespace
}  // namespace orv::kernel

using namespace orv::kernel;
using namespace orv::kernel::open_data;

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

int GETLABC_EX(const int* host5, const int* /*host6*/, const int* /*host7*/, const int* /*host8*/,
               const int* fileVariables, const int* maxVariables, const int* /*fileId*/) {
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

int INQIFR_EX(const int* fileId) {
    return fileIdValid(fileId) ? dataContext().frequencyVariable : 0;
}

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

int RORVCOLS_EX(const int* fileId, const int* variables, const int* count, double* columns,
                const std::int64_t* stride, const int* maxCases, double* frequency,
                double* weight) {
    if (!fileIdValid(fileId) || !variables || !count || !columns || !stride || !maxCases) return 0;
    DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    if (s.cursor >= size) {
        s.endOfData = true;
        s.currentCase = -1;
        return 0;
    }
    const std::size_t first = s.cursor;
    const std::size_t n = std::min<std::size_t>(size - first,
                                                static_cast<std::size_t>(std::max(*maxCases, 0)));
    if (n == 0) return 0;
    const bool whole = s.groups.wholeFile;
    for (int c = 0; c < *count; ++c) {
        if (variables[c] == 0) continue;  // this column receives nothing
        double* to = columns + static_cast<std::int64_t>(c) * *stride;
        const CsvColumn* v = column(variables[c]);
        if (!v || v->isString) {
            std::fill(to, to + n, kMissingCode);
            continue;
        }
        const double* from = v->values();
        if (whole)
            std::copy(from + first, from + first + n, to);
        else
            for (std::size_t k = 0; k < n; ++k) to[k] = from[caseAt(s.group, first + k)];
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = caseAt(s.group, first + k);
        if (frequency) frequency[k] = static_cast<double>(caseFrequency(i));
        if (weight) weight[k] = caseWeight(i);
    }
    s.cursor = first + n;
    s.currentCase = static_cast<long long>(caseAt(s.group, first + n - 1));
    // Read in order, the store's pages a window behind go out of memory (as RORVC_EX lets them).
    if (whole && s.file->table.store) {
        const std::size_t w = kReleaseWindowCases;
        for (std::size_t at = (first + w - 1) / w * w; at < first + n; at += w)
            if (at >= 2 * w) s.file->table.store->releaseCases(at - 2 * w, at - w);
    }
    return static_cast<int>(n);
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
    std::memcpy(slot, c->name.data(),
                std::min<std::size_t>(c->name.size(), static_cast<std::size_t>(*width)));
}

int CVARNAME(const int* variable, char* text, const int* width, const int* /*mode*/,
             const int* fileId) {
    if (!variable || !text || !width || *width <= 0 || !fileIdValid(fileId)) return 0;
    const CsvColumn* c = column(*variable);
    if (!c) return 0;
    const std::size_t length = std::min<std::size_t>(c->name.size(),
                                                     static_cast<std::size_t>(*width));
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
