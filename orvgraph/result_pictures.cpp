// The watcher behind the heatmaps: it follows a module command's output item by item, keeps
// the matrices of the current by-group and the quick plot QUICKP handed over, and writes them
// all once the by-group's case counts are known.
#include "orvgraph/result_pictures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

using kernel::GroupItem;
using kernel::MatrixItem;
using kernel::MessageItem;
using kernel::OutputItem;

// What a matrix holds, read from the title the module prints before it (its catalogue's
// numbers: the result titles are the command numbers, 44 on for HADI and 47 on for EM).
constexpr int kMsgCaseCount = 21;
constexpr int kMsgPairCounts = 22;
constexpr int kMsgProbBonferroni = 26;
constexpr int kMsgProbDunnSidak = 27;
constexpr int kMsgProb = 28;
constexpr int kFirstHadiTitle = 45;
constexpr int kFirstEmTitle = 48;
constexpr int kTitleOffsetHadi = 44;
constexpr int kTitleOffsetEm = 47;
constexpr int kLastEmTitle = 50;

// A scatterplot matrix shows at most this many variables (the module's limit for QUICKP).
constexpr std::size_t kMaxPlotVariables = 10;

struct ResultKind {
    MatrixStatistic statistic;
    const char* symbol;  // of the coefficient in a scatter panel's corner
    bool binary;         // the command takes 0/1 data only
};

std::optional<ResultKind> resultKindOfTitle(int number) {
    int code = number;
    if (number >= kFirstHadiTitle && number < kFirstEmTitle) code -= kTitleOffsetHadi;
    if (number >= kFirstEmTitle && number <= kLastEmTitle) code -= kTitleOffsetEm;
    if (number >= kFirstHadiTitle && code > 3) return std::nullopt;
    switch (code) {
        case 1: return ResultKind{MatrixStatistic::Sscp, "SSCP", false};
        case 2: return ResultKind{MatrixStatistic::Covariance, "cov", false};
        case 3: return ResultKind{MatrixStatistic::Correlation, "r", false};
        case 4:
        case 5:
        case 6:
        case 7: return ResultKind{MatrixStatistic::Distance, "d", false};
        case 8: return ResultKind{MatrixStatistic::Correlation, "r", true};
        case 9:
        case 10:
        case 11:
        case 12:
        case 13: return ResultKind{MatrixStatistic::Similarity, "s", true};
        case 16: return ResultKind{MatrixStatistic::Correlation, "\xCF\x81", false};  // rho
        case 17: return ResultKind{MatrixStatistic::Correlation, "\xCE\xB3", false};  // gamma
        case 18: return ResultKind{MatrixStatistic::Correlation, "\xCE\xBC\xE2\x82\x82", false};
        case 19: return ResultKind{MatrixStatistic::Correlation, "\xCF\x84", false};  // tau
        default: return std::nullopt;
    }
}

bool isProbabilityTitle(int number) {
    return number == kMsgProb || number == kMsgProbBonferroni || number == kMsgProbDunnSidak;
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
        if (!kernel::settings().graphics) return;
        if (const auto* message = std::get_if<MessageItem>(&item)) return seeMessage(*message);
        if (const auto* matrix = std::get_if<MatrixItem>(&item)) return seeMatrix(*matrix);
        if (const auto* group = std::get_if<GroupItem>(&item)) {
            flush();
            group_ = group->text;
        }
        nextMatrix_ = 0;
    }

    void commandEnded() override {
        if (kernel::settings().graphics) flush();
        *this = ResultPictures();
    }

    bool hold(ScatterMatrixData& data) {
        if (!kernel::settings().graphics || !result_) return false;
        quickPlot_ = std::move(data);
        return true;
    }

private:
    void seeMessage(const MessageItem& message) {
        nextMatrix_ = 0;
        if (message.error() || message.catalog != kModuleCatalog) return;
        if (resultKindOfTitle(message.number)) {
            flush();
            nextMatrix_ = message.number;
        } else if (isProbabilityTitle(message.number) || message.number == kMsgPairCounts) {
            nextMatrix_ = message.number;
        } else if (message.number == kMsgCaseCount && message.integer) {
            cases_ = *message.integer;
            flush();
        }
    }

    void seeMatrix(const MatrixItem& matrix) {
        const int title = nextMatrix_;
        nextMatrix_ = 0;
        if (const auto kind = resultKindOfTitle(title)) {
            result_ = matrix;
            resultKind_ = *kind;
            heatmaps_.push_back({matrix, kind->statistic, PictureKind::Heatmap});
        } else if (isProbabilityTitle(title)) {
            heatmaps_.push_back({matrix, MatrixStatistic::Probability,
                                 PictureKind::ProbabilityHeatmap});
        } else if (title == kMsgPairCounts) {
            pairCounts_ = matrix;
            heatmaps_.push_back({matrix, MatrixStatistic::Count, PictureKind::CountHeatmap});
            flush();
        }
    }

    // "N = 150", or the range of the pair counts.
    std::string casesText() const {
        if (pairCounts_) {
            double low = INFINITY, high = -INFINITY;
            for (const auto& row : pairCounts_->values)
                for (double v : row)
                    if (v != kernel::kMissingCode) low = std::min(low, v), high = std::max(high, v);
            if (low <= high)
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
        if (quickPlot_) writeHeldQuickPlot();
        else if (result_) noteMissingQuickPlot();
        for (const PendingHeatmap& h : heatmaps_) writeHeatmap(h);
        const std::string group = group_;
        const bool notedValues = notedValues_, notedNames = notedNames_, notedPlot = notedPlot_;
        *this = ResultPictures();
        group_ = group;
        notedValues_ = notedValues;
        notedNames_ = notedNames;
        notedPlot_ = notedPlot;
    }

    void noteMissingQuickPlot() {
        if (notedPlot_) return;
        std::set<std::string> variables(result_->rowLabels.begin(), result_->rowLabels.end());
        variables.insert(result_->columnLabels.begin(), result_->columnLabels.end());
        if (resultKind_.binary) {
            printNote(kNoteBinaryNoPlot);
            notedPlot_ = true;
        } else if (variables.size() > kMaxPlotVariables) {
            printNote(kNoteTooManyForPlot, static_cast<long>(variables.size()));
            notedPlot_ = true;
        }
    }

    void writeHeatmap(const PendingHeatmap& h) {
        const std::size_t larger = std::max(h.matrix.rowLabels.size(), h.matrix.columnLabels.size());
        if (larger > kMaxHeatmapVariables) {
            printNote(kNoteTooLargeHeatmap, static_cast<long>(larger));
            return;
        }
        HeatmapData data = heatmapOf(h.matrix, h.statistic);
        data.title = h.matrix.title;
        const std::string cases = h.kind == PictureKind::CountHeatmap ? "" : casesText();
        if (!cases.empty()) data.title += (data.title.empty() ? "" : ", ") + cases;
        data.subtitle = fileAndGroup(group_);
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

    // The panels show the cases the command used: with one case count for the matrix that
    // equals the number of cases complete in every plotted variable, the complete cases
    // (listwise, or pairwise where every pair has them all); otherwise each panel the cases
    // with both its values.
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
        if (!pairCounts_ && cases_ && *cases_ == completeCount) {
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
        plot.panelNotes.assign(plot.rows.size(), std::vector<std::string>(plot.columns.size()));
        for (std::size_t r = 0; r < plot.rows.size(); ++r) {
            for (std::size_t c = 0; c < plot.columns.size(); ++c) {
                const std::string& row = plot.variables[plot.rows[r]].name;
                const std::string& column = plot.variables[plot.columns[c]].name;
                if (plot.rows[r] == plot.columns[c]) continue;
                const auto value = elementOf(*result_, row, column);
                if (!value) continue;
                std::string note = std::string(resultKind_.symbol) + " = " +
                                   cellLabel(*value, resultKind_.statistic);
                if (const auto n = pairCases(row, column)) note += ", N = " + wholeNumber(*n);
                plot.panelNotes[r][c] = note;
            }
        }
        writeQuickPlot(plot);
    }

    int nextMatrix_ = 0;  // the title number of the matrix printed next, 0 when none
    std::optional<MatrixItem> result_;
    ResultKind resultKind_{MatrixStatistic::Correlation, "r", false};
    std::vector<PendingHeatmap> heatmaps_;
    std::optional<MatrixItem> pairCounts_;
    std::optional<long> cases_;
    std::optional<ScatterMatrixData> quickPlot_;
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

// The watcher is registered while the library is loaded.
struct Registration {
    Registration() { kernel::addOutputWatcher(&pictures()); }
    ~Registration() { kernel::removeOutputWatcher(&pictures()); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};
const Registration gRegistration;

}  // namespace

bool holdQuickPlot(ScatterMatrixData& data) { return pictures().hold(data); }

void writeQuickPlot(const ScatterMatrixData& data) {
    if (!writePicture(renderScatterMatrix(data), PictureKind::QuickPlot)) return;
    if (drawsDensity(data)) printNote(kNoteDensityPlot, static_cast<long>(drawnCases(data)));
}

}  // namespace orv::graphics
