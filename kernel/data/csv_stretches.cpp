// The first scan of a delimited text: the records after the header, cut at line feeds into
// stretches read in parallel (one wave of one stretch a thread at a time), and the value merger
// that puts the stretches' numbers into the table's columns in file order.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/case_store.h"
#include "kernel/data/csv_parts.h"
#include "kernel/data/csv_scanner.h"
#include "kernel/data/file_content.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace csv {
namespace {

std::size_t countByte(std::string_view text, char byte) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (
        (p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p))))) {
        ++count;
        ++p;
    }
    return count;
}

// Line feeds are counted in parallel in parts of at least this many bytes.
constexpr std::int64_t kCountingPartBytes = std::int64_t{1} << 22;

struct LineFeedCount {
    std::string_view text;
    bool mappedText;
    std::vector<std::size_t> counts;  // one a part
};

void countLineFeedsPart(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& c = *static_cast<LineFeedCount*>(context);
    std::size_t count = 0;
    for (std::int64_t at = first; at < last; at += kCountingPartBytes) {
        const std::string_view text = c.text.substr(
            static_cast<std::size_t>(at),
            static_cast<std::size_t>(std::min(kCountingPartBytes, last - at)));
        count += countByte(text, '\n');
        if (c.mappedText) releaseMappedText(text);
    }
    c.counts[static_cast<std::size_t>(part)] = count;
}

// An upper bound of the number of records, to size the columns once: every record but the
// last ends with a line break. The pages of a mapped text are let go behind the count.
std::size_t estimateRecords(std::string_view rest, bool mappedText) {
    LineFeedCount count{rest, mappedText, {}};
    const auto bytes = static_cast<std::int64_t>(rest.size());
    const int parts = partsFor(bytes, kCountingPartBytes);
    count.counts.assign(static_cast<std::size_t>(parts), 0);
    parallelFor(bytes, parts, countLineFeedsPart, &count);
    std::size_t breaks = 0;
    for (std::size_t n : count.counts) breaks += n;
    if (breaks == 0) breaks = countByte(rest, '\r');  // perhaps lone CR line ends
    return std::min(breaks + 1, kMaxDataCases);
}

// An upper bound of the number of records from the size of the text alone: every record has
// exactly `fields` fields, so fields - 1 delimiters, and all but the last a line break; n
// records take at least n fields - 1 bytes.
std::size_t recordsAtMost(std::string_view rest, std::size_t fields) {
    return std::min((rest.size() + 1) / std::max<std::size_t>(fields, 1) + 1, kMaxDataCases);
}

// What one stretch of records makes of a column.
struct StretchColumn {
    bool isString = false;
    std::vector<double> numbers;  // numeric so far: one value per record of the stretch
    std::size_t textLine = 0;     // the line of the cell that made it a string column here
    std::string textCell;
    std::size_t reservedLine = 0;  // the first cell holding the reserved code (0: none)
};

// The records that start in [from, until) of the text, read by one scanner. A stretch is read
// as if `from` were a record start on line `fromLine`; whether it was is checked afterwards.
struct Stretch {
    const char* from = nullptr;
    const char* until = nullptr;
    std::size_t fromLine = 1;
    std::size_t rowLimit = kMaxDataCases;  // records the file may still take
    // Results: the first record's start and line, where the next record starts and its line.
    const char* begin = nullptr;
    std::size_t beginLine = 1;
    const char* end = nullptr;
    std::size_t endLine = 1;
    std::size_t rows = 0;
    std::size_t shortRows = 0;       // rows with fewer fields than the header
    std::size_t firstShortLine = 0;  // the first one's line
    std::vector<StretchColumn> columns;
    bool ok = false;
    CsvError error;
};

// A stretch's results before it is read.
void resetStretch(Stretch& stretch) {
    stretch.rows = 0;
    stretch.shortRows = 0;
    stretch.firstShortLine = 0;
    for (StretchColumn& column : stretch.columns) {
        column.numbers.clear();
        column.textLine = 0;
        column.reservedLine = 0;
    }
}

// One cell into its column: while the column is numeric, its number or the missing-value code;
// a cell of text makes it a string column and drops its numbers. False on a malformed field.
bool readCell(Scanner& scanner, const CellRules& rules, bool numericCodes, std::size_t c,
              StretchColumn& column, Field& field, bool& endsRecord, CsvError& error) {
    double value = 0.0;
    bool isNumber = false;
    if (!column.isString && scanner.tryNumber(value, endsRecord)) {
        isNumber = true;
    } else {
        if (!scanner.nextField(field, c + 1, error)) return false;
        endsRecord = field.endsRecord;
        if (!column.isString) {
            switch (classifyCell(field.text, rules, value)) {
                case CellClass::Missing: column.numbers.push_back(kMissingCode); break;
                case CellClass::Number: isNumber = true; break;
                case CellClass::Text:
                    column.isString = true;
                    column.textLine = scanner.fieldLine();
                    column.textCell = shownText(trimBlanks(field.text));
                    std::vector<double>().swap(column.numbers);
                    break;
            }
        }
    }
    if (isNumber && numericCodes && rules.isMissingValue(value)) {
        column.numbers.push_back(kMissingCode);
        isNumber = false;
    }
    if (isNumber) {
        if (value == kMissingCode && column.reservedLine == 0)
            column.reservedLine = scanner.fieldLine();
        column.numbers.push_back(value);
    }
    return true;
}

// One record's cells; false on a fault (in stretch.error).
bool readRecord(Scanner& scanner, const CellRules& rules, bool numericCodes, Stretch& stretch,
                Field& field) {
    const std::size_t n = stretch.columns.size();
    const std::size_t recordLine = scanner.line();
    for (std::size_t c = 0; c < n; ++c) {
        bool endsRecord = false;
        if (!readCell(scanner, rules, numericCodes, c, stretch.columns[c], field, endsRecord,
                      stretch.error))
            return false;
        if (endsRecord && c + 1 < n) {
            // A short row: the fields it lacks at its end are missing, as R's read.csv
            // (fill) and pandas read them; USE counts such rows in a note.
            for (std::size_t m = c + 1; m < n; ++m)
                if (!stretch.columns[m].isString)
                    stretch.columns[m].numbers.push_back(kMissingCode);
            if (stretch.shortRows++ == 0) stretch.firstShortLine = recordLine;
            break;
        }
        if (!endsRecord && c + 1 == n) {
            stretch.error = CsvError{kErrTooManyFields, scanner.location(n + 1),
                                     static_cast<int>(n)};
            return false;
        }
    }
    ++stretch.rows;
    return true;
}

// First scan of a stretch: every record's fields are checked and the numeric columns stored; a
// column whose cell is text becomes a string column and its numbers are dropped.
bool readStretch(const Scanner& pattern, const CellRules& rules, Stretch& stretch) {
    Scanner scanner = pattern;
    scanner.seek(stretch.from, stretch.fromLine);
    const bool numericCodes = !rules.missingValues.empty();
    resetStretch(stretch);
    Field field;
    bool started = false;
    while (scanner.startRecord() && scanner.position() < stretch.until) {
        if (!started) {
            stretch.begin = scanner.position();
            stretch.beginLine = scanner.line();
            started = true;
        }
        if (stretch.rows == stretch.rowLimit) {
            stretch.error = CsvError{kErrTooManyCases, scanner.location(1),
                                     static_cast<int>(kMaxDataCases)};
            return false;
        }
        if (!readRecord(scanner, rules, numericCodes, stretch, field)) return false;
    }
    stretch.end = scanner.position();
    stretch.endLine = scanner.line();
    if (!started) {
        stretch.begin = stretch.end;
        stretch.beginLine = stretch.endLine;
    }
    return true;
}

// Bytes of text one stretch holds when the records are read in parallel: large enough that a
// thread's start-up and the merge are small beside the parsing, small enough that a wave of
// stretches (one per thread) keeps its numbers in the caches' reach and off the memory peak.
constexpr std::size_t kStretchBytes = std::size_t{4} << 20;
std::size_t gStretchBytes = kStretchBytes;  // a test makes it small

// The start of the line after `p` (or `end`): a candidate record start. It is one only when the
// line break is not inside a quoted field, which the reading of the stretch before it shows.
const char* nextLineStart(const char* p, const char* end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return lf ? static_cast<const char*>(lf) + 1 : end;
}

// The stretches' cut points: about every kStretchBytes, each just after a line feed.
std::vector<const char*> stretchCuts(const char* first, const char* end, std::size_t bytes) {
    std::vector<const char*> cuts{first};
    while (static_cast<std::size_t>(end - cuts.back()) > bytes) {
        const char* cut = nextLineStart(cuts.back() + bytes, end);
        if (cut >= end) break;
        cuts.push_back(cut);
    }
    cuts.push_back(end);
    return cuts;
}

// The columns as readValues found them, and the stretches it merges into them, in file order.
class ValueMerger {
public:
    // The numbers go to `store` when there is one, else onto the heap, sized for `estimate`.
    ValueMerger(CsvTable& table, std::string_view source, std::size_t estimate, CaseStore* store)
        : table_(table),
          source_(source),
          store_(store),
          reservedLine_(table.columns.size(), 0),
          stored_(table.columns.size(), 0),
          writeError_(table.columns.size(), 0) {
        if (store) return;
        for (CsvColumn& column : table.columns) {
            if (column.isString) continue;
            column.numbers.reserve(estimate);
            adviseHugePages(column.numbers.data(), estimate * sizeof(double));
        }
    }

    // Stretches read from their true starts, each one's lines `shifts[k]` short of the file's.
    // The columns are independent, so they take them in parallel.
    void merge(std::vector<Stretch>& stretches, std::size_t count,
               const std::vector<std::size_t>& shifts) {
        stretches_ = &stretches;
        count_ = count;
        shifts_ = &shifts;
        const auto columns = static_cast<std::int64_t>(table_.columns.size());
        parallelFor(columns, static_cast<int>(columns), mergePart, this);
        for (std::size_t k = 0; k < count; ++k) table_.cases += stretches[k].rows;
    }

    // The reserved missing-value code refuses the file only in a column that stayed numeric.
    bool finish(CsvError& error) {
        for (int code : writeError_) {
            if (code != 0) {
                error = storeError(source_, code);
                return false;
            }
        }
        for (std::size_t c = 0; c < table_.columns.size(); ++c) {
            if (!table_.columns[c].isString && reservedLine_[c] != 0) {
                error = CsvError{kErrReservedValue, cellLocation(source_, reservedLine_[c], c + 1),
                                 std::nullopt};
                return false;
            }
        }
        return true;
    }

private:
    static void mergePart(void* context, int, std::int64_t first, std::int64_t last) {
        auto& self = *static_cast<ValueMerger*>(context);
        for (std::int64_t c = first; c < last; ++c) self.mergeColumn(static_cast<std::size_t>(c));
    }

    void mergeColumn(std::size_t c) {
        CsvColumn& column = table_.columns[c];
        for (std::size_t k = 0; k < count_ && !column.isString; ++k) {
            StretchColumn& part = (*stretches_)[k].columns[c];
            const std::size_t shift = (*shifts_)[k];
            if (part.isString) {
                column.isString = true;
                column.reason.line = part.textLine + shift;
                column.reason.cell = std::move(part.textCell);
                std::vector<double>().swap(column.numbers);
                column.stored = nullptr;
                break;
            }
            if (part.reservedLine != 0 && reservedLine_[c] == 0)
                reservedLine_[c] = part.reservedLine + shift;
            if (store_) {
                if (!store_->write(c, stored_[c], part.numbers.data(), part.numbers.size()) &&
                    writeError_[c] == 0)
                    writeError_[c] = errno;
                stored_[c] += part.numbers.size();
                column.stored = store_->column(c);
            } else if (column.numbers.empty() && column.numbers.capacity() < part.numbers.size())
                column.numbers.swap(part.numbers);
            else
                column.numbers.insert(column.numbers.end(), part.numbers.begin(),
                                      part.numbers.end());
        }
    }

    CsvTable& table_;
    std::string_view source_;
    CaseStore* store_;
    std::vector<std::size_t> reservedLine_;
    std::vector<std::size_t> stored_;  // numbers written into the store, by column
    std::vector<int> writeError_;      // the first failed write's errno, by column
    std::vector<Stretch>* stretches_ = nullptr;
    std::size_t count_ = 0;
    const std::vector<std::size_t>* shifts_ = nullptr;
};

struct StretchWave {
    const Scanner* pattern;
    const CellRules* rules;
    std::vector<Stretch>* stretches;
};

void readStretchPart(void* context, int, std::int64_t first, std::int64_t last) {
    auto& wave = *static_cast<StretchWave*>(context);
    for (std::int64_t k = first; k < last; ++k) {
        Stretch& stretch = (*wave.stretches)[static_cast<std::size_t>(k)];
        stretch.ok = readStretch(*wave.pattern, *wave.rules, stretch);
    }
}

// The progress display (on a terminal, once the reading has lasted long enough to notice)
// counts mebibytes of the text.
void showReading(std::size_t done, std::size_t total) {
    const int counter = static_cast<int>(done >> 20);
    const int whole = static_cast<int>(total >> 20) + 1;
    const int mode = kProgressWholeWork;
    SHOTIM_EX(done == total ? &whole : &counter, &whole, &mode);
}

// Between two waves: Ctrl-C ends the reading (the caller drops what was read, and the case
// store with it), else the progress display moves on.
bool betweenWaves(std::string_view rest, std::size_t done, CsvError& error) {
    if (INTCHK()) {
        error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
        return false;
    }
    showReading(done, rest.size());
    return true;
}

// A stretch starts from the column types found before it: a string column's cells need no
// reading as numbers.
void startTypes(const CsvTable& table, Stretch& stretch) {
    for (std::size_t c = 0; c < table.columns.size(); ++c)
        stretch.columns[c].isString = table.columns[c].isString;
}

// First scan over the records from the scanner's position. With more than one thread the text
// is cut at line feeds into stretches read in parallel, one wave of one stretch a thread at a
// time. A cut is a guess: a line feed inside a quoted field is no record boundary. The stretches
// are then taken in file order; one that did not start where the one before it ended (its
// start lay inside a quoted field), or that failed, is read again on this thread from the true
// start and line, so every value, type, line number and error is the one a reading in one go
// gives.
//
// With a case store the stretches are read in waves on one thread too, so neither the numbers
// nor (when it is mapped) the file's text are held in memory whole: each wave is written into
// the store and its pages, and the text it read, are taken out of memory.
class ValueReading {
public:
    ValueReading(Scanner& scanner, const CellRules& rules, std::string_view content,
                 std::string_view source, const TextReading& reading, CsvTable& table,
                 TemporaryRoom& room)
        : scanner_(scanner),
          rules_(rules),
          source_(source),
          reading_(reading),
          table_(table),
          room_(room),
          first_(scanner.position()),
          end_(content.data() + content.size()),
          rest_(first_, static_cast<std::size_t>(end_ - first_)) {}

    bool run(RecordStretches& bounds, std::shared_ptr<CaseStore>& storeOut, CsvError& error) {
        // The store needs no count: its map takes a bound (addresses only, about 8 bytes for
        // each byte of text), and its files' room grows as they are written. Counting the line
        // feeds first cost a pass over the whole text (about a seventh of a reading on 8
        // threads). Where the system will not map that much (a limit on the address space), the
        // count sizes it.
        estimate_ = reading_.caseStore ? recordsAtMost(rest_, table_.columns.size())
                                       : estimateRecords(rest_, reading_.mappedText);
        const int threads = std::max(
            partsFor(static_cast<std::int64_t>(rest_.size() / gStretchBytes), 1), 1);
        if (reading_.caseStore && !createStore(error)) return false;
        const std::vector<const char*> cuts = threads > 1 || store_
                                                  ? stretchCuts(first_, end_, gStretchBytes)
                                                  : std::vector<const char*>{first_, end_};
        const std::size_t count = cuts.size() - 1;
        const bool inOneGo = count == 1 && !store_;
        // Read in one go, the stretch's columns become the table's; else the table's are filled
        // stretch by stretch.
        ValueMerger merger(table_, source_, inOneGo ? 0 : estimate_, store_.get());
        prepareWave(std::min<std::size_t>(count, static_cast<std::size_t>(threads)), inOneGo);
        trueStart_ = first_;
        trueLine_ = scanner_.line();
        const char* released = first_;  // the text before it is out of memory
        for (std::size_t at = 0; at < count; at += wave_.size()) {
            if (at > 0 &&
                !betweenWaves(rest_, static_cast<std::size_t>(trueStart_ - first_), error))
                return false;
            const std::size_t inWave = std::min(wave_.size(), count - at);
            if (!readWave(cuts, at, inWave, bounds, error)) return false;
            if (store_ && !room_.allows(waveBytes(inWave), doneFraction(), error)) return false;
            merger.merge(wave_, inWave, shifts_);
            if (reading_.mappedText) {
                releaseMappedText(
                    std::string_view(released, static_cast<std::size_t>(trueStart_ - released)));
                released = trueStart_;
            }
        }
        bounds.starts.push_back(trueStart_);
        bounds.lines.push_back(trueLine_);
        if (count > 1) showReading(rest_.size(), rest_.size());
        if (!merger.finish(error)) return false;
        if (store_)
            for (std::size_t c = 0; c < table_.columns.size(); ++c)
                if (table_.columns[c].isString) store_->discard(c);
        storeOut = std::move(store_);
        if (estimate_ > table_.cases + table_.cases / 4 + 1024)
            for (CsvColumn& column : table_.columns) column.numbers.shrink_to_fit();
        return true;
    }

private:
    bool createStore(CsvError& error) {
        int code = 0;
        store_ = CaseStore::create(table_.columns.size(), estimate_, code);
        if (!store_ && code == ENOMEM) {
            estimate_ = estimateRecords(rest_, reading_.mappedText);
            store_ = CaseStore::create(table_.columns.size(), estimate_, code);
        }
        if (!store_) {
            error = storeError(source_, code);
            return false;
        }
        return true;
    }

    // One stretch a thread; read in one go, the numeric columns sized once for the estimate.
    void prepareWave(std::size_t size, bool inOneGo) {
        wave_.resize(size);
        shifts_.assign(size, 0);
        for (Stretch& stretch : wave_) {
            stretch.columns.resize(table_.columns.size());
            for (std::size_t c = 0; c < table_.columns.size(); ++c) {
                StretchColumn& column = stretch.columns[c];
                column.isString = table_.columns[c].isString;
                if (inOneGo && !column.isString) {
                    column.numbers.reserve(estimate_);
                    adviseHugePages(column.numbers.data(), estimate_ * sizeof(double));
                }
            }
        }
    }

    // Reads the wave's stretches in parallel, then takes them in file order.
    bool readWave(const std::vector<const char*>& cuts, std::size_t at, std::size_t inWave,
                  RecordStretches& bounds, CsvError& error) {
        for (std::size_t k = 0; k < inWave; ++k) {
            wave_[k].from = k == 0 ? trueStart_ : cuts[at + k];
            wave_[k].fromLine = k == 0 ? trueLine_ : 1;
            wave_[k].until = cuts[at + k + 1];
            wave_[k].rowLimit = kMaxDataCases;
            startTypes(table_, wave_[k]);
        }
        StretchWave context{&scanner_, &rules_, &wave_};
        parallelFor(static_cast<std::int64_t>(inWave), static_cast<int>(inWave), readStretchPart,
                    &context);
        for (std::size_t k = 0; k < inWave; ++k)
            if (!takeStretch(k, bounds, error)) return false;
        return true;
    }

    // Stretch k follows the true start: read again from there when it did not start there, or
    // failed, or passed the case limit; its lines shifted to the file's.
    bool takeStretch(std::size_t k, RecordStretches& bounds, CsvError& error) {
        Stretch& stretch = wave_[k];
        const std::size_t rowsLeft = kMaxDataCases - rowsBefore_;
        if (!stretch.ok || stretch.begin != trueStart_ || stretch.rows > rowsLeft) {
            stretch.from = trueStart_;
            stretch.fromLine = trueLine_;
            stretch.rowLimit = rowsLeft;
            startTypes(table_, stretch);
            if (!readStretch(scanner_, rules_, stretch)) {
                error = stretch.error;
                return false;
            }
        }
        // How far the stretch's line numbers fall short of the file's. A stretch read from
        // the true start knows the true line of that start; one read from its cut knows the
        // line of its first record, which is the true start. (A stretch of empty lines has
        // no record: its begin is where the blank lines end, not a line to shift by.)
        shifts_[k] = stretch.from == trueStart_ ? trueLine_ - stretch.fromLine
                                                : trueLine_ - stretch.beginLine;
        rowsBefore_ += stretch.rows;
        if (stretch.shortRows > 0) {
            if (table_.shortRows == 0)
                table_.firstShortRowLine = stretch.firstShortLine + shifts_[k];
            table_.shortRows += stretch.shortRows;
        }
        bounds.starts.push_back(trueStart_);
        bounds.lines.push_back(trueLine_);
        trueStart_ = stretch.end;
        trueLine_ = stretch.endLine + shifts_[k];
        return true;
    }

    // What the merge will write into the store: the numbers of the columns still numeric.
    std::uint64_t waveBytes(std::size_t inWave) const {
        std::uint64_t bytes = 0;
        for (std::size_t c = 0; c < table_.columns.size(); ++c) {
            for (std::size_t k = 0; k < inWave && !table_.columns[c].isString; ++k) {
                const StretchColumn& part = wave_[k].columns[c];
                if (part.isString) break;
                bytes += part.numbers.size() * sizeof(double);
            }
        }
        return bytes;
    }

    double doneFraction() const {
        return rest_.empty()
                   ? 1.0
                   : static_cast<double>(trueStart_ - first_) / static_cast<double>(rest_.size());
    }

    Scanner& scanner_;
    const CellRules& rules_;
    std::string_view source_;
    const TextReading& reading_;
    CsvTable& table_;
    TemporaryRoom& room_;
    const char* first_;
    const char* end_;
    std::string_view rest_;
    std::size_t estimate_ = 0;
    std::shared_ptr<CaseStore> store_;
    std::vector<Stretch> wave_;
    std::vector<std::size_t> shifts_;
    const char* trueStart_ = nullptr;
    std::size_t trueLine_ = 1;
    std::size_t rowsBefore_ = 0;
};

}  // namespace

CsvError storeError(std::string_view source, int code) {
    return CsvError{kErrDataFileUnreadable,
                    std::string(source) + " (" + caseStoreErrorText(code) + ")", std::nullopt};
}

bool readValues(Scanner& scanner, const CellRules& rules, std::string_view content,
                std::string_view source, const TextReading& reading, CsvTable& table,
                RecordStretches& bounds, std::shared_ptr<CaseStore>& storeOut, TemporaryRoom& room,
                CsvError& error) {
    ValueReading values(scanner, rules, content, source, reading, table, room);
    return values.run(bounds, storeOut, error);
}

}  // namespace csv

void setReadStretchBytes(std::size_t bytes) {
    csv::gStretchBytes = bytes > 0 ? bytes : csv::kStretchBytes;
}

}  // namespace orv::kernel
