// Columns handed over from memory become a table of the data file: the names by the CSV
// reader's header rules, the values checked as the reader checks a file's cells.
#include "kernel/data/memory_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "kernel/core/constants.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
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

// Copies every numeric column, tile by tile.
void copyNumbers(const std::vector<MemoryColumn>& from, std::size_t cases, CsvTable& table) {
    for (std::size_t c = 0; c < from.size(); ++c)
        if (!from[c].isString) table.columns[c].numbers.resize(cases);
    for (std::size_t first = 0; first < cases; first += kCopyTile) {
        const std::size_t last = std::min(cases, first + kCopyTile);
        for (std::size_t c = 0; c < from.size(); ++c) {
            if (from[c].isString) continue;
            const double* value = from[c].numbers + first * from[c].stride;
            double* to = table.columns[c].numbers.data();
            for (std::size_t k = first; k < last; ++k, value += from[c].stride) to[k] = *value;
        }
    }
}

// Marks a copied column's NaNs missing; refuses an infinite value and the missing-value code.
bool checkNumbers(std::string_view source, CsvColumn& column, CsvError& error) {
    for (std::size_t k = 0; k < column.numbers.size(); ++k) {
        double& x = column.numbers[k];
        if (std::isnan(x)) {
            x = kMissingCode;
        } else if (std::isinf(x) || x == kMissingCode) {
            error = CsvError{std::isinf(x) ? kErrInfiniteValue : kErrReservedValue,
                             valueLocation(source, k, column), std::nullopt};
            return false;
        }
    }
    return true;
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
        error = CsvError{kErrTooManyVariables, std::string(source) + ":1:" +
                                                   std::to_string(kMaxFileColumns + 1),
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
    copyNumbers(columns, cases, table);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        CsvColumn& to = table.columns[c];
        to.isString = columns[c].isString;
        const bool filled = to.isString ? fillTexts(columns[c], cases, source, to, error)
                                        : checkNumbers(source, to, error);
        if (!filled) return false;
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
