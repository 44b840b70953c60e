// The watcher behind the heatmaps: it follows a module command's output item by item, keeps
// the matrices of the current by-group and the quick plot QUICKP handed over, and writes them
// all once the by-group's results are complete (end_group_output). What a matrix holds and its
// case count come with the matrix (its statistic); which command computed it, from the command
// word the host recognised.
#include "orvgraph/result_pictures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/command/command_lexer.h"
#include "kernel/command/command_line.h"
#include "kernel/core/constants.h"
#include "kernel/core/settings.h"
#include "kernel/output/output_watch.h"
#include "orvgraph/graphics_messages.h"
#include "orvgraph/heatmap.h"
#include "orvgraph/picture_writer.h"
#include "orvgraph/plot_file.h"
#include "platform/kernel_services.h"

namespace orv::graphics {
namespace {

using kernel::CommandItem;
using kernel::GroupItem;
using kernel::MatrixItem;
using kernel::OutputItem;

// A scatterplot matrix shows at most this many variables (the module's limit for QUICKP).
constexpr std::size_t kMaxPlotVariables = 10;
// A heading shows at most this much of the command line.
constexpr std::size_t kLongestCommandShown = 60;

// What the command word says of a result: the symbol of its coefficient in a scatter panel's
// corner, and whether it takes 0/1 data only (TETRACHORIC, S2 to S6). A word the table does
// not know shows "r".
struct CommandKind {
    const char* symbol = "r";
    bool binary = false;
};

CommandKind commandOfWord(const std::string& word) {
    struct Entry {
        const char* word;
        CommandKind kind;
    };
    static const Entry kEntries[] = {
        {"SSCP", {"SSCP", false}},
        {"COVARIANCE", {"cov", false}},
        {"EUCLIDEAN", {"d", false}},
        {"CITY", {"d", false}},
        {"QSK", {"d", false}},
        {"BC", {"d", false}},
        {"TETRACHORIC", {"r", true}},
        {"S2", {"s", true}},
        {"S3", {"s", true}},
        {"S4", {"s", true}},
        {"S5", {"s", true}},
        {"S6", {"s", true}},
        {"SPEARMAN", {"\xCF\x81", false}},         // rho
        {"GAMMA", {"\xCE\xB3", false}},            // gamma
        {"MU2", {"\xCE\xBC\xE2\x82\x82", false}},  // mu2
        {"TAU", {"\xCF\x84", false}},              // tau
    };
    const std::string wanted = kernel::toUpperAscii(word);
    for (const Entry& e : kEntries)
        if (wanted == e.word) return e.kind;
    return CommandKind{};
}

// The heatmap of a matrix by its statistic; nothing for the means (a row, not a matrix) and
// for a matrix the module did not describe.
struct HeatmapKind {
    MatrixStatistic statistic;
    PictureKind picture;
    bool result;  // the matrix of the command's coefficients
};

std::optional<HeatmapKind> heatmapKindOf(const std::string& statistic) {
    struct Entry {
        const char* name;
        HeatmapKind kind;
    };
    static const Entry kEntries[] = {
        {"sscp", {MatrixStatistic::Sscp, PictureKind::Heatmap, true}},
        {"covariance", {MatrixStatistic::Covariance, PictureKind::Heatmap, true}},
        {"correlation", {MatrixStatistic::Correlation, PictureKind::Heatmap, true}},
        {"distance", {MatrixStatistic::Distance, PictureKind::Heatmap, true}},
        {"similarity", {MatrixStatistic::Similarity, PictureKind::Heatmap, true}},
        {"probability", {MatrixStatistic::Probability, PictureKind::ProbabilityHeatmap, false}},
        {"count", {MatrixStatistic::Count, PictureKind::CountHeatmap, false}},
        {"lower", {MatrixStatistic::Correlation, PictureKind::LowerLimitHeatmap, false}},
        {"upper", {MatrixStatistic::Correlation, PictureKind::UpperLimitHeatmap, false}},
    };
    for (const Entry& e : kEntries)
        if (statistic == e.name) return e.kind;
    return std::nullopt;
}

// The element (row, column) of a printed matrix by its labels; a lower triangle gives the
// element above its diagonal from the one below. Nothing when the labels are not there or the
// element is the missing value.
std::optional<double> elementOf(const MatrixItem& m, const std::string& row,
                                const std::string& column) {
    const auto at = [](const std::vector<std::string>& labels, const std::string& name) {
        return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), name) -
                                        labels.begin());
    };
    std::size_t r = at(m.rowLabels, row), c = at(m.columnLabels, column);
    if (r >= m.rowLabels.size() || c >= m.columnLabels.size()) return std::nullopt;
    if (c >= m.values[r].size()) {
        // Above the diagonal of a lower triangle: its mirror image.
        const std::size_t rr = at(m.rowLabels, column), cc = at(m.columnLabels, row);
        if (rr >= m.rowLabels.size() || cc >= m.columnLabels.size() || cc >= m.values[rr].size())
            return std::nullopt;
        r = rr;
        c = cc;
    }
    const double value = m.values[r][c];
    if (value == kernel::kMissingCode || !std::isfinite(value)) return std::nullopt;
    return value;
}

HeatmapData heatmapOf(const MatrixItem& m, MatrixStatistic statistic) {
    HeatmapData data;
    data.statistic = statistic;
    data.rowNames = m.rowLabels;
    data.columnNames = m.columnLabels;
    for (const std::string& row : m.rowLabels) {
        std::vector<double> values;
        for (const std::string& column : m.columnLabels)
            values.push_back(elementOf(m, row, column).value_or(std::nan("")));
        data.values.push_back(std::move(values));
    }
    return data;
}

std::string wholeNumber(double value) { return cellLabel(value, MatrixStatistic::Count); }

// "iris.csv, BY SPECIES = setosa"
std::string fileAndGroup(const std::string& group) {
    std::string text = dataFileName();
    if (!group.empty()) text += (text.empty() ? "" : ", ") + group;
    return text;
}

struct PendingHeatmap {
    MatrixItem matrix;
    MatrixStatistic statistic;
    PictureKind kind;
};

class ResultPictures : public kernel::OutputWatcher {
public:
    void itemProduced(const OutputItem& item) override {
        if (const auto* command = std::get_if<CommandItem>(&item)) {
            *this = ResultPictures();
            command_ = command->text;
            return;
        }
        if (!kernel::settings().graphics) return;
        if (const auto* matrix = std::get_if<MatrixItem>(&item)) return seeMatrix(*matrix);
        if (const auto* group = std::get_if<GroupItem>(&item)) {
            flush();
            group_ = group->text;
        }
    }

    void groupEnded() override {
        if (kernel::settings().graphics) flush();
    }

    void commandEnded() override {
        if (kernel::settings().graphics) flush();
        *this = ResultPictures();
    }

    void markOutlying(std::vector<bool> outlying) { nextOutlying_ = std::move(outlying); }

    bool hold(ScatterMatrixData& data) {
        if (!kernel::settings().graphics || !result_) return false;
        quickPlot_ = std::move(data);
        return true;
    }

private:
    void seeMatrix(const MatrixItem& matrix) {
        const auto kind = heatmapKindOf(matrix.statistic);
        if (!kind) return;
        if (kind->result) {
            flush();  // a new by-group's result (or a command without a case count)
            result_ = matrix;
            outlying_ = std::move(nextOutlying_);
            nextOutlying_.reset();
            commandKind_ = commandOfWord(kernel::commandWordOfLine());
            if (matrix.caseCount) cases_ = *matrix.caseCount;
        }
        heatmaps_.push_back({matrix, kind->statistic, kind->picture});
        // The pair counts of a by-group: the cases of each of its coefficients.
        if (kind->picture == PictureKind::CountHeatmap) pairCounts_ = matrix;
    }

    // "N = 150", or the range of the pair counts.
    std::string casesText() const {
        if (pairCounts_) {
            double low = INFINITY, high = -INFINITY;
            for (const auto& row : pairCounts_->values)
                for (double v : row)
                    if (v != kernel::kMissingCode) low = std::min(low, v), high = std::max(high, v);
            if (low == high) return "N = " + wholeNumber(low);
            if (low < high)
                return "N = " + wholeNumber(low) + " to " + wholeNumber(high) + " by pair";
        }
        if (cases_) return "N = " + std::to_string(*cases_);
        return "";
    }

    std::optional<double> pairCases(const std::string& row, const std::string& column) const {
        if (pairCounts_) return elementOf(*pairCounts_, row, column);
        if (cases_) return static_cast<double>(*cases_);
        return std::nullopt;
    }

    void flush() {
        if (quickPlot_)
            writeHeldQuickPlot();
        else if (result_)
            noteMissingQuickPlot();
        for (const PendingHeatmap& h : heatmaps_) writeHeatmap(h);
        const std::string group = group_, command = command_;
        std::optional<std::vector<bool>> nextOutlying = std::move(nextOutlying_);
        const bool notedValues = notedValues_, notedNames = notedNames_, notedPlot = notedPlot_;
        *this = ResultPictures();
        group_ = group;
        command_ = command;
        notedValues_ = notedValues;
        notedNames_ = notedNames;
        notedPlot_ = notedPlot;
        nextOutlying_ = std::move(nextOutlying);
    }

    void noteMissingQuickPlot() {
        if (notedPlot_) return;
        std::set<std::string> variables(result_->rowLabels.begin(), result_->rowLabels.end());
        variables.insert(result_->columnLabels.begin(), result_->columnLabels.end());
        if (commandKind_.binary) {
            printNote(kNoteBinaryNoPlot);
            notedPlot_ = true;
        } else if (variables.size() > kMaxPlotVariables) {
            printNote(kNoteTooManyForPlot, static_cast<long>(variables.size()));
            notedPlot_ = true;
        }
    }

    void writeHeatmap(const PendingHeatmap& h) {
        const std::size_t larger = std::max(h.matrix.rowLabels.size(),
                                            h.matrix.columnLabels.size());
        if (larger > kMaxHeatmapVariables) {
            printNote(kNoteTooLargeHeatmap, static_cast<long>(larger));
            return;
        }
        HeatmapData data = heatmapOf(h.matrix, h.statistic);
        data.title = h.matrix.title;
        const std::string cases = h.kind == PictureKind::CountHeatmap ? "" : casesText();
        if (!cases.empty()) data.title += (data.title.empty() ? "" : ", ") + cases;
        data.subtitle = commandHeading();
        data.caption = fileAndGroup(group_);
        if (!writePicture(renderHeatmap(data), h.kind)) return;
        if (!heatmapShowsValues(data) && !notedValues_) {
            printNote(kNoteNoCellValues, static_cast<long>(larger));
            notedValues_ = true;
        }
        if (!heatmapShowsNames(data) && !notedNames_) {
            printNote(kNoteNoNames, static_cast<long>(larger));
            notedNames_ = true;
        }
    }

    // Whether the command used the cases complete in every plotted variable: exactly when one
    // case count holds for the whole matrix. LISTWISE gives one; PAIRWISE gives one only when
    // every pair, a variable with itself included, has as many cases (or as much frequency or
    // weight), and as each pair's cases are among those of its two variables, all of them are
    // then the same cases: the complete ones. Differing counts come with their matrix.
    bool usedCompleteCases() const { return !pairCounts_ && cases_; }

    // The panels show the cases the command used, and the caption says which.
    void writeHeldQuickPlot() {
        ScatterMatrixData& plot = *quickPlot_;
        const std::size_t cases = plot.variables.empty() ? 0 : plot.variables.front().values.size();
        std::vector<bool> complete(cases, true);
        long completeCount = 0;
        for (std::size_t k = 0; k < cases; ++k) {
            for (const PlotVariable& v : plot.variables)
                if (k >= v.values.size() || !isPresent(v.values[k], plot.missingCode))
                    complete[k] = false;
            if (complete[k]) ++completeCount;
        }
        if (usedCompleteCases()) {
            for (PlotVariable& v : plot.variables)
                for (std::size_t k = 0; k < v.values.size(); ++k)
                    if (!complete[k]) v.values[k] = plot.missingCode;
            plot.casesCaption = "the " + std::to_string(completeCount) +
                                " complete cases the command used";
        } else {
            plot.casesCaption = "each panel: the cases with both values";
        }
        const std::string caseText = casesText();
        if (!caseText.empty()) plot.casesCaption += " (" + caseText + ")";
        if (outlying_) markOutliers(plot, complete);
        // Under a robust estimate the corner says so: the coefficient is not the plain one.
        const std::string symbol = (outlying_ ? std::string("robust ") : std::string()) +
                                   commandKind_.symbol;
        plot.panelNotes.assign(plot.rows.size(), std::vector<std::string>(plot.columns.size()));
        for (std::size_t r = 0; r < plot.rows.size(); ++r) {
            for (std::size_t c = 0; c < plot.columns.size(); ++c) {
                const std::string& row = plot.variables[plot.rows[r]].matrixName;
                const std::string& column = plot.variables[plot.columns[c]].matrixName;
                if (plot.rows[r] == plot.columns[c]) continue;
                // A coefficient the command could not compute (a constant variable, too few
                // cases) is missing in the matrix, and says so here.
                const auto value = elementOf(*result_, row, column);
                std::string note = symbol + (value ? " = " + cellLabel(*value, resultStatistic())
                                                   : std::string(" missing"));
                if (const auto n = pairCases(row, column)) note += ", N = " + wholeNumber(*n);
                plot.panelNotes[r][c] = note;
            }
        }
        writeQuickPlot(plot);
    }

    // The outlying cases among those the plot shows (the complete ones when the command used
    // them), and the legend that counts them.
    void markOutliers(ScatterMatrixData& plot, const std::vector<bool>& complete) const {
        const std::size_t cases = complete.size();
        plot.outlying.assign(cases, false);
        long marked = 0;
        for (std::size_t k = 0; k < cases && k < outlying_->size(); ++k) {
            if (!(*outlying_)[k] || (usedCompleteCases() && !complete[k])) continue;
            plot.outlying[k] = true;
            ++marked;
        }
        plot.outlyingLegend =
            marked == 0
                ? std::string("no outlying case: the robust estimate kept every case")
                : std::to_string(marked) + (marked == 1 ? " outlying case" : " outlying cases") +
                      ", set aside by the robust estimate";
    }

    // "PEARSON A B / PROB", the command under the matrix title; a long line is shortened.
    std::string commandHeading() const {
        if (command_.size() <= kLongestCommandShown) return command_;
        std::size_t cut = kLongestCommandShown - 1;
        while (cut > 0 && (static_cast<unsigned char>(command_[cut]) & 0xC0) == 0x80) --cut;
        return command_.substr(0, cut) + "\xE2\x80\xA6";  // an ellipsis
    }

    // The statistic of the result matrix, for the numbers in the scatter panels' corners.
    MatrixStatistic resultStatistic() const {
        const auto kind = result_ ? heatmapKindOf(result_->statistic) : std::nullopt;
        return kind ? kind->statistic : MatrixStatistic::Correlation;
    }

    std::string command_;  // the command line, as the host announced it
    std::optional<MatrixItem> result_;
    CommandKind commandKind_;
    std::vector<PendingHeatmap> heatmaps_;
    std::optional<MatrixItem> pairCounts_;
    std::optional<long> cases_;
    std::optional<ScatterMatrixData> quickPlot_;
    // The outlying cases of the by-group whose result comes next, and of the current result.
    std::optional<std::vector<bool>> nextOutlying_;
    std::optional<std::vector<bool>> outlying_;
    std::string group_;
    // Notes that would say the same for every by-group are given once per command.
    bool notedValues_ = false;
    bool notedNames_ = false;
    bool notedPlot_ = false;
};

ResultPictures& pictures() {
    static ResultPictures watcher;
    return watcher;
}

// The watcher stays registered from the first watchResultsForPictures() until the library is
// unloaded (the static is destroyed before the watcher it registered).
struct Registration {
    Registration() { kernel::addOutputWatcher(&pictures()); }
    ~Registration() { kernel::removeOutputWatcher(&pictures()); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};
}  // namespace

void watchResultsForPictures() { static const Registration registration; }

bool holdQuickPlot(ScatterMatrixData& data) { return pictures().hold(data); }

void markOutlyingCases(std::vector<bool> outlying) { pictures().markOutlying(std::move(outlying)); }

void writeQuickPlot(const ScatterMatrixData& data) {
    if (!writePicture(renderScatterMatrix(data), PictureKind::QuickPlot)) return;
    if (drawsDensity(data)) printNote(kNoteDensityPlot, static_cast<long>(drawnCases(data)));
}

}  // namespace orv::graphics

extern "C" void quickplot_outliers_ex(const int* outlying, const int* cases) {
    try {
        std::vector<bool> flags;
        if (outlying && cases && *cases > 0)
            for (int k = 0; k < *cases; ++k) flags.push_back(outlying[k] != 0);
        orv::graphics::markOutlyingCases(std::move(flags));
    } catch (...) {
        // Without memory for the flags the plot goes without its marks; the analysis is intact.
    }
}
