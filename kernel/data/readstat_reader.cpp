// Reading SPSS, Stata and SAS data files through ReadStat into the case store.
//
// The file is mapped read-only and handed to ReadStat through its I/O hooks, so a file in
// memory (the fuzz target's) and one on disk take the same path. ReadStat calls back with the
// file's metadata, then every variable, the value labels and the values case by case; the
// values are gathered in chunks of about kChunkBytes (at most kChunkCases cases) and written to
// the store a chunk at a time, so the heap holds one chunk whatever the file's size. The store
// needs the number of cases up front: where the file's header does not say it (portable files, some
// SPSS writers), a first pass only counts them.
#include "kernel/data/readstat_reader.h"

#include <fcntl.h>
#include <readstat.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>

#include "kernel/core/constants.h"
#include "kernel/data/case_store.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/variable_names.h"
#include "kernel/output/number_format.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Cases gathered per column before they go to the store.
constexpr std::size_t kChunkCases = std::size_t{1} << 16;
// A chunk's numbers take about this many bytes (fewer cases for a file of many variables).
constexpr std::size_t kChunkBytes = std::size_t{1} << 24;
constexpr std::size_t kMinChunkCases = 1024;

// The SAS data set's 32-byte magic number (the first bytes of every .sas7bdat file).
constexpr unsigned char kSasMagic[32] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};
// A portable file starts with 200 bytes of vendor text and a 256-byte character table; its
// signature follows at byte 456 of the text without its line breaks.
constexpr std::size_t kPortableSignatureAt = 456;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isPortableStart(std::string_view start) {
    std::string joined;
    for (char c : start.substr(0, 600))
        if (c != '\r' && c != '\n') joined.push_back(c);
    return joined.size() >= kPortableSignatureAt + 8 &&
           joined.compare(kPortableSignatureAt, 8, "SPSSPORT") == 0;
}

// Stata 104-115 begin with the release byte, the byte order (1 or 2), the file type 1 and a
// zero; 117 and later with the tag <stata_dta>.
bool isStataStart(std::string_view s) {
    if (startsWith(s, "<stata_dta>")) return true;
    if (s.size() < 4) return false;
    const auto release = static_cast<unsigned char>(s[0]);
    return release >= 104 && release <= 115 && (s[1] == 1 || s[1] == 2) && s[2] == 1 && s[3] == 0;
}

// ----- ReadStat's input from a buffer in memory -----

struct MemoryInput {
    std::string_view bytes;
    std::size_t position = 0;
};

int openMemory(const char*, void*) { return 0; }
int closeMemory(void*) { return 0; }

readstat_off_t seekMemory(readstat_off_t offset, readstat_io_flags_t whence, void* context) {
    auto& in = *static_cast<MemoryInput*>(context);
    const auto size = static_cast<readstat_off_t>(in.bytes.size());
    readstat_off_t base = 0;
    if (whence == READSTAT_SEEK_CUR) base = static_cast<readstat_off_t>(in.position);
    if (whence == READSTAT_SEEK_END) base = size;
    if ((offset > 0 && base > size - offset) || base + offset < 0) return -1;
    in.position = static_cast<std::size_t>(base + offset);
    return static_cast<readstat_off_t>(in.position);
}

ssize_t readMemory(void* buffer, std::size_t bytes, void* context) {
    auto& in = *static_cast<MemoryInput*>(context);
    const std::size_t left = in.position < in.bytes.size() ? in.bytes.size() - in.position : 0;
    const std::size_t n = std::min(bytes, left);
    std::memcpy(buffer, in.bytes.data() + in.position, n);
    in.position += n;
    return static_cast<ssize_t>(n);
}

readstat_error_t updateMemory(long, readstat_progress_handler progress, void* user, void* context) {
    const auto& in = *static_cast<MemoryInput*>(context);
    if (progress && !in.bytes.empty() &&
        progress(static_cast<double>(in.position) / static_cast<double>(in.bytes.size()), user) !=
            READSTAT_HANDLER_OK)
        return READSTAT_ERROR_USER_ABORT;
    return READSTAT_OK;
}

// ----- what the callbacks gather -----

// One column's chunk of cases not yet in the store.
struct ColumnChunk {
    std::vector<double> numbers;      // numeric column: a chunk of cases, missing until set
    std::string text;                 // string column: the values back to back
    std::vector<std::uint32_t> ends;  // where each value ends in `text`
};

struct ReadingState {
    std::string_view source;
    bool headerOnly = false;     // only the header's case count is wanted
    bool countOnly = false;      // only the cases are counted
    long declaredCases = -1;     // the header's count (-1: not given)
    std::size_t capacity = 0;    // room in the store
    std::size_t cases = 0;       // cases seen so far (the highest case index + 1)
    std::size_t chunkStart = 0;  // the first case of the chunk being gathered
    std::vector<std::string> headers;
    std::vector<std::string> labelSets;  // per column: the name of its value label set
    std::vector<readstat_type_class_t> classes;
    std::map<std::string, std::vector<ValueLabel>> valueLabels;
    std::vector<ColumnChunk> chunks;
    CsvTable* table = nullptr;
    StatFileInfo* info = nullptr;
    CaseStore* store = nullptr;
    bool useStore = false;
    int fault = 0;  // a common-catalogue error found by a callback
    std::string faultWhere;
    std::optional<int> faultInteger;
    std::optional<std::string> faultDetail;  // the {s2} insert of a damaged file
    std::size_t chunkCases = kChunkCases;
    bool interrupted = false;  // Ctrl-C ended the reading
};

std::string valueKey(readstat_value_t value) {
    if (readstat_value_is_tagged_missing(value))
        return std::string(".") + static_cast<char>(readstat_value_tag(value));
    if (readstat_value_is_system_missing(value)) return ".";
    if (readstat_value_type_class(value) == READSTAT_TYPE_CLASS_STRING) {
        const char* text = readstat_string_value(value);
        return text ? text : "";
    }
    return formatShortest(readstat_double_value(value));
}

// The unit of a date or time display format, "" for any other. SPSS keeps dates and times as
// seconds since the start of the Gregorian calendar; Stata and SAS count from 1 January 1960
// (Stata: days, milliseconds, weeks, months, quarters or half-years by the format).
std::string dateUnitOf(StatFileFormat format, std::string_view display) {
    std::string word;
    for (char c : display) {
        if ((c >= '0' && c <= '9') || c == '.') break;
        word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    const auto any = [&](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (format == StatFileFormat::Stata) {
        std::string_view f = display;
        if (startsWith(f, "%-"))
            f.remove_prefix(2);
        else if (startsWith(f, "%"))
            f.remove_prefix(1);
        if (startsWith(f, "td") || startsWith(f, "d")) return "days since 1 January 1960";
        if (startsWith(f, "tc") || startsWith(f, "tC")) return "milliseconds since 1 January 1960";
        if (startsWith(f, "tw")) return "weeks since the first week of 1960";
        if (startsWith(f, "tm")) return "months since January 1960";
        if (startsWith(f, "tq")) return "quarters since the first quarter of 1960";
        if (startsWith(f, "th")) return "half-years since the first half of 1960";
        if (startsWith(f, "ty")) return "years";
        return {};
    }
    if (format == StatFileFormat::Spss || format == StatFileFormat::SpssPortable) {
        if (any({"DATE", "ADATE", "EDATE", "JDATE", "SDATE", "QYR", "MOYR", "WKYR", "DATETIME",
                 "YMDHMS"}))
            return "seconds since 14 October 1582";
        if (any({"TIME", "DTIME", "MTIME"})) return "seconds";
        if (word == "WKDAY") return "day of the week, 1 = Sunday";
        if (word == "MONTH") return "month, 1 = January";
        return {};
    }
    if (any({"DATE", "MMDDYY", "DDMMYY", "YYMMDD", "MONYY", "WEEKDATE", "WORDDATE", "JULIAN",
             "E8601DA", "YYQ", "YYMMDDN", "NLDATE", "DAY", "DOWNAME", "MONNAME", "YEAR"}))
        return "days since 1 January 1960";
    if (any({"DATETIME", "E8601DT", "DATEAMPM", "NLDATM"})) return "seconds since 1 January 1960";
    if (any({"TIME", "HHMM", "TOD", "E8601TM", "TIMEAMPM", "HOUR", "MMSS"}))
        return "seconds since midnight";
    return {};
}

// The user-missing values and ranges of an SPSS variable, as SPSS writes them ("9; -99 thru -90").
std::string missingCodesOf(readstat_variable_t* variable) {
    std::string codes;
    const int count = readstat_variable_get_missing_ranges_count(variable);
    for (int k = 0; k < count; ++k) {
        const std::string lo = valueKey(readstat_variable_get_missing_range_lo(variable, k));
        const std::string hi = valueKey(readstat_variable_get_missing_range_hi(variable, k));
        if (!codes.empty()) codes += "; ";
        codes += lo == hi ? lo : lo + " thru " + hi;
    }
    return codes;
}

int onMetadata(readstat_metadata_t* metadata, void* context) {
    auto& s = *static_cast<ReadingState*>(context);
    s.declaredCases = readstat_get_row_count(metadata);
    if (s.headerOnly) return READSTAT_HANDLER_ABORT;
    const int variables = readstat_get_var_count(metadata);
    if (variables > kMaxFileColumns) {
        s.fault = kErrTooManyVariables;
        s.faultWhere = std::string(s.source);
        s.faultInteger = kMaxFileColumns;
        return READSTAT_HANDLER_ABORT;
    }
    return READSTAT_HANDLER_OK;
}

int onVariable(int index, readstat_variable_t* variable, const char* labelSet, void* context) {
    auto& s = *static_cast<ReadingState*>(context);
    if (index != static_cast<int>(s.headers.size()) || index >= kMaxFileColumns) {
        s.fault = kErrTooManyVariables;
        s.faultWhere = std::string(s.source);
        s.faultInteger = kMaxFileColumns;
        return READSTAT_HANDLER_ABORT;
    }
    const char* name = readstat_variable_get_name(variable);
    s.headers.emplace_back(name ? name : "");
    s.labelSets.emplace_back(labelSet ? labelSet : "");
    s.classes.push_back(readstat_variable_get_type_class(variable));
    StatVariableInfo v;
    if (const char* label = readstat_variable_get_label(variable)) v.label = label;
    v.missingCodes = missingCodesOf(variable);
    if (const char* format = readstat_variable_get_format(variable);
        format && s.classes.back() == READSTAT_TYPE_CLASS_NUMERIC)
        v.dateUnit = dateUnitOf(s.info->format, format);
    s.info->variables.push_back(std::move(v));
    return READSTAT_HANDLER_OK;
}

int ignoreVariable(int, readstat_variable_t*, const char*, void*) { return READSTAT_HANDLER_OK; }

int onWeight(readstat_variable_t* variable, void* context) {
    auto& s = *static_cast<ReadingState*>(context);
    s.info->weightVariable = readstat_variable_get_index(variable) + 1;
    return READSTAT_HANDLER_OK;
}

int onValueLabel(const char* labelSet, readstat_value_t value, const char* label, void* context) {
    auto& s = *static_cast<ReadingState*>(context);
    s.valueLabels[labelSet ? labelSet : ""].push_back({valueKey(value), label ? label : ""});
    return READSTAT_HANDLER_OK;
}

int onProgress(double, void* context) {
    if (INTCHK() != 1) return READSTAT_HANDLER_OK;
    static_cast<ReadingState*>(context)->interrupted = true;
    return READSTAT_HANDLER_ABORT;
}

// Builds the table's columns (names by the header rule) and the store, once the variables are
// known and before the first value.
bool prepareColumns(ReadingState& s) {
    CsvTable& table = *s.table;
    const HeaderNames names = variableNamesFromHeaders(s.headers);
    table.columns.resize(s.headers.size());
    for (std::size_t c = 0; c < s.headers.size(); ++c) {
        CsvColumn& column = table.columns[c];
        column.header = s.headers[c];
        column.name = names.names[c];
        column.isString = s.classes[c] == READSTAT_TYPE_CLASS_STRING;
    }
    s.chunks.assign(s.headers.size(), ColumnChunk{});
    s.chunkCases = std::clamp(
        kChunkBytes / (sizeof(double) * std::max<std::size_t>(s.headers.size(), 1)), kMinChunkCases,
        kChunkCases);
    for (std::size_t c = 0; c < s.headers.size(); ++c)
        if (!table.columns[c].isString) s.chunks[c].numbers.assign(s.chunkCases, kMissingCode);
    if (!s.useStore) {
        for (CsvColumn& column : table.columns) {
            if (column.isString) column.offsets.assign(1, 0);
        }
        return true;
    }
    int code = 0;
    auto store = CaseStore::create(s.headers.size(), std::max<std::size_t>(s.capacity, 1), code);
    if (!store) {
        s.fault = kErrDataFileUnreadable;
        s.faultWhere = std::string(s.source) +
                       " (the case store in the temporary folder: " + std::strerror(code) + ")";
        return false;
    }
    s.store = store.get();
    table.store = std::shared_ptr<const CaseStore>(std::move(store));
    return true;
}

// Pads the string chunks to `cases` cases (a value ReadStat did not deliver is missing) and
// moves the chunk into the store or onto the columns.
bool flushChunk(ReadingState& s, std::size_t cases) {
    CsvTable& table = *s.table;
    const std::size_t count = cases - s.chunkStart;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        CsvColumn& column = table.columns[c];
        ColumnChunk& chunk = s.chunks[c];
        if (column.isString) {
            while (chunk.ends.size() < count)
                chunk.ends.push_back(static_cast<std::uint32_t>(chunk.text.size()));
            if (s.store) {
                if (!s.store->appendText(c, chunk.text, chunk.ends.data(), count)) return false;
            } else {
                // On the heap a column counts its text in 32-bit offsets.
                const std::size_t base = column.text.size();
                if (chunk.text.size() > std::numeric_limits<std::uint32_t>::max() - base) {
                    errno = EFBIG;
                    return false;
                }
                column.text += chunk.text;
                for (std::uint32_t end : chunk.ends)
                    column.offsets.push_back(static_cast<std::uint32_t>(base + end));
            }
            chunk.text.clear();
            chunk.ends.clear();
        } else {
            if (s.store) {
                if (!s.store->write(c, s.chunkStart, chunk.numbers.data(), count)) return false;
            } else {
                column.numbers.insert(column.numbers.end(), chunk.numbers.begin(),
                                      chunk.numbers.begin() + static_cast<std::ptrdiff_t>(count));
            }
            std::fill(chunk.numbers.begin(), chunk.numbers.end(), kMissingCode);
        }
    }
    s.chunkStart = cases;
    return true;
}

bool storeFault(ReadingState& s) {
    s.fault = kErrDataFileUnreadable;
    s.faultWhere = std::string(s.source) +
                   " (the case store in the temporary folder: " + std::strerror(errno) + ")";
    return false;
}

std::string trimmedString(const char* text) {
    if (!text) return {};
    std::string_view view(text);
    while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
    return std::string(view);
}

int onValue(int caseIndex, readstat_variable_t* variable, readstat_value_t value, void* context) {
    auto& s = *static_cast<ReadingState*>(context);
    const int c = readstat_variable_get_index(variable);
    if (caseIndex < 0 || c < 0) return READSTAT_HANDLER_ABORT;
    const auto i = static_cast<std::size_t>(caseIndex);
    if (s.countOnly) {
        s.cases = std::max(s.cases, i + 1);
        if (s.cases > kMaxDataCases) {
            s.fault = kErrTooManyCases;
            s.faultWhere = std::string(s.source);
            s.faultInteger = static_cast<int>(kMaxDataCases);
            return READSTAT_HANDLER_ABORT;
        }
        return READSTAT_HANDLER_OK;
    }
    if (static_cast<std::size_t>(c) >= s.headers.size()) {
        s.fault = kErrStatFileDamaged;
        s.faultWhere = std::string(s.source);
        s.faultDetail = "a value of a variable it does not declare";
        return READSTAT_HANDLER_ABORT;
    }
    if (s.table->columns.empty() && !prepareColumns(s)) return READSTAT_HANDLER_ABORT;
    // Cases come in order; one before the chunk, or beyond the room counted, is damage.
    if (i < s.chunkStart || (s.useStore && i >= s.capacity) || i >= kMaxDataCases) {
        s.fault = i >= kMaxDataCases ? kErrTooManyCases : kErrStatFileDamaged;
        s.faultWhere = std::string(s.source);
        if (i >= kMaxDataCases)
            s.faultInteger = static_cast<int>(kMaxDataCases);
        else
            s.faultDetail = "its cases are not in order, or more than its header says";
        return READSTAT_HANDLER_ABORT;
    }
    // A case past the chunk closes it (and any chunk of cases the file skipped).
    while (i >= s.chunkStart + s.chunkCases) {
        if (!flushChunk(s, s.chunkStart + s.chunkCases)) {
            storeFault(s);
            return READSTAT_HANDLER_ABORT;
        }
    }
    s.cases = std::max(s.cases, i + 1);
    const auto column = static_cast<std::size_t>(c);
    ColumnChunk& chunk = s.chunks[column];
    const std::size_t k = i - s.chunkStart;
    StatVariableInfo& info = s.info->variables[column];
    const bool systemMissing = readstat_value_is_system_missing(value) != 0;
    const bool coded = !systemMissing && (readstat_value_is_tagged_missing(value) ||
                                          readstat_value_is_defined_missing(value, variable));
    if (coded) {
        info.codedMissingCases.push_back(static_cast<std::uint32_t>(i));
        if (readstat_value_is_tagged_missing(value)) {
            const std::string tag = valueKey(value);
            if (info.codedTags.find(tag) == std::string::npos)
                info.codedTags += (info.codedTags.empty() ? "" : " ") + tag;
        }
    }
    if (s.table->columns[column].isString) {
        while (chunk.ends.size() < k)
            chunk.ends.push_back(static_cast<std::uint32_t>(chunk.text.size()));
        if (chunk.ends.size() > k) return READSTAT_HANDLER_OK;  // a second value for the case
        if (!systemMissing && !coded) {
            const std::string text = trimmedString(readstat_string_value(value));
            // A chunk counts its text in 32-bit ends: a Stata strL of gigabytes could pass them.
            if (text.size() > std::numeric_limits<std::uint32_t>::max() - chunk.text.size()) {
                s.fault = kErrStringColumnTooLarge;
                s.faultWhere = std::string(s.source) + ", variable " +
                               s.table->columns[column].name;
                return READSTAT_HANDLER_ABORT;
            }
            chunk.text += text;
        }
        chunk.ends.push_back(static_cast<std::uint32_t>(chunk.text.size()));
        return READSTAT_HANDLER_OK;
    }
    if (systemMissing || coded) return READSTAT_HANDLER_OK;  // the chunk holds the missing code
    const double x = readstat_double_value(value);
    if (!std::isfinite(x)) return READSTAT_HANDLER_OK;  // NaN and infinities are no data
    if (x == kMissingCode) {
        s.fault = kErrReservedValue;
        s.faultWhere = std::string(s.source) + ", case " + std::to_string(i + 1) + ", variable " +
                       s.table->columns[column].name;
        return READSTAT_HANDLER_ABORT;
    }
    chunk.numbers[k] = x + 0.0;
    return READSTAT_HANDLER_OK;
}

// The path is never opened: the input hooks read the bytes in memory.
readstat_error_t parseAs(StatFileFormat format, readstat_parser_t* p, ReadingState& state) {
    const char* path = "";
    switch (format) {
        case StatFileFormat::Spss: return readstat_parse_sav(p, path, &state);
        case StatFileFormat::SpssPortable: return readstat_parse_por(p, path, &state);
        case StatFileFormat::Stata: return readstat_parse_dta(p, path, &state);
        case StatFileFormat::Sas: return readstat_parse_sas7bdat(p, path, &state);
        case StatFileFormat::SasTransport: return readstat_parse_xport(p, path, &state);
        case StatFileFormat::None: break;
    }
    return READSTAT_ERROR_PARSE;
}

readstat_error_t runParser(StatFileFormat format, std::string_view bytes, ReadingState& state) {
    MemoryInput input{bytes, 0};
    std::unique_ptr<readstat_parser_t, void (*)(readstat_parser_t*)> parser(readstat_parser_init(),
                                                                            readstat_parser_free);
    if (!parser) return READSTAT_ERROR_MALLOC;
    readstat_parser_t* p = parser.get();
    readstat_set_open_handler(p, openMemory);
    readstat_set_close_handler(p, closeMemory);
    readstat_set_seek_handler(p, seekMemory);
    readstat_set_read_handler(p, readMemory);
    readstat_set_update_handler(p, updateMemory);
    readstat_set_io_ctx(p, &input);
    readstat_set_metadata_handler(p, onMetadata);
    if (state.headerOnly) return parseAs(format, p, state);
    readstat_set_value_handler(p, onValue);
    readstat_set_progress_handler(p, onProgress);
    // The counting pass takes the variables too, and ignores them: ReadStat's SPSS reader does
    // not cope with a file whose variables nobody takes.
    readstat_set_variable_handler(p, state.countOnly ? ignoreVariable : onVariable);
    if (!state.countOnly) {
        readstat_set_fweight_handler(p, onWeight);
        readstat_set_value_label_handler(p, onValueLabel);
    }
    return parseAs(format, p, state);
}

// A value label set is attached to every variable that names it.
void attachValueLabels(ReadingState& s) {
    for (std::size_t c = 0; c < s.labelSets.size(); ++c) {
        const auto found = s.valueLabels.find(s.labelSets[c]);
        if (!s.labelSets[c].empty() && found != s.valueLabels.end())
            s.info->variables[c].valueLabels = found->second;
    }
}

bool fail(const ReadingState& s, readstat_error_t result, CsvError& error) {
    if (s.fault != 0) {
        error = CsvError{s.fault, s.faultWhere, s.faultInteger, s.faultDetail};
    } else if (s.interrupted) {
        error = CsvError{kErrUseInterrupted, "", std::nullopt};
    } else if (result == READSTAT_ERROR_MALLOC) {
        error = CsvError{kErrDataFileUnreadable, std::string(s.source) + " (not enough memory)",
                         std::nullopt};
    } else {
        error = CsvError{kErrStatFileDamaged, std::string(s.source), std::nullopt,
                         std::string(readstat_error_message(result))};
    }
    return false;
}

bool parseFormat(std::string_view bytes, StatFileFormat format, std::string_view source,
                 const CsvOptions& options, CsvTable& table, StatFileInfo& info, CsvError& error) {
    table = CsvTable{};
    info = StatFileInfo{};
    info.format = format;
    ReadingState state;
    state.source = source;
    state.table = &table;
    state.info = &info;
    state.useStore = options.caseStore;
    // The header's count sizes the store; without one (or a count past the limit) the cases
    // are counted by a pass of their own first.
    ReadingState header;
    header.source = source;
    header.headerOnly = true;
    runParser(format, bytes, header);
    if (header.declaredCases >= 0 &&
        static_cast<std::size_t>(header.declaredCases) <= kMaxDataCases) {
        state.capacity = static_cast<std::size_t>(header.declaredCases);
    } else {
        ReadingState counting;
        counting.source = source;
        counting.countOnly = true;
        const readstat_error_t counted = runParser(format, bytes, counting);
        if (counted != READSTAT_OK) return fail(counting, counted, error);
        state.capacity = counting.cases;
    }
    const readstat_error_t result = runParser(format, bytes, state);
    if (result != READSTAT_OK) return fail(state, result, error);
    if (table.columns.empty() && !state.headers.empty() && !prepareColumns(state))
        return fail(state, READSTAT_OK, error);
    if (state.headers.empty()) {
        error = CsvError{kErrDataFileEmpty, std::string(source), std::nullopt};
        return false;
    }
    if (!flushChunk(state, state.cases)) {
        storeFault(state);
        return fail(state, READSTAT_OK, error);
    }
    table.cases = state.cases;
    if (state.store) {
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            CsvColumn& column = table.columns[c];
            if (!column.isString) {
                column.stored = state.store->column(c);
                continue;
            }
            if (!state.store->finishText(c)) {
                storeFault(state);
                return fail(state, READSTAT_OK, error);
            }
            column.storedText = state.store->textBytes(c);
            column.storedEnds = state.store->textEnds(c);
        }
    }
    attachValueLabels(state);
    return true;
}

// A regular file's bytes, mapped read-only.
class MappedFile {
public:
    ~MappedFile() {
        if (data_ && size_ > 0) ::munmap(data_, size_);
    }
    int map(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat info {};
        int code = 0;
        if (::fstat(fd, &info) != 0) {
            code = errno;
        } else if (info.st_size > 0) {
            size_ = static_cast<std::size_t>(info.st_size);
            void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped == MAP_FAILED) {
                code = errno;
                size_ = 0;
            } else {
                data_ = mapped;
                ::madvise(data_, size_, MADV_SEQUENTIAL);
            }
        }
        ::close(fd);
        return code;
    }
    std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

StatFileFormat statFileFormatOf(std::string_view start) {
    if (startsWith(start, "$FL2") || startsWith(start, "$FL3")) return StatFileFormat::Spss;
    if (startsWith(start,
                   std::string_view(reinterpret_cast<const char*>(kSasMagic), sizeof kSasMagic)))
        return StatFileFormat::Sas;
    if (startsWith(start, "HEADER RECORD*******LIB")) return StatFileFormat::SasTransport;
    if (isStataStart(start)) return StatFileFormat::Stata;
    if (isPortableStart(start)) return StatFileFormat::SpssPortable;
    return StatFileFormat::None;
}

StatFileFormat statFileFormatOfPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return StatFileFormat::None;
    struct stat info {};
    char start[kStatProbeBytes];
    ssize_t got = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::pread(fd, start, sizeof start, 0);
    ::close(fd);
    if (got <= 0) return StatFileFormat::None;
    return statFileFormatOf(std::string_view(start, static_cast<std::size_t>(got)));
}

std::string statFormatName(StatFileFormat format) {
    switch (format) {
        case StatFileFormat::Spss: return "SPSS";
        case StatFileFormat::SpssPortable: return "SPSS portable";
        case StatFileFormat::Stata: return "Stata";
        case StatFileFormat::Sas: return "SAS";
        case StatFileFormat::SasTransport: return "SAS transport";
        case StatFileFormat::None: break;
    }
    return "text";
}

bool StatFileInfo::anyLabel() const {
    return std::any_of(variables.begin(), variables.end(),
                       [](const StatVariableInfo& v) { return !v.label.empty(); });
}

bool StatFileInfo::anyValueLabels() const {
    return std::any_of(variables.begin(), variables.end(),
                       [](const StatVariableInfo& v) { return !v.valueLabels.empty(); });
}

bool StatFileInfo::anyCodedMissing() const {
    return std::any_of(variables.begin(), variables.end(), [](const StatVariableInfo& v) {
        return !v.missingCodes.empty() || !v.codedMissingCases.empty();
    });
}

bool readStatFile(const std::string& path, StatFileFormat format, const CsvOptions& options,
                  CsvTable& table, StatFileInfo& info, CsvError& error) {
    try {
        MappedFile file;
        if (const int code = file.map(path); code != 0) {
            error = CsvError{kErrDataFileUnreadable, path + " (" + std::strerror(code) + ")",
                             std::nullopt};
            return false;
        }
        return parseFormat(file.view(), format, path, options, table, info, error);
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, path + " (not enough memory)", std::nullopt};
        return false;
    }
}

bool parseStatBytes(std::string_view bytes, std::string_view source, const CsvOptions& options,
                    CsvTable& table, StatFileInfo& info, CsvError& error) {
    try {
        const StatFileFormat format = statFileFormatOf(bytes.substr(0, kStatProbeBytes));
        if (format == StatFileFormat::None) {
            error = CsvError{kErrStatFileDamaged, std::string(source), std::nullopt,
                             std::string("not an SPSS, Stata or SAS file")};
            return false;
        }
        return parseFormat(bytes, format, source, options, table, info, error);
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, std::string(source) + " (not enough memory)",
                         std::nullopt};
        return false;
    }
}

void printStatFileNotes(const CsvTable& table, const StatFileInfo& info) {
    std::string coded, dates;
    for (std::size_t c = 0; c < info.variables.size() && c < table.columns.size(); ++c) {
        const StatVariableInfo& v = info.variables[c];
        std::string codes = v.missingCodes;
        if (!v.codedTags.empty()) codes += (codes.empty() ? "" : "; ") + v.codedTags;
        if (!codes.empty())
            coded += (coded.empty() ? "" : ", ") + table.columns[c].name + " (" + codes + ")";
        if (!v.dateUnit.empty())
            dates += (dates.empty() ? "" : ", ") + table.columns[c].name + " (" + v.dateUnit + ")";
    }
    if (!coded.empty())
        printMessage(kCommonCatalog, kMsgStatMissingCodes, {std::nullopt, coded, {}, {}});
    if (!dates.empty()) printMessage(kCommonCatalog, kMsgStatDates, {std::nullopt, dates, {}, {}});
    if (info.weightVariable > 0 &&
        static_cast<std::size_t>(info.weightVariable) <= table.columns.size()) {
        const std::string& name =
            table.columns[static_cast<std::size_t>(info.weightVariable - 1)].name;
        MessageInserts inserts;
        inserts.text = name;
        inserts.secondText = name;
        printMessage(kCommonCatalog, kMsgStatWeight, inserts);
    }
}

}  // namespace orv::kernel
