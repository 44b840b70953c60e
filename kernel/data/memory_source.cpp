// Columns handed over from memory become a table of the data file: the names by the CSV
// reader's header rules, the values checked as the reader checks a file's cells.
#include "kernel/data/memory_source.h"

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

bool fillNumbers(const MemoryColumn& from, std::size_t cases, std::string_view source,
                 CsvColumn& to, CsvError& error) {
    to.isString = false;
    if (!from.numbers && cases > 0) {
        error = CsvError{kErrColumnLength, std::string(source) + ", column " + to.name, 0};
        return false;
    }
    to.numbers.resize(cases);
    const double* value = from.numbers;
    for (std::size_t k = 0; k < cases; ++k, value += from.stride) {
        const double x = *value;
        if (std::isnan(x)) {
            to.numbers[k] = kMissingCode;
            continue;
        }
        if (std::isinf(x) || x == kMissingCode) {
            error = CsvError{std::isinf(x) ? kErrInfiniteValue : kErrReservedValue,
                             valueLocation(source, k, to), std::nullopt};
            return false;
        }
        to.numbers[k] = x;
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
    if (columns.size() > static_cast<std::size_t>(kMaxVariables)) {
        error = CsvError{kErrTooManyVariables, std::string(source) + ":1:" +
                                                   std::to_string(kMaxVariables + 1),
                         kMaxVariables};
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
        CsvColumn& to = table.columns[c];
        to.numbers.clear();
        to.text.clear();
        to.offsets.clear();
        const bool filled = columns[c].isString
                                ? fillTexts(columns[c], cases, source, to, error)
                                : fillNumbers(columns[c], cases, source, to, error);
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
