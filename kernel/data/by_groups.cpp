// The by-groups of the open data file and the sample selection's hooks.
//
// By-groups are prepared once, when the file, the BY variables or the sample change: the
// selected cases are sorted by their by-values into one list and cut into groups, so that
// delivering a case is one index lookup. Without BY variables and without a sample there is
// one group, the whole file in file order, and no list at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/data/data_context.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/data_sample.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

using namespace open_data;

// Dense ranks of the by-values of `cases`, by position in that list: rank 0 is the smallest
// value, equal values share a rank (-0 and 0 among them), numbers are ordered numerically and
// texts bytewise, and a missing value ranks after every present one. Returns the number of
// ranks.
std::uint32_t rankByValues(const CsvColumn& c, const std::vector<std::uint32_t>& cases,
                           std::vector<std::uint32_t>& rank) {
    const std::size_t m = cases.size();
    rank.assign(m, 0);
    if (m == 0) return 0;
    std::uint32_t r = 0;
    if (!c.isString) {
        // Data values are finite, so +infinity can stand for a missing value and sorts last.
        std::vector<std::pair<double, std::uint32_t>> keyed(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double x = c.values()[cases[k]];
            keyed[k] = {x == kMissingCode ? std::numeric_limits<double>::infinity() : x,
                        static_cast<std::uint32_t>(k)};
        }
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < m; ++k) {
            if (k > 0 && keyed[k].first != keyed[k - 1].first) ++r;
            rank[keyed[k].second] = r;
        }
        return r + 1;
    }
    auto value = [&](std::uint32_t position) { return c.stringValue(cases[position]); };
    std::vector<std::uint32_t> positions(m);
    for (std::size_t k = 0; k < m; ++k) positions[k] = static_cast<std::uint32_t>(k);
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view x = value(a), y = value(b);
        if (x.empty() != y.empty()) return y.empty();  // missing (empty) last
        return x < y;
    });
    for (std::size_t k = 0; k < m; ++k) {
        if (k > 0 && value(positions[k]) != value(positions[k - 1])) ++r;
        rank[positions[k]] = r;
    }
    return r + 1;
}

// Sorts the selected cases into their groups: the ranks of each BY variable, then one stable
// counting sort per variable from the last to the first (least significant digit first), which
// leaves the cases of a group in file order.
void sortIntoGroups(const std::vector<int>& byVariables, GroupLayout& layout) {
    const std::size_t m = layout.order.size();
    std::vector<std::vector<std::uint32_t>> ranks(byVariables.size());
    std::vector<std::uint32_t> rankCount(byVariables.size());
    for (std::size_t b = 0; b < byVariables.size(); ++b)
        rankCount[b] = rankByValues(*column(byVariables[b]), layout.order, ranks[b]);
    std::vector<std::uint32_t> positions(m), sorted(m);
    for (std::size_t k = 0; k < m; ++k) positions[k] = static_cast<std::uint32_t>(k);
    for (std::size_t b = byVariables.size(); b-- > 0;) {
        const std::vector<std::uint32_t>& rank = ranks[b];
        std::vector<std::size_t> next(rankCount[b] + 1, 0);
        for (std::uint32_t p : positions) ++next[rank[p] + 1];
        for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
        for (std::uint32_t p : positions) sorted[next[rank[p]]++] = p;
        positions.swap(sorted);
    }
    auto sameGroup = [&](std::uint32_t a, std::uint32_t b) {
        for (const auto& rank : ranks)
            if (rank[a] != rank[b]) return false;
        return true;
    };
    layout.starts.clear();
    layout.starts.push_back(0);
    for (std::size_t k = 1; k < m; ++k)
        if (!sameGroup(positions[k - 1], positions[k])) layout.starts.push_back(k);
    if (m > 0) layout.starts.push_back(m);
    for (std::size_t k = 0; k < m; ++k) sorted[k] = layout.order[positions[k]];
    layout.order.swap(sorted);
}

// Builds the case lists of the by-groups from the selected cases and makes the first current.
void buildGroups() {
    DataContext& s = dataContext();
    ++s.layoutSerial;
    ++s.preparations;
    s.group = 0;
    rewindGroup();
    GroupLayout layout;
    if (!s.file) {
        layout.wholeFile = false;
        s.groups = std::move(layout);
        return;
    }
    const std::size_t cases = s.file->table.cases;
    if (s.byVariables.empty() && !s.sampleActive) {
        layout.wholeFileCases = cases;
        s.groups = std::move(layout);
        return;
    }
    layout.wholeFile = false;
    if (s.sampleActive) {
        layout.order = s.sampleCases;
    } else {
        layout.order.resize(cases);
        for (std::size_t i = 0; i < cases; ++i) layout.order[i] = static_cast<std::uint32_t>(i);
    }
    if (s.byVariables.empty()) {
        layout.starts = {0, layout.order.size()};
        s.groups = std::move(layout);
        return;
    }
    sortIntoGroups(s.byVariables, layout);
    s.groups = std::move(layout);
}

}  // namespace

namespace open_data {

void rewindGroup() {
    DataContext& s = dataContext();
    s.cursor = 0;
    s.endOfData = false;
    s.currentCase = -1;
}

void printMemoryError() {
    try {
        printError(kCommonCatalog, kErrDataOutOfMemory);
    } catch (...) {
        setPendingError(kErrDataOutOfMemory);
    }
}

bool prepareGroups() {
    try {
        buildGroups();
        return true;
    } catch (const std::bad_alloc&) {
        DataContext& s = dataContext();
        s.byVariables.clear();
        s.sampleActive = false;
        std::vector<std::uint32_t>().swap(s.sampleCases);
        s.groups = GroupLayout{};
        s.groups.wholeFile = s.file != nullptr;
        s.groups.wholeFileCases = s.file ? s.file->table.cases : 0;
        s.group = 0;
        rewindGroup();
        printMemoryError();
        return false;
    }
}

}  // namespace open_data

using namespace open_data;

std::vector<std::uint32_t> currentGroupCases() {
    const DataContext& s = dataContext();
    std::vector<std::uint32_t> cases;
    const std::size_t size = groupSize(s.group);
    cases.reserve(size);
    for (std::size_t k = 0; k < size; ++k)
        cases.push_back(static_cast<std::uint32_t>(caseAt(s.group, k)));
    return cases;
}

int byGroupCount() { return groupCount(); }

int currentByGroup() { return groupCount() > 0 ? dataContext().group + 1 : 0; }

std::vector<int> byVariables() { return dataContext().byVariables; }

std::vector<GroupValue> currentGroupValues() {
    const DataContext& s = dataContext();
    std::vector<GroupValue> values;
    if (s.byVariables.empty() || groupSize(s.group) == 0) return values;
    const std::size_t first = caseAt(s.group, 0);
    for (int v : s.byVariables) {
        const CsvColumn* c = column(v);
        GroupValue value;
        value.name = c->name;
        value.numeric = !c->isString;
        if (value.numeric) {
            const double x = c->values()[first];
            value.missing = x == kMissingCode;
            value.number = value.missing ? 0.0 : x + 0.0;  // -0 and 0 are one group; show 0
        } else {
            value.text = std::string(c->stringValue(first));
            value.missing = value.text.empty();
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::vector<double> currentGroupColumn(int variable) {
    const CsvColumn* c = column(variable);
    std::vector<double> values;
    if (!c || c->isString) return values;
    const DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    values.reserve(size);
    for (std::size_t k = 0; k < size; ++k) values.push_back(c->values()[caseAt(s.group, k)]);
    return values;
}

std::vector<std::string_view> currentGroupTexts(int variable) {
    const CsvColumn* c = column(variable);
    std::vector<std::string_view> values;
    if (!c || !c->isString) return values;
    const DataContext& s = dataContext();
    const std::size_t size = groupSize(s.group);
    values.reserve(size);
    for (std::size_t k = 0; k < size; ++k) values.push_back(c->stringValue(caseAt(s.group, k)));
    return values;
}

long groupPreparations() { return dataContext().preparations; }

// ----- hooks of the sample selection -----

std::size_t dataFileCaseCount() { return dataContext().file ? dataContext().file->table.cases : 0; }

bool applySampleSelection(std::vector<std::uint32_t> cases) {
    DataContext& s = dataContext();
    s.sampleCases = std::move(cases);
    s.sampleActive = true;
    return prepareGroups();
}

void clearSampleSelection() {
    DataContext& s = dataContext();
    if (!s.sampleActive) return;
    s.sampleActive = false;
    std::vector<std::uint32_t>().swap(s.sampleCases);
    prepareGroups();
}

bool sampleSelectionActive() { return dataContext().sampleActive; }

}  // namespace orv::kernel
