// The table printer: cells placed by row, column and character position.
#include "kernel/output/table_printer.h"

#include "kernel/core/utf8.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "kernel/core/constants.h"
#include "kernel/output/number_format.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// A text cell reads at most this many characters, whatever width it is given.
constexpr int kMaxCellWidth = 4096;

using RowCells = std::map<int, const TableCell*>;  // column -> cell

std::string cellText(const TableCell& cell) {
    const std::size_t width = static_cast<std::size_t>(std::max(cell.width, 0));
    std::string text;
    switch (cell.kind) {
        case CellKind::Text: text = cell.text; break;
        case CellKind::Double: text = formatInWidth(cell.number, cell.width, cell.decimals); break;
        case CellKind::Integer: text = std::to_string(cell.integer); break;
    }
    // Padded to the width in characters, so that a column of names with accents stays aligned.
    const std::size_t shown = utf8Characters(text);
    if (shown >= width) return text;
    const std::string padding(width - shown, ' ');
    return cell.kind == CellKind::Text ? text + padding : padding + text;
}

// The position each column takes where a row places it explicitly (the furthest such place).
std::map<int, int> columnPositions(const std::map<int, RowCells>& grid) {
    // Only placements above 0 are entered, so a column absent from the map is one that no row
    // places. The lookup creates a missing entry as 0, which any such placement beats.
    std::map<int, int> positions;
    for (const auto& [row, cells] : grid)
        for (const auto& [column, cell] : cells)
            if (cell->placement > 0)
                positions[column] = std::max(positions[column], cell->placement);
    return positions;
}

std::string layoutRow(const RowCells& cells, const std::map<int, int>& positions) {
    std::string line;
    std::size_t shown = 0;  // the line's width in characters (positions count characters)
    bool first = true;
    for (const auto& [column, cell] : cells) {
        std::size_t start = static_cast<std::size_t>(std::max(cell->placement, 0));
        if (!first) {
            if (cell->placement <= 0) {
                const auto known = positions.find(column);
                start = known == positions.end() ? 0 : static_cast<std::size_t>(known->second);
            }
            start = std::max(start, shown + 1);
        }
        if (shown < start) {
            line.append(start - shown, ' ');
            shown = start;
        }
        const std::string text = cellText(*cell);
        line += text;
        shown += utf8Characters(text);
        first = false;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool allText(const RowCells& cells) {
    return std::all_of(cells.begin(), cells.end(),
                       [](const auto& entry) { return entry.second->kind == CellKind::Text; });
}

// The row under which the heading rule goes: the last all-text row up to the row holding the
// first last-heading cell (a last heading placed on a data row puts the rule above that row).
// -1 when the table has no last heading.
int ruleRow(const std::map<int, RowCells>& grid) {
    int headingEnd = -1;
    bool found = false;
    for (const auto& [row, cells] : grid)
        for (const auto& [column, cell] : cells)
            if (cell->endsHeading && (!found || row < headingEnd)) {
                headingEnd = row;
                found = true;
            }
    if (!found) return -1;
    // With text in rows 1 and 2 and the last heading on row 3 beside numbers, row 3 fails allText
    // and the result is 2.
    int rule = -1;
    bool any = false;
    for (const auto& [row, cells] : grid) {
        if (row > headingEnd) break;
        if (allText(cells)) {
            rule = row;
            any = true;
        }
    }
    return any ? rule : -1;
}

}  // namespace

TableCell makeTableCell(const void* value, int kind, int width, int decimals, int row, int column,
                        int placement) {
    TableCell cell;
    cell.row = row;
    cell.column = column;
    cell.width = std::min(width, kMaxCellWidth);
    cell.decimals = decimals;
    cell.placement = placement;
    switch (kind) {
        case kTableDouble:
            cell.kind = CellKind::Double;
            cell.number = value ? *static_cast<const double*>(value) : kMissingCode;
            return cell;
        case kTableInteger:
            cell.kind = CellKind::Integer;
            cell.integer = value ? *static_cast<const int*>(value) : 0;
            return cell;
        case kTableLastHeading: cell.endsHeading = true; [[fallthrough]];
        case kTableHeading: cell.heading = true; break;
        default: break;
    }
    cell.kind = CellKind::Text;
    if (value && cell.width > 0) {
        const char* text = static_cast<const char*>(value);
        cell.text.assign(text, strnlen(text, static_cast<std::size_t>(cell.width)));
    }
    return cell;
}

void TableBuilder::begin(int kind) {
    table_ = TableItem{};
    filled_.clear();
    table_.kind = kind;
    open_ = true;
}

void TableBuilder::add(const TableCell& cell) {
    if (!open_) begin(0);
    auto& cells = table_.cells;
    // Only a cell that replaces another looks through the cells: a table of 20,000 rows (the
    // DESCRIBE of a wide file) must not cost a search of every cell per cell.
    if (!filled_.insert({cell.row, cell.column}).second)
        cells.erase(std::remove_if(cells.begin(), cells.end(),
                                   [&](const TableCell& c) {
                                       return c.row == cell.row && c.column == cell.column;
                                   }),
                    cells.end());
    cells.push_back(cell);
}

TableItem TableBuilder::close() {
    open_ = false;
    TableItem table = std::move(table_);
    table_ = TableItem{};
    filled_.clear();
    return table;
}

std::vector<std::string> tableTextLines(const TableItem& table) {
    std::map<int, RowCells> grid;
    for (const TableCell& cell : table.cells) grid[cell.row][cell.column] = &cell;
    const std::map<int, int> positions = columnPositions(grid);
    const int rule = ruleRow(grid);
    std::vector<std::string> lines;
    std::size_t widest = 0;
    std::size_t ruleAt = 0;
    for (const auto& [row, cells] : grid) {
        lines.push_back(layoutRow(cells, positions));
        widest = std::max(widest, lines.back().size());
        if (row == rule) ruleAt = lines.size();
    }
    if (rule >= 0)
        lines.insert(lines.begin() + static_cast<long>(ruleAt),
                     std::string(std::max<std::size_t>(widest, 1), '-'));
    return lines;
}

// The entries point into the given table, which must outlive the grid with its cells unchanged.
std::vector<std::vector<const TableCell*>> tableGrid(const TableItem& table) {
    std::map<int, std::map<int, const TableCell*>> byRow;
    for (const TableCell& cell : table.cells) byRow[cell.row][cell.column] = &cell;
    std::vector<std::vector<const TableCell*>> grid;
    grid.reserve(byRow.size());
    for (const auto& [row, columns] : byRow) {
        std::vector<const TableCell*>& cells = grid.emplace_back();
        // Columns 2 and 4 give five entries with 0, 1 and 3 null; columns -1 and 1 give three,
        // starting at -1.
        const int first = std::min(0, columns.begin()->first);
        cells.assign(static_cast<std::size_t>(columns.rbegin()->first - first + 1), nullptr);
        for (const auto& [column, cell] : columns)
            cells[static_cast<std::size_t>(column - first)] = cell;
    }
    return grid;
}

TableItem headingsPerColumn(const TableItem& table) {
    // The columns of the data rows: those without a heading cell.
    std::map<int, bool> headingRows;
    for (const TableCell& cell : table.cells)
        if (cell.heading) headingRows[cell.row] = true;
    int lastDataColumn = -1;
    for (const TableCell& cell : table.cells)
        if (!headingRows.count(cell.row)) lastDataColumn = std::max(lastDataColumn, cell.column);
    if (lastDataColumn < 0) return table;
    TableItem shaped = table;
    shaped.cells.clear();
    std::map<int, std::size_t> lastHeading;  // row: index of its cell in the last column
    for (const TableCell& cell : table.cells) {
        const bool extra = headingRows.count(cell.row) && cell.column > lastDataColumn;
        const auto joinTo = lastHeading.find(cell.row);
        if (extra && joinTo != lastHeading.end()) {
            TableCell& last = shaped.cells[joinTo->second];
            if (!cell.text.empty()) last.text += (last.text.empty() ? "" : " ") + cell.text;
            last.endsHeading = last.endsHeading || cell.endsHeading;
            continue;
        }
        shaped.cells.push_back(cell);
        // Every cell of a heading row is a heading to the readers of the shaped table (a
        // module may write the first headings as plain text and mark only the last).
        if (headingRows.count(cell.row)) shaped.cells.back().heading = true;
        if (headingRows.count(cell.row) && cell.column == lastDataColumn)
            lastHeading[cell.row] = shaped.cells.size() - 1;
    }
    return shaped;
}

}  // namespace orv::kernel
