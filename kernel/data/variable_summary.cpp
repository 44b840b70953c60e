// Summaries of the variables for DESCRIBE.
#include "kernel/data/variable_summary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include "kernel/core/constants.h"
#include "kernel/core/utf8.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/readstat_reader.h"
#include "kernel/messages/catalog.h"
#include "kernel/output/output.h"
#include "platform/exact_sums.h"
#include "platform/kernel_services.h"
#include "platform/summary_state.h"

namespace orv::kernel {
namespace {

// Counts are printed in this many characters at least.
constexpr int kCountWidth = 7;
// Columns are separated by this many blanks.
constexpr int kColumnGap = 2;

enum Column {
    kName,
    kHeader,
    kLabel,
    kType,
    kValid,
    kMissing,
    kCoded,
    kMean,
    kDeviation,
    kMinimum,
    kMaximum,
    kDistinct,
    kValueLabels,
    kColumns
};

// The message of each column's heading.
constexpr int kHeadingMessages[kColumns] = {
    kMsgHeadVariable,       kMsgHeadVariable + 1, kMsgStatHeadLabel,    kMsgHeadVariable + 2,
    kMsgHeadVariable + 3,   kMsgHeadVariable + 4, kMsgStatHeadCoded,    kMsgHeadVariable + 5,
    kMsgHeadVariable + 6,   kMsgHeadVariable + 7, kMsgHeadVariable + 8, kMsgHeadDistinct,
    kMsgStatHeadValueLabels};

// A column of hundreds of millions of values takes a minute to summarise, and so do a hundred
// thousand short ones: Ctrl-C is polled, and the progress display moves on, every this many
// values of the whole table, however they fall into columns (about a millisecond's work; a
// column counts one value more for what its start costs).
constexpr std::size_t kSummaryPollValues = std::size_t{1} << 16;
// The progress display counts in these steps of the table's values.
constexpr std::size_t kSummaryProgressSteps = 1000;

// The values of the table summarised so far, and of the whole table (0: not known, no bar).
struct SummaryPace {
    std::size_t done = 0;
    std::size_t total = 0;
};
SummaryPace gPace;

void showSummaryProgress() {
    if (gPace.total == 0) return;
    const std::size_t done = std::min(gPace.done, gPace.total);
    const int counter = static_cast<int>(done * kSummaryProgressSteps / gPace.total);
    const int total = static_cast<int>(kSummaryProgressSteps);
    const int mode = kProgressWholeWork;
    SHOTIM_EX(&counter, &total, &mode);
}

// Counts one value; true when the poll then due found an interrupt. (The argument, the value's
// place in its column, no longer decides the moment: the count over the table does.)
bool interruptedAt(std::size_t /*k*/) {
    if (++gPace.done % kSummaryPollValues != 0) return false;
    showSummaryProgress();
    return INTCHK() == 1;
}

// ----- a long column on the threads ------------------------------------------------------------

// A numeric column of at least this many values is summarised on the threads (when there are
// several): below it, handing rounds to the threads costs more than it saves.
constexpr std::size_t kParallelSummaryValues = std::size_t{1} << 18;
// The most parts of a round.
constexpr int kMaxSummaryParts = 16;

// The count, extremes and binary range of the valid values of a stretch of a column, as the
// serial loop forms them: the first valid value (a NaN there makes both extremes NaN, as the
// loop's comparisons then never replace it), the first occurrence of the smallest and of the
// largest of the others.
struct StretchStats {
    std::size_t valid = 0, missing = 0, nans = 0;
    bool any = false;                     // a valid value that is a number
    double first = 0.0;                   // the first valid value (valid > 0)
    double minimum = 0.0, maximum = 0.0;  // of the valid values that are numbers (any)
    exact_sums::Range range;

    void take(double x) {
        if (x == kMissingCode) {
            ++missing;
            return;
        }
        if (valid++ == 0) first = x;
        range.include(x);
        if (std::isnan(x)) {
            ++nans;
            return;
        }
        if (!any || x < minimum) minimum = x;
        if (!any || x > maximum) maximum = x;
        any = true;
    }
    // this, then `later`.
    void append(const StretchStats& later) {
        if (later.valid > 0 && valid == 0) first = later.first;
        valid += later.valid;
        missing += later.missing;
        nans += later.nans;
        if (later.any) {
            if (!any || later.minimum < minimum) minimum = later.minimum;
            if (!any || later.maximum > maximum) maximum = later.maximum;
            any = true;
        }
        if (!later.range.finite) range.finite = false;
        if (later.range.any) {
            range.lowest = range.any ? std::min(range.lowest, later.range.lowest)
                                     : later.range.lowest;
            range.highest = range.any ? std::max(range.highest, later.range.highest)
                                      : later.range.highest;
            range.any = true;
        }
    }
};

// A set of distinct doubles by their bits (open addressing, linear probing). -0 is taken as 0;
// a NaN is never put in (the serial set never finds one again: each counts as distinct).
class alignas(64) DistinctSet {  // a cache line of its own: parts insert side by side
public:
    std::size_t size() const { return count_; }
    void insert(std::uint64_t key, std::uint64_t hash) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (slots_[i] == key) return;
            if (slots_[i] == kEmpty) {
                slots_[i] = key;
                ++count_;
                return;
            }
        }
    }

private:
    // A NaN's bits: never a key.
    static constexpr std::uint64_t kEmpty = 0x7FF8DEADBEEF0001ULL;
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(slots_.size() * 2, 1024), kEmpty);
        old.swap(slots_);
        count_ = 0;
        for (const std::uint64_t key : old)
            if (key != kEmpty) insert(key, hashOf(key));
    }

public:
    // The splitmix64 finaliser (Steele, Lea and Flood 2014): every bit of the key moves the low
    // bits (the slot) and the high ones (the part that owns the value).
    static std::uint64_t hashOf(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// The work of the threads on one column: in each round, part k hashes its share of the round's
// stretch, forms its stats (appended in part order) and hands each value to the part that owns
// its hash; then each part adds the values it owns to its own set (so every distinct value lands
// in one set, and the sets' sizes add up).
struct ColumnRounds {
    const double* values = nullptr;
    std::size_t first = 0, last = 0;  // the round's stretch
    int parts = 1;
    std::array<DistinctSet, kMaxSummaryParts> sets;
    std::array<StretchStats, kMaxSummaryParts> stats;
    // The second pass: the exact sums of each part's share of the stretches, in the column's unit.
    exact_sums::Range range;
    int unit = 0;
    std::array<exact_sums::ColumnSums, kMaxSummaryParts> sums;

    // Part k's share of the stretch.
    std::size_t shareStart(int part) const {
        return first +
               (last - first) * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    }
    static void sumsBody(void* context, int part, std::int64_t, std::int64_t) {
        auto& c = *static_cast<ColumnRounds*>(context);
        const std::size_t from = c.shareStart(part);
        exact_sums::addColumn(c.values + from, c.shareStart(part + 1) - from, kMissingCode, c.range,
                              c.unit, c.sums[static_cast<std::size_t>(part)]);
    }

    // The values of part k's share that part o owns: key and hash, pair after pair (kept from
    // round to round, so a round allocates nothing once they have grown).
    std::array<std::array<std::vector<std::uint64_t>, kMaxSummaryParts>, kMaxSummaryParts> owned;

    // First loop of a round: part k hashes its share once, forms its stats and hands each value
    // to the part that owns its hash.
    static void shareBody(void* context, int part, std::int64_t, std::int64_t) {
        auto& c = *static_cast<ColumnRounds*>(context);
        const auto k = static_cast<std::size_t>(part);
        const auto owners = static_cast<std::uint64_t>(c.parts);
        auto& out = c.owned[k];
        StretchStats share;
        const std::size_t to = c.shareStart(part + 1);
        for (std::size_t i = c.shareStart(part); i < to; ++i) {
            const double x = c.values[i];
            share.take(x);
            if (x == kMissingCode || std::isnan(x)) continue;
            const std::uint64_t key = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
            const std::uint64_t hash = DistinctSet::hashOf(key);
            auto& to_owner = out[((hash >> 32) * owners) >> 32];
            to_owner.push_back(key);
            to_owner.push_back(hash);
        }
        c.stats[k] = share;
    }
    // Second loop: part o puts into its set the values every share handed to it.
    static void ownBody(void* context, int part, std::int64_t, std::int64_t) {
        auto& c = *static_cast<ColumnRounds*>(context);
        const auto o = static_cast<std::size_t>(part);
        DistinctSet& set = c.sets[o];
        for (int k = 0; k < c.parts; ++k) {
            std::vector<std::uint64_t>& in = c.owned[static_cast<std::size_t>(k)][o];
            for (std::size_t i = 0; i + 1 < in.size(); i += 2) set.insert(in[i], in[i + 1]);
            in.clear();
        }
    }
};

// The parts of the rounds, and the rounds' pool team, for the column being summarised.
struct ParallelColumn {
    const std::vector<double>* values;
    VariableSummary* summary;
    bool complete = true;
    bool moments = false;  // the mean and deviation from the exact sums
    ColumnRounds rounds;
};

// The exact sums of the column in parts, merged (exactly: the bits of one pass), in rounds
// polled between them; false after an interrupt.
bool sumColumnOnThreads(ParallelColumn& p) {
    ColumnRounds& r = p.rounds;
    if (!exact_sums::unitOf(r.range, r.unit)) return true;
    const std::size_t n = p.values->size();
    const std::size_t round = kSummaryPollValues * static_cast<std::size_t>(r.parts);
    for (int k = 0; k < r.parts; ++k) r.sums[static_cast<std::size_t>(k)] = {};
    for (std::size_t at = 0; at < n; at += round) {
        r.first = at;
        r.last = std::min(n, at + round);
        parallelFor(r.parts, r.parts, &ColumnRounds::sumsBody, &r);
        if (INTCHK() == 1) return false;
    }
    exact_sums::ColumnSums total;
    total.range = r.range;
    total.unit = r.unit;
    for (int k = 0; k < r.parts; ++k)
        exact_sums::mergeColumn(total, r.sums[static_cast<std::size_t>(k)]);
    VariableSummary& s = *p.summary;
    p.moments = exact_sums::finishColumn(total, r.unit, kMissingCode, s.mean, s.standardDeviation);
    if (p.moments) s.sums = total;  // as the serial pass keeps them, for a distributed DESCRIBE
    return true;
}

// The rounds end where the serial loop polls (every kSummaryPollValues values of the table), so
// the polls, the progress display and an interrupt come at the same values on any thread count.
void runColumnRounds(void* context) {
    auto& p = *static_cast<ParallelColumn*>(context);
    ColumnRounds& r = p.rounds;
    StretchStats total;
    const std::size_t n = p.values->size();
    r.values = p.values->data();
    for (std::size_t at = 0; at < n;) {
        const std::size_t toPoll = kSummaryPollValues - gPace.done % kSummaryPollValues;
        r.first = at;
        r.last = std::min(n, at + toPoll);
        parallelFor(r.parts, r.parts, &ColumnRounds::shareBody, &r);
        parallelFor(r.parts, r.parts, &ColumnRounds::ownBody, &r);
        for (int k = 0; k < r.parts; ++k) total.append(r.stats[static_cast<std::size_t>(k)]);
        gPace.done += r.last - r.first;
        at = r.last;
        if (gPace.done % kSummaryPollValues == 0) {
            showSummaryProgress();
            if (INTCHK() == 1) {
                p.complete = false;
                return;
            }
        }
    }
    VariableSummary& s = *p.summary;
    s.valid = total.valid;
    s.missing = total.missing;
    s.minimum = s.maximum = kMissingCode;
    if (total.valid > 0) {
        const bool nanFirst = std::isnan(total.first);
        s.minimum = nanFirst ? total.first : total.minimum;
        s.maximum = nanFirst ? total.first : total.maximum;
    }
    std::size_t distinct = total.nans;
    for (int k = 0; k < r.parts; ++k) distinct += r.sets[static_cast<std::size_t>(k)].size();
    s.distinct = distinct;
    r.range = total.range;
    p.complete = sumColumnOnThreads(p);
}

// The count, extremes, distinct values and (where the exact sums hold the column) the mean and
// deviation of a long column on the threads, the same numbers as the serial loop; false after an
// interrupt. `moments` says whether the mean and deviation are set. A part that fails (memory
// for its set) is carried back, as an exception here, once every part has stopped (the pool's
// guarantee).
bool summarizeOnThreads(const std::vector<double>& values, VariableSummary& s, bool& moments) {
    auto column = std::make_unique<ParallelColumn>();
    column->values = &values;
    column->summary = &s;
    column->rounds.parts = std::min(poolThreads(), kMaxSummaryParts);
    parallelTeam(column->rounds.parts, &runColumnRounds, column.get());
    moments = column->moments;
    return column->complete;
}

// False after an interrupt (the summary then incomplete).
bool summarizeNumbers(const std::vector<double>& values, VariableSummary& s) {
    s.minimum = s.maximum = kMissingCode;
    // Exact sums give the mean correctly rounded and the deviation from the correctly rounded
    // variance; values they cannot hold (not finite, too wide a span) keep Welford's.
    bool exact = false;
    if (values.size() >= kParallelSummaryValues && poolThreads() > 1) {
        if (!summarizeOnThreads(values, s, exact)) return false;
    } else {
        std::unordered_set<double> seen;  // -0 and 0 are one value
        exact_sums::Range range;          // of the valid values, for their exact sums
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (interruptedAt(k)) return false;
            const double x = values[k];
            if (x == kMissingCode) {
                ++s.missing;
                continue;
            }
            ++s.valid;
            if (s.valid == 1 || x < s.minimum) s.minimum = x;
            if (s.valid == 1 || x > s.maximum) s.maximum = x;
            range.include(x);
            seen.insert(x);
        }
        s.distinct = seen.size();
        exact = exact_sums::columnSums(values.data(), values.size(), kMissingCode, range, s.sums) &&
                exact_sums::columnMomentsOf(s.sums, kMissingCode, s.mean, s.standardDeviation);
    }
    if (exact) {
        s.exactSums = true;  // s.sums hold the column, for a distributed DESCRIBE
        return true;
    }
    // Welford: the new mean, then the sum of squared deviations with old and new means.
    double mean = 0.0, squares = 0.0;
    std::size_t count = 0;
    for (const double x : values) {
        if (x == kMissingCode) continue;
        ++count;
        const double delta = x - mean;
        mean += delta / static_cast<double>(count);
        squares += delta * (x - mean);
    }
    s.mean = s.valid > 0 ? mean : kMissingCode;
    s.standardDeviation = s.valid > 1 ? std::sqrt(squares / static_cast<double>(s.valid - 1))
                                      : kMissingCode;
    return true;
}

// False after an interrupt.
bool summarizeTexts(const std::vector<std::string_view>& values, VariableSummary& s) {
    // The set holds views, not copies, so the characters they point to must stay in place until
    // the distinct count is taken.
    std::unordered_set<std::string_view> seen;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (interruptedAt(k)) return false;
        const std::string_view text = values[k];
        // Only a text of length zero is missing; one made of blanks counts as valid and as a
        // distinct value.
        if (text.empty()) {
            ++s.missing;
            continue;
        }
        ++s.valid;
        seen.insert(text);
    }
    s.distinct = seen.size();
    return true;
}

// What an SPSS, Stata or SAS file says of the variable: its label, its value labels, and how
// many cases of the current group its own codes made missing.
void describeStatVariable(int variable, VariableSummary& s) {
    const StatFileInfo* file = openStatFileInfo();
    if (!file || variable < 1 || static_cast<std::size_t>(variable) > file->variables.size())
        return;
    const StatVariableInfo& info = file->variables[static_cast<std::size_t>(variable - 1)];
    s.label = info.label;
    s.valueLabels = info.valueLabels.size();
    if (info.codedMissingCases.empty()) return;
    // Both lists ascend (a group keeps its cases in file order): one merge counts them.
    const std::vector<std::uint32_t> cases = currentGroupCases();
    const auto& coded = info.codedMissingCases;
    std::vector<std::uint32_t> sorted;
    const std::vector<std::uint32_t>* group = &cases;
    if (!std::is_sorted(cases.begin(), cases.end())) {
        sorted = cases;
        std::sort(sorted.begin(), sorted.end());
        group = &sorted;
    }
    auto a = group->begin();
    auto b = coded.begin();
    while (a != group->end() && b != coded.end()) {
        if (*a < *b) {
            ++a;
        } else if (*b < *a) {
            ++b;
        } else {
            ++s.codedMissing;
            ++a;
            ++b;
        }
    }
}

// The summary of one variable; false after an interrupt.
bool summarize(int variable, VariableSummary& s) {
    if (interruptedAt(0)) return false;
    s.variable = variable;
    s.name = variableName(variable);
    s.renamedFrom = renamedFrom(variable);
    s.isText = isStringVariable(variable);
    describeStatVariable(variable, s);
    if (!s.isText) return summarizeNumbers(currentGroupColumn(variable), s);
    s.mean = s.standardDeviation = s.minimum = s.maximum = kMissingCode;
    return summarizeTexts(currentGroupTexts(variable), s);
}

// The qualified name reaches the three-argument function of the outer namespace, which this
// shorter one would hide from ordinary lookup.
std::string messageText(int number) {
    return orv::kernel::messageText(kCommonCatalog, MessageSpace::Message, number);
}

// TABLE_ELEMENT takes its arguments by address, so even the constant decimals needs a variable.
// The same holds for the two helpers below.
void addText(const std::string& text, int width, int row, int column, int placement,
             int kind = kTableText) {
    const int decimals = 0;
    TABLE_ELEMENT(text.c_str(), &kind, &width, &decimals, &row, &column, &placement);
}

void addDouble(double value, int width, int decimals, int row, int column, int placement) {
    const int kind = kTableDouble;
    TABLE_ELEMENT(&value, &kind, &width, &decimals, &row, &column, &placement);
}

// The table cell is an int, so a larger count is shown as the limit: 3000000000 prints as
// 2147483647 instead of wrapping to a negative number.
void addCount(std::size_t count, int width, int row, int column, int placement) {
    const int kind = kTableInteger;
    const int value = static_cast<int>(std::min<std::size_t>(count, 2147483647));
    const int decimals = 0;
    TABLE_ELEMENT(&value, &kind, &width, &decimals, &row, &column, &placement);
}

std::string fitted(const std::string& text, int width);

// The value labels of the described variables that have them: one row a label.
void printValueLabels(const std::vector<VariableSummary>& summaries, const StatFileInfo& file) {
    enum { kLabelName, kLabelValue, kLabelText, kLabelColumns };
    const std::string headings[kLabelColumns] = {messageText(kMsgHeadVariable),
                                                 messageText(kMsgStatHeadValue),
                                                 messageText(kMsgStatHeadLabel)};
    int widths[kLabelColumns] = {kNameWidth, static_cast<int>(headings[kLabelValue].size()),
                                 static_cast<int>(headings[kLabelText].size())};
    for (const VariableSummary& s : summaries) {
        for (const ValueLabel& label :
             file.variables[static_cast<std::size_t>(s.variable - 1)].valueLabels) {
            widths[kLabelValue] = std::max(widths[kLabelValue],
                                           static_cast<int>(shownText(label.value).size()));
            widths[kLabelText] = std::max(widths[kLabelText],
                                          static_cast<int>(shownText(label.label).size()));
        }
    }
    // Fitted to the line, the labels give up what it lacks (down to their heading's width).
    if (const int room = fittedLineWidth(); room > 0) {
        const int others = widths[kLabelName] + widths[kLabelValue] + 2 * kColumnGap;
        widths[kLabelText] = std::max(std::min(widths[kLabelText], room - others),
                                      static_cast<int>(headings[kLabelText].size()));
    }
    const int placements[kLabelColumns] = {
        0, widths[kLabelName] + kColumnGap,
        widths[kLabelName] + widths[kLabelValue] + 2 * kColumnGap};
    printMessage(kCommonCatalog, kMsgStatValueLabelsTitle);
    const int table = 0;
    BEGIN_TABLE(&table);
    for (int c = 0; c < kLabelColumns; ++c)
        addText(headings[c], widths[c], 0, c, placements[c],
                c == kLabelColumns - 1 ? kTableLastHeading : kTableHeading);
    int row = 1;
    for (const VariableSummary& s : summaries) {
        for (const ValueLabel& label :
             file.variables[static_cast<std::size_t>(s.variable - 1)].valueLabels) {
            addText(s.name, widths[kLabelName], row, kLabelName, placements[kLabelName]);
            addText(shownText(label.value), widths[kLabelValue], row, kLabelValue,
                    placements[kLabelValue]);
            addText(fitted(shownText(label.label), widths[kLabelText]), widths[kLabelText], row,
                    kLabelText, placements[kLabelText]);
            ++row;
        }
    }
    END_TABLE();
}

// ----- fitting the table to the line -----

// The shown columns, in order.
std::vector<int> allOf(const bool* present) {
    std::vector<int> columns;
    for (int c = 0; c < kColumns; ++c)
        if (present[c]) columns.push_back(c);
    return columns;
}

int lineLength(const std::vector<int>& columns, const int* widths) {
    int length = 0;
    for (int c : columns) length += widths[c] + kColumnGap;
    return length - kColumnGap;
}

// A text column is not shortened below this (nor below its heading).
constexpr int kShortestText = 10;
constexpr std::string_view kEllipsis = "...";

// The header and label columns give up what the line lacks, the wider first, when that makes
// the table fit; when it cannot, the table goes into panels, and a text column gives up only
// what a panel of the names and that column lacks.
void shortenTextColumns(const bool* present, int* widths, int room) {
    const std::vector<int> columns = allOf(present);
    int excess = lineLength(columns, widths) - room;
    int spare = 0;
    for (int c : {kHeader, kLabel})
        if (present[c]) spare += std::max(widths[c] - kShortestText, 0);
    if (excess > spare) {
        const int panelRoom = std::max(room - widths[kName] - kColumnGap, kShortestText);
        for (int c : {kHeader, kLabel}) widths[c] = std::min(widths[c], panelRoom);
        return;
    }
    while (excess > 0) {
        int widest = -1;
        for (int c : {kHeader, kLabel})
            if (present[c] && widths[c] > kShortestText &&
                (widest < 0 || widths[c] > widths[widest]))
                widest = c;
        if (widest < 0) return;
        const int cut = std::min(excess, widths[widest] - kShortestText);
        widths[widest] -= cut;
        excess -= cut;
    }
}

// A text shortened to `width` bytes, with an ellipsis, when it is longer.
std::string fitted(const std::string& text, int width) {
    const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
    if (text.size() <= w || w <= kEllipsis.size()) return text;
    return std::string(utf8Prefix(text, w - kEllipsis.size())) + std::string(kEllipsis);
}

// The columns of each panel: the names, then as many of the others as fit the line (at least
// one), in order.
std::vector<std::vector<int>> panelsOf(const bool* present, const int* widths, int room) {
    std::vector<std::vector<int>> panels;
    std::vector<int> current = {kName};
    for (int c : allOf(present)) {
        if (c == kName) continue;
        current.push_back(c);
        if (current.size() > 2 && lineLength(current, widths) > room) {
            current.pop_back();
            panels.push_back(current);
            current = {kName, c};
        }
    }
    panels.push_back(current);
    return panels;
}

}  // namespace

VariableSummary summarizeVariable(int variable) {
    VariableSummary s;
    summarize(variable, s);
    return s;
}

bool summarizeVariables(const std::vector<int>& variables,
                        std::vector<VariableSummary>& summaries) {
    summaries.clear();
    const int fileId = INQKS_EX();
    const std::size_t cases = static_cast<std::size_t>(std::max(N_FILE_CASES_EX(&fileId), 0));
    gPace = SummaryPace{0, variables.size() * (cases + 1)};
    bool complete = true;
    for (int v : variables) {
        summaries.emplace_back();
        if (summarize(v, summaries.back())) continue;
        complete = false;
        break;
    }
    // The bar ends (and leaves the screen) before the table or the error is printed.
    gPace.done = gPace.total;
    showSummaryProgress();
    gPace = SummaryPace{};
    if (!complete) printError(kCommonCatalog, kErrUseInterrupted);
    return complete;
}

bool SummaryToState(int group, const std::vector<VariableSummary>& summaries) {
    summary_state::GroupState state;
    try {
        state.reserve(summaries.size());
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataOutOfMemory);
        return false;
    }
    for (const VariableSummary& s : summaries) {
        if (!s.isText && !s.exactSums) {
            printError(kCommonCatalog, kErrSummaryNotExact, {std::nullopt, s.name, {}});
            return false;
        }
        summary_state::ColumnState c;
        c.isText = s.isText;
        c.valid = s.valid;
        c.missing = s.missing;
        c.minimum = s.minimum;
        c.maximum = s.maximum;
        c.sums = s.sums;
        state.push_back(c);
    }
    const std::vector<unsigned char> bytes = summary_state::serialise(state);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (bytes.empty() || PUTSTATE_EX(&group, bytes.data(), &size) == 0) {
        printError(kCommonCatalog, kErrDataOutOfMemory);
        return false;
    }
    return true;
}

bool SummaryFromState(int group, std::vector<VariableSummary>& summaries) {
    const std::int64_t size = INQSTATESIZE_EX(&group);
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataOutOfMemory);
        return false;
    }
    summary_state::GroupState state;
    bool read = size > 0 && GETSTATE_EX(&group, bytes.data(), &size) != 0 &&
                summary_state::deserialise(bytes.data(), bytes.size(), state) &&
                state.size() == summaries.size();
    for (std::size_t v = 0; read && v < summaries.size(); ++v) {
        VariableSummary& s = summaries[v];
        const summary_state::ColumnState& c = state[v];
        // A variable without a value anywhere takes the type the parts gave it.
        read = c.isText == s.isText || c.valid == 0;
        s.isText = c.isText;
        s.valid = c.valid;
        s.missing = c.missing;
        s.distinctKnown = false;
        if (!read || s.isText) continue;
        s.minimum = c.valid > 0 ? c.minimum : kMissingCode;
        s.maximum = c.valid > 0 ? c.maximum : kMissingCode;
        s.sums = c.sums;
        // As one process, from the exact sums (where one process would fall back on Welford's
        // running update, the merged parts cannot: refused).
        read = exact_sums::columnMomentsOf(c.sums, kMissingCode, s.mean, s.standardDeviation);
        if (!read) {
            printError(kCommonCatalog, kErrSummaryNotExact, {std::nullopt, s.name, {}});
            return false;
        }
    }
    if (read) return true;
    std::string names;
    for (const VariableSummary& s : summaries) names += (names.empty() ? "" : " ") + s.name;
    printError(kCommonCatalog, kErrSummaryNotTheseVariables, {std::nullopt, names, {}});
    return false;
}

void printVariableSummaries(const std::vector<VariableSummary>& summaries) {
    std::string headings[kColumns];
    for (int c = 0; c < kColumns; ++c) headings[c] = messageText(kHeadingMessages[c]);
    const std::string numeric = messageText(kMsgTypeNumeric);
    const std::string text = messageText(kMsgTypeText);
    const auto any = [&](auto has) { return std::any_of(summaries.begin(), summaries.end(), has); };
    const bool anyRenamed = any([](const VariableSummary& s) { return !s.renamedFrom.empty(); });
    // The columns of an SPSS, Stata or SAS file show only where some variable has something.
    const StatFileInfo* file = openStatFileInfo();
    bool present[kColumns];
    std::fill(present, present + kColumns, true);
    present[kHeader] = anyRenamed;
    present[kLabel] = any([](const VariableSummary& s) { return !s.label.empty(); });
    present[kCoded] = file && file->anyCodedMissing();
    present[kValueLabels] = any([](const VariableSummary& s) { return s.valueLabels > 0; });
    // Summaries merged from the parts of the data do not know their distinct values.
    present[kDistinct] = !any([](const VariableSummary& s) { return !s.distinctKnown; });

    // Widths: the longest entry of each column, its heading included.
    int widths[kColumns];
    for (int c = 0; c < kColumns; ++c) widths[c] = static_cast<int>(headings[c].size());
    const int numberWidth = settings().fieldWidth;
    widths[kName] = std::max(widths[kName], kNameWidth);
    widths[kType] = std::max(
        {widths[kType], static_cast<int>(numeric.size()), static_cast<int>(text.size())});
    for (int c : {kValid, kMissing, kCoded, kDistinct, kValueLabels})
        widths[c] = std::max(widths[c], kCountWidth);
    for (int c : {kMean, kDeviation, kMinimum, kMaximum})
        widths[c] = std::max(widths[c], numberWidth);
    for (const VariableSummary& s : summaries) {
        widths[kHeader] = std::max(widths[kHeader],
                                   static_cast<int>(shownText(s.renamedFrom).size()));
        widths[kLabel] = std::max(widths[kLabel], static_cast<int>(shownText(s.label).size()));
    }
    // Fitted to a terminal (or a width set), the texts of a table too wide are shortened, and
    // what still does not fit goes to further panels, each starting with the names.
    const int room = fittedLineWidth();
    if (room > 0) shortenTextColumns(present, widths, room);
    const std::vector<std::vector<int>> panels =
        room > 0 ? panelsOf(present, widths, room) : std::vector<std::vector<int>>{allOf(present)};

    printMessage(kCommonCatalog, kMsgDescribeTitle);
    const int decimals = settings().decimals;
    for (const std::vector<int>& panel : panels) {
        // A column not in the panel is left out, and the later ones move up.
        int placements[kColumns] = {};
        int shownIndex[kColumns] = {};
        int position = 0, index = 0;
        for (int c : panel) {
            placements[c] = position;
            shownIndex[c] = index++;
            position += widths[c] + kColumnGap;
        }
        const auto in = [&](int c) {
            return std::find(panel.begin(), panel.end(), c) != panel.end();
        };
        const auto shown = [&](int c) { return shownIndex[c]; };
        const int table = 0;
        BEGIN_TABLE(&table);
        for (int c : panel)
            addText(headings[c], widths[c], 0, shown(c), placements[c],
                    c == panel.back() ? kTableLastHeading : kTableHeading);
        int row = 1;
        for (const VariableSummary& s : summaries) {
            addText(s.name, widths[kName], row, kName, placements[kName]);
            if (in(kHeader) && !s.renamedFrom.empty())
                addText(fitted(shownText(s.renamedFrom), widths[kHeader]), widths[kHeader], row,
                        shown(kHeader), placements[kHeader]);
            if (in(kLabel) && !s.label.empty())
                addText(fitted(shownText(s.label), widths[kLabel]), widths[kLabel], row,
                        shown(kLabel), placements[kLabel]);
            if (in(kType))
                addText(s.isText ? text : numeric, widths[kType], row, shown(kType),
                        placements[kType]);
            if (in(kValid))
                addCount(s.valid, widths[kValid], row, shown(kValid), placements[kValid]);
            if (in(kMissing))
                addCount(s.missing, widths[kMissing], row, shown(kMissing), placements[kMissing]);
            if (in(kCoded))
                addCount(s.codedMissing, widths[kCoded], row, shown(kCoded), placements[kCoded]);
            if (!s.isText) {
                const double values[] = {s.mean, s.standardDeviation, s.minimum, s.maximum};
                for (int k = 0; k < 4; ++k)
                    if (in(kMean + k))
                        addDouble(values[k], widths[kMean + k], decimals, row, shown(kMean + k),
                                  placements[kMean + k]);
            }
            if (in(kDistinct))
                addCount(s.distinct, widths[kDistinct], row, shown(kDistinct),
                         placements[kDistinct]);
            if (in(kValueLabels))
                addCount(s.valueLabels, widths[kValueLabels], row, shown(kValueLabels),
                         placements[kValueLabels]);
            ++row;
        }
        END_TABLE();
    }
    if (present[kValueLabels]) printValueLabels(summaries, *file);
}

}  // namespace orv::kernel
