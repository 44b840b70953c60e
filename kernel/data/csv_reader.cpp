// Delimited data files into columns: detection of the delimiter and decimal mark on the first
// records (csv_detection.cpp), the header, then one scan that settles the column types and
// stores the numbers (csv_stretches.cpp), and a second scan, only when some column turned out
// to hold text, that collects the text of those columns (csv_text_columns.cpp).
#include "kernel/data/csv_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernel/data/case_store.h"
#include "kernel/data/csv_parts.h"
#include "kernel/data/csv_scanner.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/file_content.h"
#include "kernel/data/text_encoding.h"
#include "kernel/data/variable_names.h"
#include "kernel/core/constants.h"

namespace orv::kernel {
namespace {

using namespace csv;

// A name SAVE gave the second column of one variable (a by-variable that is also analysed):
// the first name with a suffix _2, _3 ... in place of its last characters (uniqueName in
// kernel/matrix_file). `names` are the file's folded names. The first name's stem (the name
// before the suffix) when it is one, else nothing.
std::optional<std::string> renamedRepeatStem(const std::string& name,
                                             const std::unordered_set<std::string>& names) {
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string::npos || underscore + 1 >= name.size()) return std::nullopt;
    const std::string digits = name.substr(underscore + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0' ||
        digits == "1")
        return std::nullopt;
    std::string first = name.substr(0, underscore);
    if (names.count(first) != 0) return first;
    // A name of full width may stand for a longer first name cut short to make room.
    if (name.size() != static_cast<std::size_t>(kNameWidth)) return std::nullopt;
    for (const std::string& other : names)
        if (other.size() > first.size() && other != name &&
            other.compare(0, first.size(), first) == 0)
            return first;
    return std::nullopt;
}

// The columns of a header that count toward kMaxFileColumns. The columns SAVE adds around the
// analysed variables do not count: ROWTYPE_ and VARNAME_ (a matrix's label columns, also when
// an earlier saved matrix brought them in as by-variables) and a renamed repeat. Every file
// SAVE writes therefore counts at most kMaxVariables; an ordinary header counts every column.
// SAVE repeats a variable once, so only the first repeat of a stem goes uncounted: a header of
// repeated measures (V, V_2, V_3 ...) counts all but one of them.
std::size_t countedColumns(const std::vector<std::string>& headers) {
    std::vector<std::string> folded;
    folded.reserve(headers.size());
    for (const std::string& header : headers) folded.push_back(variableNameFromHeader(header));
    const std::unordered_set<std::string> names(folded.begin(), folded.end());
    std::unordered_set<std::string> repeatedStems;
    std::size_t counted = 0;
    for (const std::string& name : folded) {
        if (name == "ROWTYPE_" || name == "VARNAME_") continue;
        const std::optional<std::string> stem = renamedRepeatStem(name, names);
        if (stem && repeatedStems.insert(*stem).second) continue;
        ++counted;
    }
    return counted;
}

// R's write.table with its default row names writes no header cell for them: the header
// line holds one field fewer than the rows; `lacksRowNames` puts the empty first header
// back, which marks that column as the row names.
bool readHeader(Scanner& scanner, bool lacksRowNames, CsvTable& table, CsvError& error) {
    std::vector<std::string> headers;
    if (lacksRowNames) headers.emplace_back();
    Field field;
    std::size_t column = 0;
    // Where a column beyond kMaxFileColumns begins: the refusal names it unless the columns
    // beyond are those a saved file adds (countedColumns).
    std::string firstBeyondLimit;
    do {
        ++column;
        if (headers.size() == static_cast<std::size_t>(kMaxFileColumns))
            firstBeyondLimit = scanner.location(column);
        if (headers.size() >= static_cast<std::size_t>(kMaxDataColumns)) {
            error = CsvError{kErrTooManyVariables, firstBeyondLimit, kMaxFileColumns};
            return false;
        }
        if (!scanner.nextField(field, column, error)) return false;
        headers.emplace_back(trimBlanks(field.text));
    } while (!field.endsRecord);
    if (headers.size() > static_cast<std::size_t>(kMaxFileColumns) &&
        countedColumns(headers) > static_cast<std::size_t>(kMaxFileColumns)) {
        error = CsvError{kErrTooManyVariables, firstBeyondLimit, kMaxFileColumns};
        return false;
    }
    HeaderNames names = variableNamesFromHeaders(headers);
    table.columns.resize(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) {
        CsvColumn& added = table.columns[c];
        added.name = std::move(names.names[c]);
        added.header = std::move(headers[c]);
    }
    if (names.rowNames) {
        table.columns.front().rowNames = true;
        table.columns.front().isString = true;
    }
    return true;
}

// Reads the header line with a scanner that sees no more than the line's limit, so that a
// file of one huge line is neither scanned nor copied whole; then puts the full scanner after it.
bool readBoundedHeader(Scanner& scanner, std::string_view content, std::string_view source,
                       bool lacksRowNames, CsvTable& table, CsvError& error) {
    const char* start = scanner.position();
    const char* end = content.data() + content.size();
    // Room for the longest header and a CR LF after it.
    const std::size_t seen = std::min(static_cast<std::size_t>(end - start),
                                      kMaxHeaderLineBytes + 2);
    const std::string_view bounded(content.data(),
                                   static_cast<std::size_t>(start - content.data()) + seen);
    Scanner header(bounded, source, table.delimiter, table.decimalMark);
    header.seek(start, scanner.line());
    const bool cut = start + seen != end;
    if (!readHeader(header, lacksRowNames, table, error)) {
        // A quote that the limit leaves open may close beyond it.
        if (!cut || (error.number != kErrUnterminatedQuote && header.position() != start + seen))
            return false;
    } else {
        std::size_t bytes = static_cast<std::size_t>(header.position() - start);
        const char* p = header.position();
        while (bytes > 0 && (p[-1] == '\n' || p[-1] == '\r')) {
            --p;
            --bytes;
        }
        // Without a line break the header ran into the limit, unless the text ends there.
        const bool ended = p != header.position() || !cut || p != start + seen;
        if (bytes <= kMaxHeaderLineBytes && ended) {
            scanner.seek(header.position(), header.line());
            return true;
        }
    }
    table.columns.clear();
    error = CsvError{kErrHeaderLineTooLong, cellLocation(source, scanner.line(), 1),
                     static_cast<int>(kMaxHeaderLineBytes)};
    return false;
}

// Detection, then the two scans.
bool parseText(std::string_view content, std::string_view source, const CsvOptions& options,
               bool mappedText, CsvTable& table, CsvError& error) {
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    table.readFromText = true;
    DetectionWatch watch;
    const auto interrupted = [&] {
        if (!watch.interrupted) return false;
        error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
        return true;
    };
    table.delimiter = options.delimiter != 0 ? options.delimiter : detectDelimiter(content);
    if (options.decimalMark != 0) {
        table.decimalMark = options.decimalMark;
    } else {
        table.decimalMark = detectDecimalMark(content, table.delimiter, table.groupingExample);
        table.decimalCommaDetected = table.decimalMark == ',';
    }
    if (interrupted()) return false;
    const CellRules rules = makeCellRules(options, table.decimalMark);
    Scanner scanner(content, source, table.delimiter, table.decimalMark);
    if (!scanner.startRecord()) {
        error = CsvError{kErrDataFileEmpty, std::string(source), std::nullopt};
        return false;
    }
    const bool lacksRowNames = headerLacksRowNames(content, table.delimiter);
    if (interrupted()) return false;
    if (!readBoundedHeader(scanner, content, source, lacksRowNames, table, error)) return false;
    const char* dataStart = scanner.position();
    const std::size_t dataLine = scanner.line();
    const TextReading reading{options.caseStore, mappedText};
    RecordStretches bounds;
    std::shared_ptr<CaseStore> store;
    TemporaryRoom room(source, "its case store");
    if (!readValues(scanner, rules, content, source, reading, table, bounds, store, room, error))
        return false;
    if (!collectStringColumns(scanner, rules, bounds, dataStart, dataLine, source, mappedText,
                              store.get(), room, table, error))
        return false;
    if (store && !finishStoredText(*store, table)) {
        error = storeError(source, errno);
        return false;
    }
    table.store = std::move(store);
    return true;
}

// Whether the headers and the string columns' values are UTF-8. Every byte above 7F of a file
// that parsed lies in one of them: a number, a missing-value word and the blanks around a
// field are ASCII, and a cell holding any other byte is text, which makes its column a string
// column.
bool readTextIsUtf8(const CsvTable& table) {
    for (const CsvColumn& column : table.columns) {
        if (!isUtf8(column.header)) return false;
        if (!column.isString) continue;
        const std::string_view text = column.storedEnds
                                          ? std::string_view(column.storedText,
                                                             column.storedEnds[table.cases])
                                          : std::string_view(column.text);
        if (!isUtf8(text)) return false;
    }
    return true;
}

// Parses the text as UTF-8. Without an encoding given, the text is read as it is and only what
// the reading kept is checked (readTextIsUtf8), so a numeric file costs no pass of its own;
// a text that is not UTF-8 is read again from Windows-1252. A refused file is checked whole
// and read again the same way when it is not UTF-8, so that its message quotes it in UTF-8.
// A converted copy of a case store's text spills to the temporary folder as a compressed
// file's text does.
bool parseInUtf8(std::string_view text, bool mapped, std::string_view source,
                 const CsvOptions& options, CsvTable& table, CsvError& error) {
    if (options.encoding.empty()) {
        const bool parsed = parseText(text, source, options, mapped, table, error);
        if (!parsed && error.number == kErrUseInterrupted) return false;
        if (parsed ? readTextIsUtf8(table) : isUtf8(text, mapped)) return parsed;
        table = CsvTable{};
        error = CsvError{};
    }
    FileContent converted;
    bool used = false;
    if (!textAsUtf8(text, mapped, options.encoding, source, options.caseStore, converted, used,
                    error))
        return false;
    if (!used) return parseText(text, source, options, mapped, table, error);
    const bool parsed = parseText(converted.view(), source, options, converted.mapped(), table,
                                  error);
    if (options.encoding.empty()) table.readAsEncoding = std::string(kWindows1252);
    return parsed;
}

}  // namespace

bool parseCsv(std::string_view content, std::string_view source, const CsvOptions& options,
              CsvTable& table, CsvError& error) {
    table = CsvTable{};
    try {
        const FileKind kind = identifyFileKind(content.substr(0, kKindProbeBytes));
        if (const int refusal = refusalOfKind(kind); refusal != 0) {
            error = CsvError{refusal, std::string(source), std::nullopt};
            return false;
        }
        FileContent inflated;
        if (isCompressed(kind)) {
            if (!decompress(kind, content, source, inflated, error)) return false;
            content = inflated.view();
        }
        return parseInUtf8(content, false, source, options, table, error);
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, std::string(source) + " (not enough memory)",
                         std::nullopt};
        return false;
    }
}

bool parseCsv(std::string_view content, std::string_view source, CsvTable& table, CsvError& error) {
    return parseCsv(content, source, CsvOptions{}, table, error);
}

bool readCsvFile(const std::string& path, CsvTable& table, CsvError& error) {
    return readCsvFile(path, CsvOptions{}, table, error);
}

bool readCsvFile(const std::string& path, const CsvOptions& options, CsvTable& table,
                 CsvError& error) {
    table = CsvTable{};
    try {
        FileContent content;
        // Read into a case store, a compressed file's text goes to a temporary file as it is
        // inflated (the store's reading then lets its pages go behind it).
        if (!readFileContent(path, content, error, options.caseStore, !options.encoding.empty()))
            return false;
        const bool parsed = parseInUtf8(content.view(), content.mapped(), path, options, table,
                                        error);
        // A file shortened under its mapping read as zeros from its new end: whatever the
        // parser made of them, the file is refused as changed.
        if (content.shrankWhileRead()) {
            table = CsvTable{};
            error = CsvError{kErrDataFileChanged, path, std::nullopt};
            return false;
        }
        return parsed;
    } catch (const std::bad_alloc&) {
        table = CsvTable{};
        error = CsvError{kErrDataFileUnreadable, path + " (not enough memory)", std::nullopt};
        return false;
    }
}

}  // namespace orv::kernel
