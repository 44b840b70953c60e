// Pictures to their files: the target under the GRAPH setting, the atomic write, and the
// message or error that follows.
#include "orvgraph/picture_writer.h"

#include <climits>
#include <filesystem>
#include <optional>

#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/data/data_file.h"
#include "kernel/output/output.h"
#include "orvgraph/graphics_messages.h"
#include "orvgraph/png_writer.h"

namespace orv::graphics {
namespace {

using kernel::kCommonCatalog;

// PNG copies have twice the pixels of the picture, so that they stay sharp on screens that
// scale and in print.
constexpr double kPngScale = 2.0;

// Reports a target that cannot be written; true when the target is usable.
bool usableTarget(const PlotTarget& target) {
    switch (target.problem) {
        case TargetProblem::None: return true;
        case TargetProblem::NoPath: kernel::printError(kCommonCatalog, kErrNoPath); break;
        case TargetProblem::FolderMissing: reportText(kErrFolderMissing, target.detail); break;
        case TargetProblem::IsDataFile: reportText(kErrIsDataFile, target.detail); break;
        case TargetProblem::NotRegularFile: reportText(kErrNotRegularFile, target.detail); break;
    }
    return false;
}

}  // namespace

void reportText(int number, const std::string& text) {
    kernel::printError(kCommonCatalog, number, {std::nullopt, text, {}});
}

std::string dataFileName() {
    return std::filesystem::path(kernel::dataFilePath()).filename().string();
}

void printNote(int number) { kernel::printMessage(kCommonCatalog, number); }

void printNote(int number, long value) {
    const int shown = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    kernel::printMessage(kCommonCatalog, number, {shown, std::nullopt, {}});
}

bool writePicture(const std::string& document, PictureKind kind) {
    const PlotTarget target = choosePlotTarget(kernel::settings().graphicsPath,
                                               kernel::dataFilePath(), kind);
    if (!usableTarget(target)) return false;
    std::string error;
    if (!writeFileReplacing(target.path, document, error)) {
        reportText(kErrWriteFailed, error);
        return false;
    }
    const int written = kind == PictureKind::QuickPlot ? kMsgPlotWritten : kMsgHeatmapWritten;
    kernel::printMessage(kCommonCatalog, written, {std::nullopt, target.path, {}});
    if (kernel::settings().graphicsPng) {
        const std::string png = pngPathFor(target.path);
        if (writePng(document, png, kPngScale, error))
            kernel::printMessage(kCommonCatalog, kMsgPngWritten, {std::nullopt, png, {}});
        else
            reportText(kErrPngFailed, error);
    }
    return true;
}

}  // namespace orv::graphics
