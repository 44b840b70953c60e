// The matrix printer behind PRTMTX.
//
// Layouts: the lower triangle of a packed matrix (row i shows columns 1..i), a one-row table
// (values[(j-1)*step]) and the rectangular section of a packed matrix (the rows and columns
// whose list entries are positive, each element taken from the packed matrix whatever the
// order of its indices). Wide matrices are cut into panels of whole columns.
#include "kernel/output/matrix_printer.h"

#include <algorithm>
#include <cstring>

#include "kernel/core/constants.h"
#include "kernel/output/number_format.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kDefaultFieldWidth = 10;
constexpr int kMaxFieldWidth = 60;
constexpr int kDefaultLineWidth = 80;
constexpr int kMaxNameWidth = 64;
constexpr std::string_view kProbabilityStatistic = "probability";

// Statistics in the units of the data: a tiny one is the true size of tiny data and shows its
// magnitude (formatMagnitude), while a coefficient below the decimals shown is zero at the
// precision printed and keeps its fixed form. Distances keep it too: the dissimilarities of
// QSK and BC, one minus a coefficient, share their description with the distances.
bool isInDataUnits(std::string_view statistic) {
    return statistic == "means" || statistic == "sscp" || statistic == "covariance";
}

int listEntry(const int* list, int position) { return list ? list[position - 1] : position; }

std::string padRight(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string trimRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// An element of the packed matrix, or the MissingCode when (i, j) lies outside its order.
double packedElement(const MatrixRequest& r, int i, int j) {
    if (r.order > 0 && std::max(i, j) > r.order) return kMissingCode;
    return r.values[packedIndexAny(i, j)];
}

void buildLowerTriangle(const MatrixRequest& r, MatrixItem& m) {
    for (int i = 1; i <= r.rows; ++i) {
        m.rowLabels.push_back(nameSlot(r.rowNames, listEntry(r.rowList, i), m.nameWidth));
        m.columnLabels.push_back(nameSlot(r.columnNames, listEntry(r.columnList, i), m.nameWidth));
        std::vector<double> row;
        for (int j = 1; j <= i; ++j) row.push_back(packedElement(r, i, j));
        m.values.push_back(std::move(row));
    }
}

void buildOneRow(const MatrixRequest& r, MatrixItem& m) {
    const int step = r.step > 0 ? r.step : 1;
    m.rowLabels.push_back(nameSlot(r.rowNames, listEntry(r.rowList, 1), m.nameWidth));
    std::vector<double> row;
    for (int j = 1; j <= r.columns; ++j) {
        m.columnLabels.push_back(nameSlot(r.columnNames, listEntry(r.columnList, j), m.nameWidth));
        row.push_back(r.values[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(step)]);
    }
    m.values.push_back(std::move(row));
}

void buildRectangular(const MatrixRequest& r, MatrixItem& m) {
    std::vector<int> shownColumns;
    for (int j = 1; j <= r.columns; ++j) {
        if (listEntry(r.columnList, j) <= 0) continue;
        shownColumns.push_back(j);
        m.columnLabels.push_back(nameSlot(r.columnNames, listEntry(r.columnList, j), m.nameWidth));
    }
    for (int i = 1; i <= r.rows; ++i) {
        if (listEntry(r.rowList, i) <= 0) continue;
        m.rowLabels.push_back(nameSlot(r.rowNames, listEntry(r.rowList, i), m.nameWidth));
        std::vector<double> row;
        for (int j : shownColumns) row.push_back(packedElement(r, i, j));
        m.values.push_back(std::move(row));
    }
}

std::string formatElement(const MatrixItem& m, double value) {
    if (m.statistic == kProbabilityStatistic)
        return formatProbability(value, m.fieldWidth, m.decimals);
    if (isInDataUnits(m.statistic)) return formatMagnitude(value, m.fieldWidth, m.decimals);
    return formatInWidth(value, m.fieldWidth, m.decimals);
}

}  // namespace

std::string nameSlot(const char* buffer, int slot, int nameWidth) {
    if (slot < 0) slot = -slot;
    if (!buffer || slot == 0 || slot > kMaxDataColumns || nameWidth <= 0) return {};
    const char* start = buffer +
                        static_cast<std::size_t>(slot - 1) * static_cast<std::size_t>(nameWidth);
    const std::size_t length = strnlen(start, static_cast<std::size_t>(nameWidth));
    return trimRight(std::string(start, length));
}

MatrixItem buildMatrix(const MatrixRequest& request) {
    MatrixItem m;
    m.nameWidth = request.nameWidth > 0 ? std::min(request.nameWidth, kMaxNameWidth) : kNameWidth;
    m.fieldWidth = request.fieldWidth > 0 ? std::min(request.fieldWidth, kMaxFieldWidth)
                                          : kDefaultFieldWidth;
    m.decimals = request.decimals;
    m.lineWidth = request.lineWidth > 0 ? request.lineWidth : kDefaultLineWidth;
    if (!request.values) return m;
    MatrixRequest r = request;
    r.nameWidth = m.nameWidth;
    switch (r.layout) {
        case kMatrixOneRow: buildOneRow(r, m); break;
        case kMatrixRectangular: buildRectangular(r, m); break;
        default: buildLowerTriangle(r, m); break;
    }
    return m;
}

std::vector<std::string> matrixTextLines(const MatrixItem& m) {
    std::vector<std::string> lines;
    if (m.columnLabels.empty() || m.values.empty()) return lines;
    std::size_t labelWidth = static_cast<std::size_t>(m.nameWidth);
    for (const std::string& label : m.rowLabels) labelWidth = std::max(labelWidth, label.size());
    // One width for every column, so that the panels line up: the field, or the longest
    // heading, and one blank before it.
    std::size_t columnWidth = static_cast<std::size_t>(m.fieldWidth);
    for (const std::string& label : m.columnLabels)
        columnWidth = std::max(columnWidth, label.size());
    columnWidth += 1;
    const std::size_t room = static_cast<std::size_t>(std::max(m.lineWidth, 0));
    const std::size_t perPanel = room > labelWidth
                                     ? std::max<std::size_t>(1, (room - labelWidth) / columnWidth)
                                     : 1;

    for (std::size_t first = 0; first < m.columnLabels.size(); first += perPanel) {
        const std::size_t last = std::min(first + perPanel, m.columnLabels.size());
        if (first > 0) lines.emplace_back();
        std::string heading(labelWidth, ' ');
        for (std::size_t c = first; c < last; ++c)
            heading += padLeft(m.columnLabels[c], columnWidth);
        lines.push_back(trimRight(heading));
        for (std::size_t r = 0; r < m.values.size(); ++r) {
            const std::vector<double>& row = m.values[r];
            if (row.size() <= first) continue;  // a triangle row with nothing in this panel
            std::string line = padRight(r < m.rowLabels.size() ? m.rowLabels[r] : "", labelWidth);
            for (std::size_t c = first; c < std::min(last, row.size()); ++c)
                line += padLeft(formatElement(m, row[c]), columnWidth);
            lines.push_back(trimRight(line));
        }
    }
    return lines;
}

}  // namespace orv::kernel
