// Detection of the delimiter and the decimal mark on the first records of a delimited text,
// and of R's header without a cell for the row names.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/data/csv_parts.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/csv_scanner.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace csv {
namespace {

// One record of the sample: its fields' texts (a quoted field without its quotes; a doubled
// quote left doubled, which no number holds) and whether each was quoted.
struct SampledField {
    std::string_view text;
    bool quoted = false;
};

// The scans ask INTCHK once every kDetectionPollBytes, through the watch parseText sets up.
constexpr std::size_t kDetectionPollBytes = std::size_t{1} << 20;
thread_local DetectionWatch* tDetectionWatch = nullptr;

bool detectionInterrupted() {
    DetectionWatch* watch = tDetectionWatch;
    if (!watch) return false;
    if (!watch->interrupted && INTCHK() == 1) watch->interrupted = true;
    return watch->interrupted;
}

// The first byte of [q, end) at which `stops` holds, or end; null after Ctrl-C.
template <typename Stops>
const char* scanUntil(const char* q, const char* end, Stops stops) {
    while (q < end) {
        const char* slice = q + std::min(static_cast<std::size_t>(end - q), kDetectionPollBytes);
        for (; q < slice; ++q)
            if (stops(*q)) return q;
        if (q < end && detectionInterrupted()) return nullptr;
    }
    return end;
}

// A sampled record keeps at most this many fields: its count only needs to tell the header's
// from a record's, and every file with more columns is refused (kMaxDataColumns). A record of
// one huge line of short fields would otherwise take 16 bytes a field.
constexpr std::size_t kSampledFieldsAtMost = std::size_t{1} << 16;

// The closing quote of a quoted field whose text starts at q ("" stands for one quote), or null
// when none comes before `limit` (or after Ctrl-C).
const char* closingQuote(const char* q, const char* limit) {
    for (;;) {
        q = scanUntil(q, limit, [](char c) { return c == '"'; });
        if (!q || q == limit) return nullptr;
        if (q + 1 < limit && q[1] == '"') {
            q += 2;
            continue;
        }
        return q;
    }
}

// Splits one record at `delimiter`, the way the scanner does but without checking anything;
// returns false at the end of the text, inside an unterminated quote, after Ctrl-C, and when the
// record does not end within `maxBytes` (the header line's limit).
bool sampleRecord(const char*& p, const char* end, char delimiter,
                  std::vector<SampledField>& fields,
                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) {
    fields.clear();
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    if (p == end) return false;
    const char* limit = static_cast<std::size_t>(end - p) > maxBytes ? p + maxBytes : end;
    const auto endsField = [delimiter](char c) { return c == delimiter || c == '\n' || c == '\r'; };
    for (;;) {
        const char* start = p;
        const char* q = scanUntil(p, limit, [delimiter](char c) {
            return !((c == ' ' && delimiter != ' ') || (c == '\t' && delimiter != '\t'));
        });
        if (!q) return false;
        SampledField field;
        if (q < limit && *q == '"') {
            const char* open = q + 1;
            q = closingQuote(open, limit);
            if (!q) return false;
            field = {std::string_view(open, static_cast<std::size_t>(q - open)), true};
            q = scanUntil(q + 1, limit, endsField);
        } else {
            q = scanUntil(start, limit, endsField);
            if (q)
                field = {trimBlanks(std::string_view(start, static_cast<std::size_t>(q - start))),
                         false};
        }
        if (!q) return false;
        if (fields.size() < kSampledFieldsAtMost) fields.push_back(field);
        p = q;
        if (p == limit || *p != delimiter) break;
        ++p;
    }
    if (p == limit && limit != end) return false;  // longer than maxBytes
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return true;
}

// The field counts of the first kDetectionRecords records split at `delimiter`.
std::vector<std::size_t> sampledFieldCounts(std::string_view text, char delimiter) {
    std::vector<std::size_t> counts;
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    while (counts.size() < kDetectionRecords &&
           sampleRecord(
               p, end, delimiter, fields,
               counts.empty() ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max()))
        counts.push_back(fields.size());
    return counts;
}

// R's write.table by default: fields separated by one blank, and every header quoted ("x" "y"),
// also with the row names, which have no header (a header one field short). A blank-separated
// file without quotes (NumPy's savetxt) is not taken for one: its single column is noted.
bool blankSeparatedWithQuotes(std::string_view text) {
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t records = 0, headerFields = 0, recordFields = 0;
    for (;
         records < kDetectionRecords &&
         sampleRecord(p, end, ' ', fields,
                      records == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++records) {
        if (records == 0) {
            if (!std::all_of(fields.begin(), fields.end(),
                             [](const SampledField& f) { return f.quoted; }))
                return false;
            headerFields = fields.size();
            continue;
        }
        if (records == 1) recordFields = fields.size();
        if (fields.size() != recordFields) return false;
    }
    if (records == 0) return false;
    if (records == 1) return headerFields >= 2;
    return recordFields >= 2 && (recordFields == headerFields || recordFields == headerFields + 1);
}

// Two or more fields in the header and as many in every sampled record.
bool splitsConsistently(const std::vector<std::size_t>& counts) {
    if (counts.empty() || counts.front() < 2) return false;
    return std::all_of(counts.begin(), counts.end(),
                       [&](std::size_t n) { return n == counts.front(); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number as a spreadsheet with the decimal comma writes it: [+-]digits,digits[E[+-]digits],
// with at least one digit after the comma.
bool looksLikeDecimalComma(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == t.size() || t[i] != ',') return false;
    const std::size_t afterComma = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == afterComma) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        const std::size_t digits = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == digits) return false;
    }
    return i == t.size();
}

// A whole number of one thousands group as "1,234" writes it: [+-], one to three digits without
// a leading zero, the comma, three digits.
bool looksLikeThousandsGroup(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma > 3 || t[0] == '0') return false;
    if (t.size() != comma + 4) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return c == ',' || isDigit(c); });
}

// A number written with a decimal point ("2.5", ".5", "1.5e3").
bool looksLikeDecimalPoint(std::string_view t) {
    if (t.find('.') == std::string_view::npos) return false;
    double value = 0.0;
    return classifyCell(t, value) == CellClass::Number;
}

}  // namespace

DetectionWatch::DetectionWatch() { tDetectionWatch = this; }
DetectionWatch::~DetectionWatch() { tDetectionWatch = nullptr; }

// A header one field short of every sampled record (two records at least, so that a single
// long row stays an error): R's row names. Rows that all end in an empty field are rows ending
// in a delimiter instead, and reading them as row names would shift every value by one column.
bool headerLacksRowNames(std::string_view text, char delimiter) {
    constexpr std::size_t kFewestRecords = 3;  // the header and two rows
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t records = 0, headerFields = 0;
    bool lastFieldHeld = false;
    for (;
         records < kDetectionRecords &&
         sampleRecord(p, end, delimiter, fields,
                      records == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++records) {
        if (records == 0) {
            headerFields = fields.size();
            continue;
        }
        if (fields.size() != headerFields + 1) return false;
        lastFieldHeld = lastFieldHeld || fields.back().quoted || !fields.back().text.empty();
    }
    return records >= kFewestRecords && lastFieldHeld;
}

}  // namespace csv

// The detection's own steps, in the namespace of the reader's pieces.
using namespace csv;

char detectDelimiter(std::string_view text) {
    std::vector<std::size_t> counts[std::size(kDetectedDelimiters)];
    for (std::size_t d = 0; d < std::size(kDetectedDelimiters); ++d)
        counts[d] = sampledFieldCounts(text, kDetectedDelimiters[d]);
    // A file the comma splits cleanly stays a comma file, whatever else it holds.
    if (splitsConsistently(counts[0])) return kDetectedDelimiters[0];
    std::size_t best = 0, bestFields = 0;
    for (std::size_t d = 1; d < std::size(kDetectedDelimiters); ++d) {
        if (splitsConsistently(counts[d]) && counts[d].front() > bestFields) {
            best = d;
            bestFields = counts[d].front();
        }
    }
    if (bestFields > 0) return kDetectedDelimiters[best];
    if (blankSeparatedWithQuotes(text)) return ' ';
    // A ragged file: the delimiter that splits its header most, so the error names a row.
    for (std::size_t d = 0; d < std::size(kDetectedDelimiters); ++d) {
        if (!counts[d].empty() && counts[d].front() >= 2 && counts[d].front() > bestFields) {
            best = d;
            bestFields = counts[d].front();
        }
    }
    return kDetectedDelimiters[best];
}

char detectDecimalMark(std::string_view text, char delimiter) {
    std::string groupingExample;
    return detectDecimalMark(text, delimiter, groupingExample);
}

char detectDecimalMark(std::string_view text, char delimiter, std::string& groupingExample) {
    groupingExample.clear();
    if (delimiter == ',') return '.';
    std::vector<SampledField> fields;
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t commaNumbers = 0, pointNumbers = 0;
    bool allGrouped = true;
    std::string firstComma;
    for (std::size_t record = 0;
         record < kDetectionRecords &&
         sampleRecord(p, end, delimiter, fields,
                      record == 0 ? kMaxHeaderLineBytes : std::numeric_limits<std::size_t>::max());
         ++record) {
        if (record == 0) continue;  // the header names columns
        for (const SampledField& field : fields) {
            const std::string_view t = trimBlanks(field.text);
            if (looksLikeDecimalComma(t)) {
                if (commaNumbers++ == 0) firstComma = shownText(t);
                allGrouped = allGrouped && looksLikeThousandsGroup(t);
            } else if (looksLikeDecimalPoint(t)) {
                ++pointNumbers;
            }
        }
    }
    const bool comma = commaNumbers > 0 && pointNumbers == 0;
    if (comma && allGrouped) groupingExample = firstComma;
    return comma ? ',' : '.';
}

}  // namespace orv::kernel
