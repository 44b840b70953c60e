// QUICKP, the graphics library's quick plot: a scatterplot matrix of row variables against
// column variables of the open data file, over the current by-group and sample, written as a
// standalone SVG file to where the GRAPH setting points (see plot_file.h). After a module's
// result matrix the plot waits for the by-group's case counts (result_pictures.h), so that
// its panels show the cases the command used and the coefficient of each pair.
//
// The 32 arguments, all by address, in the caller's order, and what each means here:
//   1  the calling module's number (6). Not used: the plot's messages are the kernel's.
//   2  the plot kind; 1 is the scatterplot matrix, the only kind; any other is refused.
//   3  the DataFileId; it must be the open data file (INQKS_EX).
//   4, 5  one reserved integer cell (zero), given twice. Not used.
//   6  the column variable numbers, left to right (arg 30 of them).
//   7  the row variable numbers, top to bottom (arg 31 of them).
//   8  a reserved double (zero). Not used.
//   9  the missing-value code: a value equal to it is left out (so is any value that is not
//      finite), pair by pair in the scatter panels, value by value in the histograms.
//   10-14  the same code again, for callers that mark several kinds of missing value; the
//      data file knows one kind, so they are not read.
//   15, 16, 18  reserved integer cells (zero); 17 a reserved double (zero). Not used.
//   19  the diagonal: 1 draws a histogram where a variable meets itself, 0 its name alone.
//   20  reserved (zero). Not used.
//   21  the name width: variable names are shown with at most this many characters.
//   22  the largest number of variables the caller handles: arg 30 and arg 31 must each be
//       from 1 to it.
//   23, 24  one reserved cell (one), given twice. Not used.
//   25, 26  copies of the counts of arg 30 and arg 31; a copy that differs from its count
//       means the caller's cells are not what it meant, and nothing is drawn.
//   27  reserved (one). 28, 29, 32 reserved (zero). Not used.
//   30  the number of column variables; 31 the number of row variables.
// Frequency and weight variables do not change the picture: each case of the by-group and
// sample is one mark.
//
// Nothing is returned; every problem is reported as a numbered error of the kernel's common
// catalogue and left the way it came: a plot that cannot be drawn is not a failure of the
// analysis that asked for it, so the caller's pending-error state is restored afterwards.
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvgraph/graphics_messages.h"
#include "orvgraph/picture_writer.h"
#include "orvgraph/result_pictures.h"
#include "orvgraph/scatter_matrix.h"
#include "kernel/data/data_file.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::graphics {
namespace {

using kernel::kCommonCatalog;
using kernel::MessageInserts;

constexpr int kScatterMatrixKind = 1;

// Restores the caller's pending error when the plot is done, whatever the plot reported.
class PendingErrorKeeper {
public:
    PendingErrorKeeper() : saved_(kernel::pendingError()) {}
    PendingErrorKeeper(const PendingErrorKeeper&) = delete;
    PendingErrorKeeper& operator=(const PendingErrorKeeper&) = delete;
    ~PendingErrorKeeper() {
        if (saved_ != 0)
            kernel::setPendingError(saved_);
        else
            kernel::clearPendingError();
    }

private:
    int saved_;
};

void reportNumber(int number, int value) {
    kernel::printError(kCommonCatalog, number, {value, std::nullopt, {}});
}

struct PlotRequest {
    const int* kind;
    const int* fileId;
    const int* columns;
    const int* rows;
    const double* missing;
    const int* diagonal;
    const int* nameWidth;
    const int* maxVariables;
    const int* columnCountCopy;
    const int* rowCountCopy;
    const int* columnCount;
    const int* rowCount;
};

// Checks what the plot needs of its arguments; reports the first problem.
bool validRequest(const PlotRequest& r) {
    if (!r.kind || !r.fileId || !r.columns || !r.rows || !r.missing || !r.diagonal ||
        !r.nameWidth || !r.maxVariables || !r.columnCountCopy || !r.rowCountCopy ||
        !r.columnCount || !r.rowCount) {
        kernel::printError(kCommonCatalog, kErrMissingArgument);
        return false;
    }
    if (*r.kind != kScatterMatrixKind) {
        reportNumber(kErrPlotKind, *r.kind);
        return false;
    }
    if (!kernel::dataFileOpen() || *r.fileId != INQKS_EX()) {
        kernel::printError(kCommonCatalog, kErrNoDataFile);
        return false;
    }
    const int limit = std::min(*r.maxVariables, kernel::kMaxVariables);
    if (*r.columnCount < 1 || *r.rowCount < 1 || *r.columnCount > limit || *r.rowCount > limit ||
        *r.columnCountCopy != *r.columnCount || *r.rowCountCopy != *r.rowCount) {
        reportNumber(kErrVariableCounts, std::max(limit, 0));
        return false;
    }
    const int fileVariables = kernel::variableCount();
    for (const auto& [list, count] :
         {std::pair{r.columns, *r.columnCount}, std::pair{r.rows, *r.rowCount}}) {
        for (int k = 0; k < count; ++k) {
            const int v = list[k];
            if (v < 1 || v > fileVariables || kernel::isStringVariable(v)) {
                reportNumber(kErrNotNumeric, v);
                return false;
            }
        }
    }
    return true;
}

std::string shortestNumber(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// "BY G = 2, SPECIES = setosa" for the current by-group; empty without BY variables.
std::string groupCaption() {
    std::string caption;
    for (const kernel::GroupValue& value : kernel::currentGroupValues()) {
        caption += caption.empty() ? "BY " : ", ";
        caption += value.name + " = ";
        if (value.missing)
            caption += "missing";
        else
            caption += value.numeric ? shortestNumber(value.number) : value.text;
    }
    return caption;
}

// The data of the plot: each variable once, its values over the current by-group and sample.
ScatterMatrixData collectData(const PlotRequest& r) {
    ScatterMatrixData data;
    data.title = std::filesystem::path(kernel::dataFilePath()).filename().string();
    data.subtitle = groupCaption();
    data.missingCode = *r.missing;
    data.diagonalHistograms = *r.diagonal != 0;
    const std::size_t width = static_cast<std::size_t>(std::max(*r.nameWidth, 1));
    std::map<int, std::size_t> indexOf;
    const auto indexFor = [&](int variable) {
        const auto found = indexOf.find(variable);
        if (found != indexOf.end()) return found->second;
        // A variable renamed from its header is labelled with the header the user knows.
        const std::string name = kernel::variableName(variable).substr(0, width);
        const std::string label = kernel::renamedFrom(variable).empty()
                                      ? name
                                      : kernel::variableLabel(variable);
        data.variables.push_back({label, kernel::currentGroupColumn(variable), name});
        indexOf.emplace(variable, data.variables.size() - 1);
        return data.variables.size() - 1;
    };
    for (int k = 0; k < *r.columnCount; ++k) data.columns.push_back(indexFor(r.columns[k]));
    for (int k = 0; k < *r.rowCount; ++k) data.rows.push_back(indexFor(r.rows[k]));
    return data;
}

void drawQuickPlot(const PlotRequest& request) {
    if (!validRequest(request)) return;
    ScatterMatrixData data = collectData(request);
    if (!holdQuickPlot(data)) writeQuickPlot(data);
}

}  // namespace
}  // namespace orv::graphics

extern "C" void QUICKP(const int* /*module*/, const int* one, const int* fileId,
                       const int* /*zero4a*/, const int* /*zero4b*/, const int* columnVariables,
                       const int* rowVariables, const double* /*zero8a*/, const double* missing1,
                       const double* /*missing2*/, const double* /*missing3*/,
                       const double* /*missing4*/, const double* /*missing5*/,
                       const double* /*missing6*/, const int* /*zero4c*/, const int* /*zero4d*/,
                       const double* /*zero8b*/, const int* /*zero4e*/, const int* one19,
                       const int* /*zero20*/, const int* nameWidth, const int* maxVariables,
                       const int* /*one23*/, const int* /*one24*/, const int* columnCountCopy,
                       const int* rowCountCopy, const int* /*one27*/, const int* /*zero28*/,
                       const int* /*zero29*/, const int* columnCount, const int* rowCount,
                       const int* /*zero32*/) {
    using namespace orv::graphics;
    const PendingErrorKeeper keeper;
    const PlotRequest request{
        one,       fileId,       columnVariables, rowVariables, missing1,    one19,
        nameWidth, maxVariables, columnCountCopy, rowCountCopy, columnCount, rowCount};
    try {
        drawQuickPlot(request);
    } catch (const std::bad_alloc&) {
        orv::kernel::printError(orv::kernel::kCommonCatalog, kErrNoMemory);
    } catch (const std::exception& e) {
        reportText(kErrWriteFailed, e.what());
    } catch (...) {
        reportText(kErrWriteFailed, orv::kernel::settings().graphicsPath);
    }
}
