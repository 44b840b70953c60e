// Summaries of the variables for DESCRIBE.
#include "kernel/data/variable_summary.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/messages/catalog.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Counts are printed in this many characters at least.
constexpr int kCountWidth = 7;
// Columns are separated by this many blanks.
constexpr int kColumnGap = 2;

// The order is relied on below: heading c is read as message 281 + c, the four number columns are
// reached as kMean + k, and columns after kHeader move up by one when it is left out. A new column
// needs its heading message at the matching number. kColumns is the count, not a column.
enum Column { kName, kHeader, kType, kValid, kMissing, kMean, kDeviation, kMinimum, kMaximum,
              kDistinct, kColumns };

// A column of hundreds of millions of values takes a minute to summarise: Ctrl-C is polled
// every this many values (a few milliseconds' work).
constexpr std::size_t kSummaryPollValues = std::size_t{1} << 20;

// True when the poll due after value k (from 0) found an interrupt.
bool interruptedAt(std::size_t k) {
    // The remainder is tested first, so INTCHK runs only when k is 1048575, 2097151 and so on.
    // INTCHK clears the request it reports, so a true result must be acted on by the caller:
    // asking again would not find it.
    return (k + 1) % kSummaryPollValues == 0 && INTCHK() == 1;
}

// False after an interrupt (the summary then incomplete).
bool summarizeNumbers(const std::vector<double>& values, VariableSummary& s) {
    std::unordered_set<double> seen;  // -0 and 0 are one value
    double mean = 0.0, squares = 0.0;
    // Both stay at the missing code when no valid value follows.
    s.minimum = s.maximum = kMissingCode;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (interruptedAt(k)) return false;
        const double x = values[k];
        if (x == kMissingCode) {
            ++s.missing;
            continue;
        }
        ++s.valid;
        // Welford: the new mean, then the sum of squared deviations with old and new means.
        const double delta = x - mean;
        // For the values 2, 4, 9 the mean goes 2, 3, 5 and squares goes 0, 2, 26, so the deviation
        // is the root of 26 / 2, about 3.606. The valid count is the divisor and must already
        // include x.
        mean += delta / static_cast<double>(s.valid);
        squares += delta * (x - mean);
        // The first valid value has to replace the missing code unconditionally: -1e300 lies below
        // ordinary data and would otherwise remain as the minimum.
        if (s.valid == 1 || x < s.minimum) s.minimum = x;
        if (s.valid == 1 || x > s.maximum) s.maximum = x;
        seen.insert(x);
    }
    s.distinct = seen.size();
    // A single value has itself as mean but no deviation; with no values both are missing.
    s.mean = s.valid > 0 ? mean : kMissingCode;
    s.standardDeviation =
        s.valid > 1 ? std::sqrt(squares / static_cast<double>(s.valid - 1)) : kMissingCode;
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

// The summary of one variable; false after an interrupt.
bool summarize(int variable, VariableSummary& s) {
    // The counts are added to and not reset here, so s must be a freshly constructed summary.
    s.variable = variable;
    s.name = variableName(variable);
    s.renamedFrom = renamedFrom(variable);
    s.isText = isStringVariable(variable);
    if (!s.isText) return summarizeNumbers(currentGroupColumn(variable), s);
    // Text has no moments or range; setting the codes before the scan replaces the 0.0 defaults,
    // which would read as real results.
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

}  // namespace

VariableSummary summarizeVariable(int variable) {
    VariableSummary s;
    summarize(variable, s);
    return s;
}

bool summarizeVariables(const std::vector<int>& variables, std::vector<VariableSummary>& summaries) {
    summaries.clear();
    for (int v : variables) {
        // A new element starts with zero counts and is filled in place; after an interrupt the
        // partly filled one stays last in the list.
        summaries.emplace_back();
        if (summarize(v, summaries.back())) continue;
        printError(kCommonCatalog, kErrUseInterrupted);
        return false;
    }
    return true;
}

// Works in two passes: the widths and start positions are settled from all summaries first, then
// the cells are written, because a long header in the last row widens the column for every row.
void printVariableSummaries(const std::vector<VariableSummary>& summaries) {
    std::string headings[kColumns];
    for (int c = 0; c < kColumns; ++c) headings[c] = messageText(kMsgHeadVariable + c);
    const std::string numeric = messageText(kMsgTypeNumeric);
    const std::string text = messageText(kMsgTypeText);
    const bool anyRenamed = std::any_of(summaries.begin(), summaries.end(),
                                        [](const VariableSummary& s) { return !s.renamedFrom.empty(); });

    // Widths: the longest entry of each column, its heading included.
    int widths[kColumns];
    for (int c = 0; c < kColumns; ++c) widths[c] = static_cast<int>(headings[c].size());
    const int numberWidth = settings().fieldWidth;
    widths[kName] = std::max(widths[kName], kNameWidth);
    widths[kType] = std::max({widths[kType], static_cast<int>(numeric.size()),
                              static_cast<int>(text.size())});
    for (int c : {kValid, kMissing, kDistinct}) widths[c] = std::max(widths[c], kCountWidth);
    for (int c : {kMean, kDeviation, kMinimum, kMaximum}) widths[c] = std::max(widths[c], numberWidth);
    for (const VariableSummary& s : summaries)
        widths[kHeader] = std::max(widths[kHeader], static_cast<int>(shownText(s.renamedFrom).size()));
    // Without renamed variables the header column is left out (and the later ones move up).
    int placements[kColumns];
    int position = 0;
    // A hidden header column still gets a placement but does not advance the position. With a name
    // width of 12, kHeader starts at 14; kType then starts at 14 too, or at 36 when a header
    // column 20 wide is shown.
    for (int c = 0; c < kColumns; ++c) {
        placements[c] = position;
        if (c != kHeader || anyRenamed) position += widths[c] + kColumnGap;
    }
    // Table column numbers must have no gap: without the header column kType goes from 2 to 1 and
    // kDistinct from 9 to 8.
    const auto shown = [&](int c) { return c > kHeader && !anyRenamed ? c - 1 : c; };

    printMessage(kCommonCatalog, kMsgDescribeTitle);
    const int table = 0;
    BEGIN_TABLE(&table);
    for (int c = 0; c < kColumns; ++c) {
        if (c == kHeader && !anyRenamed) continue;
        addText(headings[c], widths[c], 0, shown(c), placements[c],
                c == kColumns - 1 ? kTableLastHeading : kTableHeading);
    }
    int row = 1;
    const int decimals = settings().decimals;
    for (const VariableSummary& s : summaries) {
        addText(s.name, widths[kName], row, kName, placements[kName]);
        // When no variable was renamed this is false in each row, so the hidden column gets no
        // cell and kHeader needs no shift.
        if (!s.renamedFrom.empty())
            addText(shownText(s.renamedFrom), widths[kHeader], row, kHeader, placements[kHeader]);
        addText(s.isText ? text : numeric, widths[kType], row, shown(kType), placements[kType]);
        addCount(s.valid, widths[kValid], row, shown(kValid), placements[kValid]);
        addCount(s.missing, widths[kMissing], row, shown(kMissing), placements[kMissing]);
        if (!s.isText) {
            // Same order as kMean to kMaximum in the enum, since k indexes both.
            const double values[] = {s.mean, s.standardDeviation, s.minimum, s.maximum};
            for (int k = 0; k < 4; ++k)
                addDouble(values[k], widths[kMean + k], decimals, row, shown(kMean + k),
                          placements[kMean + k]);
        }
        addCount(s.distinct, widths[kDistinct], row, shown(kDistinct), placements[kDistinct]);
        ++row;
    }
    END_TABLE();
}

}  // namespace orv::kernel
