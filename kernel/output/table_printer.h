// The table printer behind BEGIN_TABLE, TABLE_ELEMENT and END_TABLE: cells placed by row,
// column and starting character position, with a rule under the heading rows.
#ifndef ORV_KERNEL_TABLE_PRINTER_H
#define ORV_KERNEL_TABLE_PRINTER_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/output/output_items.h"

namespace orv::kernel {

// A cell from the TABLE_ELEMENT arguments. Kinds: 0 text (up to `width` characters or a NUL,
// whichever comes first), 1 double (`decimals` decimals, -1 the shortest exact form), 2 integer,
// 3 the last heading (text), 5 a heading cell (text); any other kind is read as text.
TableCell makeTableCell(const void* value, int kind, int width, int decimals, int row, int column,
                        int placement);

// The table being filled between BEGIN_TABLE and END_TABLE.
class TableBuilder {
public:
    void begin(int kind);
    bool isOpen() const { return open_; }
    // A cell at a (row, column) already filled replaces the earlier one.
    void add(const TableCell& cell);
    // Closes the table and hands over what it holds.
    TableItem close();

private:
    bool open_ = false;
    TableItem table_;
    std::set<std::pair<int, int>> filled_;  // (row, column) of the cells held
};

// The text lines of a table. Rows in row order, cells in column order; each cell starts at its
// placement, or one blank after the cell before it when that one reaches further. A cell placed
// at 0 that is not first on its line lines up with its column as the other rows place it.
// Text is left-aligned and numbers right-aligned in the cell's width. A rule of '-' follows the
// heading rows when the table has a last-heading cell (kind 3).
std::vector<std::string> tableTextLines(const TableItem& table);

// The cells as a grid: rows in row order, each row's cells in column order from column 0 (or
// the row's first column, when lower) to its last, null where the row skips a column, so that
// every row's k-th entry stays under the k-th heading. The JSON and Python forms of a table.
std::vector<std::vector<const TableCell*>> tableGrid(const TableItem& table);

// The table with one heading per data column: a heading row may hold more cells than the data
// rows have columns (a note that continues the last heading, as "(scaled; increasing)" after
// "Distance"); those cells are joined to the last column's heading with a blank. The text
// layout places such notes itself; the JSON and Python forms take this one.
TableItem headingsPerColumn(const TableItem& table);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_TABLE_PRINTER_H
