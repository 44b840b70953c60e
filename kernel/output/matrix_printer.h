// The matrix printer behind PRTMTX: picks the shown rows, columns and elements of a packed
// matrix or a one-row table, and lays them out as text in panels that fit the line width.
#ifndef ORV_KERNEL_MATRIX_PRINTER_H
#define ORV_KERNEL_MATRIX_PRINTER_H

#include <string>
#include <vector>

#include "kernel/output/output_items.h"

namespace orv::kernel {

// The PRTMTX arguments that shape the print (lists and buffers 1-based in their meaning).
struct MatrixRequest {
    int rows = 0;
    const int* rowList = nullptr;    // slot of each row's label; > 0 shown (rectangular layout)
    const char* rowNames = nullptr;  // name slots of nameWidth characters
    int columns = 0;
    const int* columnList = nullptr;
    const char* columnNames = nullptr;
    const double* values = nullptr;  // packed lower triangle, or the one-row values
    int step = 1;                    // one-row layout: values[(j-1)*step]
    int order = 0;                   // order of the packed matrix
    int nameWidth = 12;
    int fieldWidth = 10;
    int decimals = 4;
    int lineWidth = 80;
    int layout = 0;  // kMatrixLowerTriangle, kMatrixOneRow, kMatrixRectangular
};

// The label in name slot `slot` (1-based; the sign is ignored) of a buffer of nameWidth-wide
// slots: up to the first NUL, trailing blanks removed. Slot 0, a slot beyond the largest
// variable number or a null buffer give an empty label.
std::string nameSlot(const char* buffer, int slot, int nameWidth);

// The shown part of the matrix (the title is left empty).
MatrixItem buildMatrix(const MatrixRequest& request);

// The text lines of the matrix: for each panel of columns a heading line and the rows that
// have elements in it; panels are separated by an empty line.
std::vector<std::string> matrixTextLines(const MatrixItem& matrix);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_MATRIX_PRINTER_H
