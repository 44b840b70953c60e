// The second scan of a delimited text, only when some column turned out to hold text: the
// string columns' values, in parallel over the first scan's stretches or in one go, on the
// heap or in the case store.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/core/thread_pool.h"
#include "kernel/data/case_store.h"
#include "kernel/data/csv_parts.h"
#include "kernel/data/csv_scanner.h"
#include "kernel/data/file_content.h"

namespace orv::kernel::csv {
namespace {

// Second scan, over text the first one has already checked: the values of the string columns,
// and, for a string column that is not the row names, how many of its cells are numbers.
bool collectText(Scanner& scanner, const CellRules& rules, CsvTable& table, CsvError& error) {
    const std::size_t n = table.columns.size();
    for (CsvColumn& column : table.columns) {
        if (!column.isString) continue;
        column.offsets.reserve(table.cases + 1);
        column.offsets.push_back(0);
    }
    Field field;
    while (scanner.startRecord()) {
        bool ended = false;
        for (std::size_t c = 0; c < n; ++c) {
            CsvColumn& column = table.columns[c];
            if (ended) {  // past the end of a short row: missing
                if (column.isString)
                    column.offsets.push_back(static_cast<std::uint32_t>(column.text.size()));
                continue;
            }
            if (!scanner.nextField(field, c + 1, error)) return false;
            ended = field.endsRecord;
            if (!column.isString) continue;
            double value = 0.0;
            const CellClass kind = classifyCell(field.text, rules, value);
            if (kind != CellClass::Missing) {
                if (column.text.size() + field.text.size() >
                    std::numeric_limits<std::uint32_t>::max()) {
                    error = CsvError{kErrStringColumnTooLarge, scanner.location(c + 1),
                                     std::nullopt};
                    return false;
                }
                column.text.append(field.text);
                ++(kind == CellClass::Number ? column.reason.numberCells : column.reason.textCells);
            }
            column.offsets.push_back(static_cast<std::uint32_t>(column.text.size()));
        }
    }
    return true;
}

// The string columns' values in one stretch, to be put after those of the stretches before it.
struct TextPart {
    std::vector<std::string> text;                 // by column (string columns only)
    std::vector<std::vector<std::uint32_t>> ends;  // each value's end in `text`
    std::vector<std::size_t> numberCells, textCells;
    bool ok = false;  // false: a value does not fit (the serial scan then says where)
};

struct TextScan {
    const Scanner* pattern;
    const CellRules* rules;
    const CsvTable* table;
    const RecordStretches* bounds;
    bool mappedText;           // its pages go once a stretch is read
    std::size_t firstStretch;  // of the wave being read
    std::vector<TextPart>* parts;
};

bool collectStretchText(const TextScan& scan, std::size_t k, TextPart& part) {
    Scanner scanner = *scan.pattern;
    scanner.seek(scan.bounds->starts[k], scan.bounds->lines[k]);
    const char* until = scan.bounds->starts[k + 1];
    const std::size_t n = scan.table->columns.size();
    part.text.assign(n, std::string());
    part.ends.assign(n, {});
    part.numberCells.assign(n, 0);
    part.textCells.assign(n, 0);
    Field field;
    CsvError ignored;  // the first scan checked every field
    while (scanner.startRecord() && scanner.position() < until) {
        bool ended = false;
        for (std::size_t c = 0; c < n; ++c) {
            if (ended) {  // past the end of a short row: missing
                if (scan.table->columns[c].isString)
                    part.ends[c].push_back(static_cast<std::uint32_t>(part.text[c].size()));
                continue;
            }
            if (!scanner.nextField(field, c + 1, ignored)) return false;
            ended = field.endsRecord;
            if (!scan.table->columns[c].isString) continue;
            double value = 0.0;
            const CellClass kind = classifyCell(field.text, *scan.rules, value);
            std::string& text = part.text[c];
            if (kind != CellClass::Missing) {
                if (text.size() + field.text.size() > std::numeric_limits<std::uint32_t>::max())
                    return false;
                text.append(field.text);
                ++(kind == CellClass::Number ? part.numberCells[c] : part.textCells[c]);
            }
            part.ends[c].push_back(static_cast<std::uint32_t>(text.size()));
        }
    }
    if (scan.mappedText)
        releaseMappedText(std::string_view(
            scan.bounds->starts[k], static_cast<std::size_t>(until - scan.bounds->starts[k])));
    return true;
}

void collectTextPart(void* context, int, std::int64_t first, std::int64_t last) {
    auto& scan = *static_cast<TextScan*>(context);
    for (std::int64_t k = first; k < last; ++k) {
        const auto stretch = scan.firstStretch + static_cast<std::size_t>(k);
        TextPart& part = (*scan.parts)[static_cast<std::size_t>(k)];
        part.ok = collectStretchText(scan, stretch, part);
    }
}

// Puts one stretch's values after those before it, in the store or on the heap; false when a
// heap column would pass 4 GB.
bool appendTextPart(TextPart& part, std::size_t c, CaseStore* store, CsvColumn& column,
                    bool& storeFailed) {
    column.reason.numberCells += part.numberCells[c];
    column.reason.textCells += part.textCells[c];
    if (store) {
        storeFailed = !store->appendText(c, part.text[c], part.ends[c].data(), part.ends[c].size());
        return !storeFailed;
    }
    if (column.text.size() + part.text[c].size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    const auto base = static_cast<std::uint32_t>(column.text.size());
    column.text.append(part.text[c]);
    for (std::uint32_t end : part.ends[c]) column.offsets.push_back(base + end);
    return true;
}

// How the parallel second scan ended.
enum class TextPass { Done, InOneGo, StoreFailed, NoRoom };

// Second scan in parallel, over the stretches of the first, one wave of one stretch a thread
// at a time, each wave put after the one before (in the store, when there is one), so at most
// a wave's values are on the heap while a stored column is read. InOneGo when a stretch could
// not be taken whole (a heap column past 4 GB), for the scan in one go to find the place.
TextPass collectTextInStretches(const Scanner& scanner, const CellRules& rules,
                                const RecordStretches& bounds, bool mappedText, CaseStore* store,
                                TemporaryRoom& room, CsvTable& table, CsvError& error) {
    const std::size_t count = bounds.count();
    const std::size_t waveSize = std::min(count,
                                          static_cast<std::size_t>(std::max(poolThreads(), 1)));
    std::vector<TextPart> parts(waveSize);
    TextScan scan{&scanner, &rules, &table, &bounds, mappedText, 0, &parts};
    for (CsvColumn& column : table.columns) {
        if (!column.isString || store) continue;
        column.offsets.reserve(table.cases + 1);
        column.offsets.push_back(0);
    }
    for (std::size_t at = 0; at < count; at += waveSize) {
        const std::size_t inWave = std::min(waveSize, count - at);
        scan.firstStretch = at;
        parallelFor(static_cast<std::int64_t>(inWave), static_cast<int>(inWave), collectTextPart,
                    &scan);
        for (std::size_t k = 0; k < inWave; ++k)
            if (!parts[k].ok) return TextPass::InOneGo;
        if (store) {
            std::uint64_t bytes = 0;
            for (std::size_t c = 0; c < table.columns.size(); ++c) {
                if (!table.columns[c].isString) continue;
                for (std::size_t k = 0; k < inWave; ++k)
                    bytes += parts[k].text[c].size() +
                             parts[k].ends[c].size() * sizeof(std::uint64_t);
            }
            const char* first = bounds.starts.front();
            const double whole = static_cast<double>(bounds.starts.back() - first);
            const double done =
                whole > 0 ? static_cast<double>(bounds.starts[at + inWave] - first) / whole : 1.0;
            if (!room.allows(bytes, done, error)) return TextPass::NoRoom;
        }
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            CsvColumn& column = table.columns[c];
            if (!column.isString) continue;
            for (std::size_t k = 0; k < inWave; ++k) {
                bool storeFailed = false;
                if (!appendTextPart(parts[k], c, store, column, storeFailed))
                    return storeFailed ? TextPass::StoreFailed : TextPass::InOneGo;
            }
        }
    }
    return TextPass::Done;
}

// The values the scan in one go left on the heap go into the store.
bool moveTextIntoStore(CaseStore& store, CsvTable& table) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        CsvColumn& column = table.columns[c];
        if (!column.isString) continue;
        if (!store.appendText(c, column.text, column.offsets.data() + 1, table.cases)) return false;
        std::string().swap(column.text);
        std::vector<std::uint32_t>().swap(column.offsets);
    }
    return true;
}

}  // namespace

// The second scan: in parallel when the first read several stretches, else (or when a
// stretch could not be taken whole) in one go from the start of the data.
bool collectStringColumns(Scanner& scanner, const CellRules& rules, const RecordStretches& bounds,
                          const char* dataStart, std::size_t dataLine, std::string_view source,
                          bool mappedText, CaseStore* store, TemporaryRoom& room, CsvTable& table,
                          CsvError& error) {
    bool anyText = false;
    for (const CsvColumn& column : table.columns) anyText = anyText || column.isString;
    if (!anyText) return true;
    room.nextScan();
    if (bounds.count() > 1) {
        const TextPass pass = collectTextInStretches(scanner, rules, bounds, mappedText, store,
                                                     room, table, error);
        if (pass == TextPass::StoreFailed) {
            error = storeError(source, errno);
            return false;
        }
        if (pass == TextPass::NoRoom) return false;
        if (pass == TextPass::Done) return true;
        room.nextScan();
    }
    for (std::size_t c = 0; c < table.columns.size(); ++c) {  // in one go, from the start
        CsvColumn& column = table.columns[c];
        column.text.clear();
        column.offsets.clear();
        column.reason.numberCells = column.reason.textCells = 0;
        if (store && column.isString) store->clearText(c);
    }
    scanner.seek(dataStart, dataLine);
    if (!collectText(scanner, rules, table, error)) return false;
    if (store) {
        std::uint64_t bytes = 0;
        for (const CsvColumn& column : table.columns)
            if (column.isString) bytes += column.text.size() + table.cases * sizeof(std::uint64_t);
        if (!room.allows(bytes, 1.0, error)) return false;
    }
    if (store && !moveTextIntoStore(*store, table)) {
        error = storeError(source, errno);
        return false;
    }
    return true;
}

bool finishStoredText(CaseStore& store, CsvTable& table) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        CsvColumn& column = table.columns[c];
        if (!column.isString) continue;
        if (!store.finishText(c)) return false;
        column.storedText = store.textBytes(c);
        column.storedEnds = store.textEnds(c);
    }
    return true;
}

}  // namespace orv::kernel::csv
