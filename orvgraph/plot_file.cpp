// Target of a quick plot (one file, or numbered files in a folder) and its atomic writing.
#include "orvgraph/plot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kernel/core/replacing_file.h"

namespace orv::graphics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlotSuffix = ".svg";

// The start of a numbered file in a folder, and what goes before the extension of one file.
std::string_view folderPrefix(PictureKind kind) {
    switch (kind) {
        case PictureKind::QuickPlot: break;
        case PictureKind::Heatmap: return "heatmap-";
        case PictureKind::ProbabilityHeatmap: return "heatmap-prob-";
        case PictureKind::CountHeatmap: return "heatmap-counts-";
        case PictureKind::LowerLimitHeatmap: return "heatmap-lower-";
        case PictureKind::UpperLimitHeatmap: return "heatmap-upper-";
    }
    return "quickplot-";
}
std::string_view fileInfix(PictureKind kind) {
    switch (kind) {
        case PictureKind::QuickPlot: break;
        case PictureKind::Heatmap: return "-heatmap";
        case PictureKind::ProbabilityHeatmap: return "-heatmap-prob";
        case PictureKind::CountHeatmap: return "-heatmap-counts";
        case PictureKind::LowerLimitHeatmap: return "-heatmap-lower";
        case PictureKind::UpperLimitHeatmap: return "-heatmap-upper";
    }
    return "";
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::string numberedPlotName(long number, PictureKind kind) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%03ld", number);
    return std::string(folderPrefix(kind)) + digits + std::string(kPlotSuffix);
}

std::string kindFileName(const std::string& file, PictureKind kind) {
    const std::string_view infix = fileInfix(kind);
    if (infix.empty()) return file;
    const fs::path path(file);
    const std::string stem = path.stem().string();
    const std::string name = stem.empty() ? path.filename().string() : stem;
    const std::string extension = stem.empty() ? std::string() : path.extension().string();
    return (path.parent_path() / (name + std::string(infix) + extension)).string();
}

namespace {

// The number last handed out for each folder and kind. A folder of thousands of files is
// scanned once, not for every plot: the next number is the last one plus one as long as the
// file of the last one is there and the next one is free (so nothing is ever replaced);
// otherwise, as after a failed write or a change by someone else, the folder is scanned again.
struct LastNumber {
    std::string folder;
    PictureKind kind;
    long number;
};
std::vector<LastNumber> gLastNumbers;

bool entryExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

long scanForNextNumber(const std::string& folder, PictureKind kind);

}  // namespace

long nextPlotNumber(const std::string& folder, PictureKind kind) {
    auto last = std::find_if(gLastNumbers.begin(), gLastNumbers.end(), [&](const LastNumber& l) {
        return l.folder == folder && l.kind == kind;
    });
    if (last == gLastNumbers.end()) {
        gLastNumbers.push_back({folder, kind, 0});
        last = gLastNumbers.end() - 1;
    }
    const fs::path place(folder);
    if (last->number > 0 && entryExists(place / numberedPlotName(last->number, kind)) &&
        !entryExists(place / numberedPlotName(last->number + 1, kind))) {
        ++last->number;
    } else {
        last->number = scanForNextNumber(folder, kind);
    }
    return last->number;
}

namespace {

long scanForNextNumber(const std::string& folder, PictureKind kind) {
    const std::string_view prefix = folderPrefix(kind);
    long highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + kPlotSuffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - kPlotSuffix.size(), kPlotSuffix.size(), kPlotSuffix) != 0)
            continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size() - kPlotSuffix.size();
        long number = 0;
        const auto result = std::from_chars(first, last, number);
        if (result.ec == std::errc() && result.ptr == last && number > highest) highest = number;
    }
    return highest + 1;
}

}  // namespace

PlotTarget choosePlotTarget(const std::string& setting, const std::string& dataFile,
                            PictureKind kind) {
    PlotTarget target;
    if (setting.empty()) {
        target.problem = TargetProblem::NoPath;
        return target;
    }
    if (setting.back() == '/' || isFolder(setting)) {
        if (!isFolder(setting)) {
            target.problem = TargetProblem::FolderMissing;
            target.detail = setting;
            return target;
        }
        const fs::path folder(setting);
        target.path = (folder / numberedPlotName(nextPlotNumber(setting, kind), kind)).string();
        return target;
    }
    const std::string named = kindFileName(setting, kind);
    const fs::path file(named);
    const fs::path parent = file.parent_path();
    if (!parent.empty() && !isFolder(parent.string())) {
        target.problem = TargetProblem::FolderMissing;
        target.detail = parent.string();
        return target;
    }
    if (kernel::sameFile(named, dataFile)) {
        target.problem = TargetProblem::IsDataFile;
        target.detail = named;
        return target;
    }
    // A symbolic link is replaced by the plot like a file; a device or a pipe never is.
    struct stat existing {};
    if (::lstat(named.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
        !S_ISLNK(existing.st_mode)) {
        target.problem = TargetProblem::NotRegularFile;
        target.detail = named;
        return target;
    }
    target.path = named;
    return target;
}

}  // namespace orv::graphics
