// Columns handed over from memory become a table of the data file: the names by the CSV
// reader's header rules, the values checked as the reader checks a file's cells.
#include "kernel/data/memory_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/file_content.h"
#include "kernel/data/variable_names.h"
#include "kernel/output/number_format.h"
#include "kernel/output/output.h"

namespace orv::kernel {
namespace {

std::string valueLocation(std::string_view source, std::size_t caseIndex, const CsvColumn& c) {
    return std::string(source) + ", case " + std::to_string(caseIndex + 1) + ", column " + c.name;
}

MemoryColumn rowNamesAsText(const MemoryColumn& numeric, std::size_t cases) {
    MemoryColumn text;
    text.header = numeric.header;
    text.isString = true;
    text.texts.resize(cases);
    for (std::size_t k = 0; k < cases && numeric.numbers; ++k) {
        const double x = numeric.numbers[k * numeric.stride];
        if (!std::isnan(x)) text.texts[k] = formatShortest(x);
    }
    return text;
}

// Cases copied per tile: the rows of a tile of a row-major block (a NumPy array, a DataFrame
// made from one) stay in cache while every column takes its values from them, so the block is
// read from memory once rather than once per column.
constexpr std::size_t kCopyTile = 2048;
// Cases a part of the copy takes at least, so that a thread's share pays for waking it.
constexpr std::int64_t kCopyPartCases = std::int64_t{1} << 15;
constexpr std::size_t kNoBadCase = std::numeric_limits<std::size_t>::max();

// The numbers of every numeric column in one anonymous mapping: fresh pages the copy fills
// (nothing zeroes them first), in huge pages where the system gives them, released whole.
std::shared_ptr<const void> numberRoom(std::size_t values, double*& room) {
    const std::size_t bytes = std::max<std::size_t>(values, 1) * sizeof(double);
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                          0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    adviseHugePages(mapped, bytes);
    room = static_cast<double*>(mapped);
    return std::shared_ptr<const void>(
        mapped, [bytes](const void* at) { ::munmap(const_cast<void*>(at), bytes); });
}

// What the parts of the copy share: the columns from and to, and for every part the first
// case of each column that holds an infinite value or the missing-value code.
struct CopyWork {
    const std::vector<MemoryColumn>* from;
    std::vector<double*> to;       // by column; null for a text column
    std::vector<std::size_t> bad;  // parts x columns, kNoBadCase where none
};

// Copies cases [first, last) of every numeric column, tile by tile, NaN becoming the missing
// code; notes the first infinite value or missing-code value of each column in the part.
void copyPart(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& work = *static_cast<CopyWork*>(context);
    const std::vector<MemoryColumn>& from = *work.from;
    std::size_t* bad = work.bad.data() + static_cast<std::size_t>(part) * from.size();
    for (auto tile = static_cast<std::size_t>(first); tile < static_cast<std::size_t>(last);
         tile += kCopyTile) {
        const std::size_t end = std::min(static_cast<std::size_t>(last), tile + kCopyTile);
        for (std::size_t c = 0; c < from.size(); ++c) {
            double* to = work.to[c];
            if (!to) continue;
            const std::size_t stride = from[c].stride;
            const double* value = from[c].numbers + tile * stride;
            bool refused = false;
            for (std::size_t k = tile; k < end; ++k, value += stride) {
                const double x = *value;
                const bool missing = std::isnan(x);
                refused |= !missing && (std::isinf(x) || x == kMissingCode);
                to[k] = missing ? kMissingCode : x;
            }
            if (!refused || bad[c] != kNoBadCase) continue;
            for (std::size_t k = tile; k < end; ++k) {
                const double x = from[c].numbers[k * stride];
                if (std::isinf(x) || x == kMissingCode) {
                    bad[c] = k;
                    break;
                }
            }
        }
    }
}

// Copies every numeric column into one mapping on the kernel's threads, parts over the cases;
// for each column the first case refused (kNoBadCase where none).
std::vector<std::size_t> copyNumbers(const std::vector<MemoryColumn>& from, std::size_t cases,
                                     CsvTable& table) {
    std::size_t numeric = 0;
    for (const MemoryColumn& c : from) numeric += c.isString ? 0 : 1;
    CopyWork work{&from, std::vector<double*>(from.size(), nullptr), {}};
    std::vector<std::size_t> firstBad(from.size(), kNoBadCase);
    if (numeric == 0) return firstBad;
    double* room = nullptr;
    table.heldNumbers = numberRoom(numeric * cases, room);
    for (std::size_t c = 0, at = 0; c < from.size(); ++c) {
        if (from[c].isString) continue;
        work.to[c] = room + at++ * cases;
        table.columns[c].stored = work.to[c];
    }
    const auto count = static_cast<std::int64_t>(cases);
    const int parts = partsFor(count, kCopyPartCases);
    work.bad.assign(static_cast<std::size_t>(parts) * from.size(), kNoBadCase);
    parallelFor(count, parts, copyPart, &work);
    // Parts cover the cases in order: a column's first refused case is in its first part
    // that met one.
    for (int part = parts - 1; part >= 0; --part)
        for (std::size_t c = 0; c < from.size(); ++c)
            if (const std::size_t k = work.bad[static_cast<std::size_t>(part) * from.size() + c];
                k != kNoBadCase)
                firstBad[c] = k;
    return firstBad;
}

// The error of a numeric column's first refused case: an infinite value or the missing code.
CsvError refusedValue(std::string_view source, const CsvColumn& column, std::size_t caseIndex) {
    const double x = column.values()[caseIndex];
    return CsvError{std::isinf(x) ? kErrInfiniteValue : kErrReservedValue,
                    valueLocation(source, caseIndex, column), std::nullopt};
}

bool fillTexts(MemoryColumn& from, std::size_t cases, std::string_view source, CsvColumn& to,
               CsvError& error) {
    to.isString = true;
    if (from.texts.size() != cases) {
        error = CsvError{kErrColumnLength, std::string(source) + ", column " + to.name,
                         static_cast<int>(std::min(from.texts.size(), kMaxDataCases))};
        return false;
    }
    std::size_t bytes = 0;
    for (const std::string& text : from.texts) bytes += text.size();
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        error = CsvError{kErrStringColumnTooLarge, std::string(source) + ", column " + to.name,
                         std::nullopt};
        return false;
    }
    to.text.reserve(bytes);
    to.offsets.reserve(cases + 1);
    to.offsets.push_back(0);
    for (std::string& text : from.texts) {
        to.text += text;
        to.offsets.push_back(static_cast<std::uint32_t>(to.text.size()));
        std::string().swap(text);  // the copy in the table is the one that stays
    }
    return true;
}

bool buildMemoryTable(std::vector<MemoryColumn>& columns, std::size_t cases,
                      std::string_view source, CsvTable& table, CsvError& error) {
    if (cases > kMaxDataCases) {
        error = CsvError{kErrTooManyCases, std::string(source), static_cast<int>(kMaxDataCases)};
        return false;
    }
    if (columns.empty()) {
        error = CsvError{kErrDataFileEmpty, std::string(source), std::nullopt};
        return false;
    }
    if (columns.size() > static_cast<std::size_t>(kMaxFileColumns)) {
        error = CsvError{kErrTooManyVariables,
                         std::string(source) + ":1:" + std::to_string(kMaxFileColumns + 1),
                         kMaxFileColumns};
        return false;
    }
    std::vector<std::string> headers;
    for (const MemoryColumn& c : columns) headers.push_back(c.header);
    HeaderNames names = variableNamesFromHeaders(headers);
    table.columns.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        table.columns[c].name = std::move(names.names[c]);
        table.columns[c].header = std::move(headers[c]);
    }
    if (names.rowNames) {
        // Row names are text, as a file's are: numbers become their shortest exact form.
        table.columns.front().rowNames = true;
        if (!columns.front().isString) columns.front() = rowNamesAsText(columns.front(), cases);
    }
    table.cases = cases;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!columns[c].isString && !columns[c].numbers && cases > 0) {
            error = CsvError{kErrColumnLength,
                             std::string(source) + ", column " + table.columns[c].name, 0};
            return false;
        }
    }
    const std::vector<std::size_t> firstBad = copyNumbers(columns, cases, table);
    // Errors in column order, as a file's cells are checked.
    for (std::size_t c = 0; c < columns.size(); ++c) {
        CsvColumn& to = table.columns[c];
        to.isString = columns[c].isString;
        if (to.isString && !fillTexts(columns[c], cases, source, to, error)) return false;
        if (!to.isString && firstBad[c] != kNoBadCase) {
            error = refusedValue(source, to, firstBad[c]);
            return false;
        }
    }
    return true;
}

}  // namespace

bool useMemoryColumns(std::vector<MemoryColumn>& columns, std::size_t cases,
                      const std::string& source) {
    CsvTable table;
    CsvError error;
    bool built = false;
    try {
        built = buildMemoryTable(columns, cases, source, table, error);
    } catch (const std::bad_alloc&) {
        error = CsvError{kErrDataFileUnreadable, source + " (not enough memory)", std::nullopt};
    }
    if (!built) {
        printError(kCommonCatalog, error.number, {error.integer, error.where, {}});
        return false;
    }
    return useDataTable(std::move(table), source);
}

}  // namespace orv::kernel
