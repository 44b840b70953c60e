// The kernel's output channel: every message, error, matrix, table, by-group announcement and
// host line becomes one OutputItem, rendered by the active renderer (text, or JSON lines when
// settings().jsonOutput is set). Also the C entry points of the output family.
//
// While a table is open (BEGIN_TABLE without END_TABLE yet) every other item waits and follows
// the table when it is closed, so a table that receives rows between messages stays whole.
#include "kernel/output/output.h"

#include "kernel/core/utf8.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <optional>

#include "kernel/messages/catalog.h"
#include "kernel/output/json_writer.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/memory.h"
#include "kernel/core/settings.h"
#include "kernel/output/matrix_printer.h"
#include "kernel/output/number_format.h"
#include "kernel/output/output_items.h"
#include "kernel/output/output_watch.h"
#include "kernel/output/progress_display.h"
#include "kernel/output/table_printer.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kPrintLevelNone = 0;
// Longest text insert read from the module (texts are names and labels).
constexpr std::size_t kMaxInsertLength = 1024;
constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kWarningPrefix = "Warning: ";
// Widths of a printed line: a listing (output to a file or a pipe), a terminal that does not
// say its width, and the range a terminal's width is held to (matrices need room for one
// column beside their labels, and a line longer than this is no terminal).
constexpr int kListingLineWidth = 132;
constexpr int kDefaultTerminalWidth = 80;
constexpr int kNarrowestLine = 40;
constexpr int kWidestLine = 1000;

int printedLineWidth(bool terminal);
// Wrapped lines go on this far in from where their text began.
constexpr int kWrapIndent = 2;

// Writes text lines, keeping at most one empty line between blocks and none at the very start.
class LineSink {
public:
    void line(std::ostream& out, const std::string& text) {
        out << text << '\n';
        wroteAny_ = true;
        lastEmpty_ = text.empty();
    }
    void separate(std::ostream& out) {
        if (wroteAny_ && !lastEmpty_) line(out, "");
    }
    void reset() { wroteAny_ = lastEmpty_ = false; }

private:
    bool wroteAny_ = false;
    bool lastEmpty_ = false;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

class OutputChannel {
public:
    std::ostream& stream() { return results_ ? *results_ : std::cout; }
    std::ostream& diagnosticStream() {
        if (diagnostics_) return *diagnostics_;
        return results_ ? *results_ : std::cerr;
    }
    void setStreams(std::ostream* results, std::ostream* diagnostics) {
        flush();
        results_ = results;
        diagnostics_ = diagnostics;
        sink_.reset();
        diagnosticSink_.reset();
    }
    void flush() {
        stream().flush();
        diagnosticStream().flush();
    }

    // Watchers see the item after it is printed, so anything they print follows it; the
    // title a matrix takes from the message before it is the same at every print level.
    void emit(OutputItem item) {
        if (auto* matrix = std::get_if<MatrixItem>(&item)) matrix->title = lastTitle_;
        const auto* message = std::get_if<MessageItem>(&item);
        // A matrix takes its title from the message just before it; a warning or a note in
        // between leaves the title alone.
        if (!message || message->kind == MessageKind::Message || message->error())
            lastTitle_ = message && !message->error() ? message->text : std::string();
        std::optional<OutputItem> watched;
        if (!watchers_.empty() && !watching_) watched = item;
        if (!suppressed(item)) {
            if (tables_.isOpen())
                waiting_.push_back(std::move(item));
            else
                render(item);
        }
        if (watched) tellWatchers([&](OutputWatcher& w) { w.itemProduced(*watched); });
    }

    void addWatcher(OutputWatcher* watcher) {
        if (watcher && std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end())
            watchers_.push_back(watcher);
    }
    void removeWatcher(OutputWatcher* watcher) {
        watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
    }

    void beginTable(int kind) {
        if (tables_.isOpen()) closeTable();
        tables_.begin(kind);
        lastTitle_.clear();
    }
    void addCell(const TableCell& cell) {
        if (!tables_.isOpen()) beginTable(0);
        tables_.add(cell);
    }
    void endTable() {
        if (tables_.isOpen()) closeTable();
    }

    void setCollector(OutputCollector* collector) { collector_ = collector; }
    bool collecting() const { return collector_ != nullptr; }

    // The description given for the next matrix; it is used once.
    void describeNextMatrix(std::string statistic, std::optional<long long> caseCount) {
        nextStatistic_ = std::move(statistic);
        nextCaseCount_ = caseCount;
    }
    void applyDescription(MatrixItem& matrix) {
        matrix.statistic = std::move(nextStatistic_);
        matrix.caseCount = nextCaseCount_;
        nextStatistic_.clear();
        nextCaseCount_.reset();
    }

    void beginBatch() {
        processProgress().beginTask();
        inBatch_ = true;
    }
    // The current by-group's results are complete: the watchers may act on them now.
    void endGroup() {
        endTable();
        if (!watching_) tellWatchers([](OutputWatcher& w) { w.groupEnded(); });
    }
    void endBatch() {
        endTable();
        if (!watching_) tellWatchers([](OutputWatcher& w) { w.commandEnded(); });
        processProgress().erase();
        inBatch_ = false;
        stream().flush();
    }

    long errors = 0;
    long warnings = 0;

private:
    // What a watcher prints is printed, but neither told to the watchers nor taken as the
    // title of the next matrix.
    template <typename Tell>
    void tellWatchers(Tell tell) {
        watching_ = true;
        const std::string title = lastTitle_;
        for (OutputWatcher* watcher : watchers_) {
            try {
                tell(*watcher);
            } catch (...) {
            }
        }
        lastTitle_ = title;
        watching_ = false;
    }

    static bool suppressed(const OutputItem& item) {
        if (settings().printLevel > kPrintLevelNone) return false;
        if (std::holds_alternative<TextItem>(item) || std::holds_alternative<CommandItem>(item))
            return false;
        const auto* message = std::get_if<MessageItem>(&item);
        return !(message && message->diagnostic());
    }

    void closeTable() {
        TableItem table = tables_.close();
        if (!table.cells.empty() && settings().printLevel > kPrintLevelNone) render(table);
        std::deque<OutputItem> waiting;
        waiting.swap(waiting_);
        for (const OutputItem& item : waiting) render(item);
    }

    void render(const OutputItem& item) {
        if (collector_) {
            collector_->items.push_back(item);
            if (!collector_->alsoRender) return;
        }
        processProgress().erase();
        std::ostream& out = stream();
        if (settings().jsonOutput) {
            out << jsonLine(item) << '\n';
        } else if (const auto* m = std::get_if<MessageItem>(&item); m && m->diagnostic()) {
            renderDiagnostic(*m);
            return;
        } else {
            std::visit([&](const auto& i) { renderText(out, i); }, item);
        }
        if (!inBatch_) out.flush();
    }

    // A diagnostic on its own stream follows everything printed before it, so the results are
    // written out first (both may be the same terminal).
    void renderDiagnostic(const MessageItem& m) {
        std::ostream& out = diagnosticStream();
        const bool separate = &out != &stream();
        if (separate) stream().flush();
        LineSink& sink = separate ? diagnosticSink_ : sink_;
        const std::string_view prefix = m.kind == MessageKind::Error     ? kErrorPrefix
                                        : m.kind == MessageKind::Warning ? kWarningPrefix
                                                                         : std::string_view();
        const std::vector<std::string> lines = splitLines(m.text);
        const int width = diagnosticLineWidth(separate);
        const int indent = static_cast<int>(prefix.size()) + kWrapIndent;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::string line =
                (k == 0 ? std::string(prefix) : std::string(prefix.size(), ' ')) + lines[k];
            for (const std::string& part : wrappedLines(line, width, indent)) sink.line(out, part);
        }
        out.flush();
    }

    // Diagnostics on a stream of their own are fitted when that stream (standard error) is a
    // terminal, or to the width set; with the results, as the results are.
    int diagnosticLineWidth(bool separate) const {
        if (!separate || diagnostics_) return fittedWidth();
        if (settings().lineWidth > 0) return settings().lineWidth;
        return isatty(STDERR_FILENO) == 1 && settings().terminal != 0 ? printedLineWidth(true) : 0;
    }

public:
    int fittedWidth() const {
        if (settings().jsonOutput || collector_) return 0;
        if (settings().lineWidth > 0) return settings().lineWidth;
        return INQTER_EX() == 1 ? printedLineWidth(true) : 0;
    }

private:
    void renderText(std::ostream& out, const MessageItem& m) {
        const int width = fittedWidth();
        for (const std::string& line : splitLines(m.text)) {
            std::size_t lead = 0;
            while (lead < line.size() && line[lead] == ' ') ++lead;
            for (const std::string& part :
                 wrappedLines(line, width, static_cast<int>(lead) + kWrapIndent))
                sink_.line(out, part);
        }
    }
    void renderText(std::ostream& out, const MatrixItem& m) {
        sink_.separate(out);
        for (const std::string& line : matrixTextLines(m)) {
            if (line.empty())
                sink_.separate(out);
            else
                sink_.line(out, line);
        }
        sink_.separate(out);
    }
    void renderText(std::ostream& out, const TableItem& t) {
        for (const std::string& line : tableTextLines(t)) sink_.line(out, line);
        sink_.separate(out);
    }
    void renderText(std::ostream& out, const GroupItem& g) {
        sink_.separate(out);
        sink_.line(out, g.text);
    }
    void renderText(std::ostream& out, const TextItem& t) { sink_.line(out, t.text); }
    // The text form shows the command only through the host's echo.
    void renderText(std::ostream&, const CommandItem&) {}

    std::ostream* results_ = nullptr;
    std::ostream* diagnostics_ = nullptr;
    OutputCollector* collector_ = nullptr;
    LineSink sink_;
    LineSink diagnosticSink_;
    TableBuilder tables_;
    std::deque<OutputItem> waiting_;
    std::string lastTitle_;
    std::string nextStatistic_;
    std::optional<long long> nextCaseCount_;
    bool inBatch_ = false;
    std::vector<OutputWatcher*> watchers_;
    bool watching_ = false;
};

OutputChannel& channel() {
    static OutputChannel c;
    return c;
}

MessageItem makeMessage(MessageKind kind, MessageSpace space, int catalog, int number,
                        const MessageInserts& inserts) {
    MessageItem m;
    m.kind = kind;
    m.catalog = catalog;
    m.number = number;
    m.text = messageText(catalog, space, number, inserts);
    m.integer = inserts.integer;
    m.doubles = inserts.doubles;
    return m;
}

std::string groupText(const std::vector<GroupValue>& values) {
    std::string text = "BY";
    for (std::size_t k = 0; k < values.size(); ++k) {
        const GroupValue& v = values[k];
        text += (k ? ", " : " ") + v.name + " = ";
        if (v.missing)
            text += ".";  // numeric or string: a missing value shows as a dot
        else
            text += v.numeric ? formatShortest(v.number) : v.text;
    }
    return text;
}

// The terminal's width: what the terminal says (TIOCGWINSZ), else COLUMNS, else the classic 80.
int terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS"); columns && *columns) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (*end == '\0' && value > 0 && value <= kWidestLine) return static_cast<int>(value);
    }
    return kDefaultTerminalWidth;
}

int printedLineWidth(bool terminal) {
    if (settings().lineWidth > 0) return settings().lineWidth;
    if (!terminal) return kListingLineWidth;
    return std::clamp(terminalColumns(), kNarrowestLine, kWidestLine);
}

MessageInserts insertsFrom(const int* integer, const char* text, const double* d1,
                           const double* d2) {
    MessageInserts inserts;
    if (integer) inserts.integer = *integer;
    if (text) {
        // Texts often come from blank-padded name slots: the padding is not part of the text.
        std::string_view view(text, strnlen(text, kMaxInsertLength));
        while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
        inserts.text = std::string(view);
    }
    if (d1 || d2) inserts.doubles.push_back(d1 ? *d1 : kMissingCode);
    if (d2) inserts.doubles.push_back(*d2);
    return inserts;
}

int valueOr(const int* cell, int fallback) { return cell ? *cell : fallback; }

// Runs an entry point's body so that no exception crosses the C boundary; output that cannot
// be produced (out of memory) is dropped.
template <typename Body>
void guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

void printMessage(int catalog, int number, const MessageInserts& inserts) {
    channel().emit(
        makeMessage(MessageKind::Message, MessageSpace::Message, catalog, number, inserts));
}

void printError(int catalog, int number, const MessageInserts& inserts) {
    if (isWarning(catalog, number)) {
        ++channel().warnings;
        channel().emit(
            makeMessage(MessageKind::Warning, MessageSpace::Error, catalog, number, inserts));
        return;
    }
    setPendingError(number != 0 ? number : 1);
    ++channel().errors;
    channel().emit(makeMessage(MessageKind::Error, MessageSpace::Error, catalog, number, inserts));
}

void printWarning(int catalog, int number, const MessageInserts& inserts) {
    ++channel().warnings;
    channel().emit(
        makeMessage(MessageKind::Warning, MessageSpace::Message, catalog, number, inserts));
}

void printNote(int catalog, int number, const MessageInserts& inserts) {
    channel().emit(makeMessage(MessageKind::Note, MessageSpace::Message, catalog, number, inserts));
}

void printGroup(const std::vector<GroupValue>& values) {
    processProgress().beginTask();  // each by-group has a bar of its own
    channel().emit(GroupItem{groupText(values), values});
}

void printText(std::string_view line) { channel().emit(TextItem{std::string(line)}); }

void setOutputCollector(OutputCollector* collector) { channel().setCollector(collector); }

int fittedLineWidth() { return channel().fittedWidth(); }

std::vector<std::string> wrappedLines(const std::string& line, int width, int indent) {
    if (width <= 0 || utf8Characters(line) <= static_cast<std::size_t>(width)) return {line};
    const std::size_t room = static_cast<std::size_t>(width);
    const std::string margin(static_cast<std::size_t>(std::clamp(indent, 0, width / 2)), ' ');
    std::vector<std::string> lines;
    std::string_view rest(line);
    // Where the text of the current line begins: a blank before it is no place to break.
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return {line};
    while (!rest.empty()) {
        const std::string head = lines.empty() ? std::string() : margin;
        const std::size_t available = room - std::min(room - 1, head.size());
        if (utf8Characters(rest) <= available) {
            lines.push_back(head + std::string(rest));
            break;
        }
        // The last blank that leaves the line within the room; else the first one at all.
        std::size_t cut = std::string_view::npos, seen = 0;
        for (std::size_t k = 0; k < rest.size(); ++k) {
            if ((static_cast<unsigned char>(rest[k]) & 0xC0) != 0x80) ++seen;
            if (seen > available + 1) break;
            if (rest[k] == ' ' && k > start) cut = k;
        }
        if (cut == std::string_view::npos) cut = rest.find(' ', start + 1);
        if (cut == std::string_view::npos) {
            lines.push_back(head + std::string(rest));
            break;
        }
        std::string_view piece = rest.substr(0, cut);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        lines.push_back(head + std::string(piece));
        rest.remove_prefix(cut);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        start = 0;
    }
    return lines;
}
void addOutputWatcher(OutputWatcher* watcher) { channel().addWatcher(watcher); }
void removeOutputWatcher(OutputWatcher* watcher) { channel().removeWatcher(watcher); }

void announceCommand(std::string_view text, std::string_view source) {
    channel().emit(CommandItem{std::string(text), std::string(source)});
}

void setOutputStream(std::ostream* results, std::ostream* diagnostics) {
    channel().setStreams(results, diagnostics);
}
std::ostream& outputStream() { return channel().stream(); }
void flushOutput() { channel().flush(); }
long errorCount() { return channel().errors; }
long warningCount() { return channel().warnings; }

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

// After "Not enough memory for this command": how much the refused request was, and how to
// make a by-group small enough.
static void noteMemoryShortfall() {
    const MemoryShortfall shortfall = takeMemoryShortfall();
    if (shortfall.requested == 0) return;
    constexpr std::size_t kMegabyte = 1000000;
    MessageInserts inserts;
    inserts.integer = static_cast<int>(
        std::min<std::size_t>((shortfall.requested + kMegabyte - 1) / kMegabyte, INT_MAX));
    inserts.text = std::to_string(shortfall.available / kMegabyte);
    printNote(kCommonCatalog, kMsgMemoryShortfall, inserts);
}

void PRTERR_EX(const int* catalog, const int* number, const int* integerInsert,
               const char* textInsert, const double* double1, const double* double2) {
    // The error is pending even if printing fails; a warning's text leaves the state as it was.
    const int before = pendingError();
    setPendingError(number && *number != 0 ? *number : 1);
    guarded([&] {
        if (isWarning(valueOr(catalog, 0), valueOr(number, 0))) setPendingError(before);
        printError(valueOr(catalog, 0), valueOr(number, 0),
                   insertsFrom(integerInsert, textInsert, double1, double2));
        if (valueOr(catalog, 0) == kCommonCatalog && valueOr(number, 0) == kCommonErrNoMemory)
            noteMemoryShortfall();
    });
}

void PRTMSG_EX(const int* catalog, const int* number, const int* integerInsert,
               const char* textInsert, const double* double1, const double* double2) {
    guarded([&] {
        printMessage(valueOr(catalog, 0), valueOr(number, 0),
                     insertsFrom(integerInsert, textInsert, double1, double2));
    });
}

const char* getcstr_ex(int catalog, int number) {
    static std::string text;
    guarded([&] { text = messageText(catalog, MessageSpace::Message, number); });
    return text.c_str();
}

int orv_strlen_ex(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

void start_output_batch(void) {
    guarded([] { channel().beginBatch(); });
}

void end_output_batch(void) {
    guarded([] { channel().endBatch(); });
}

void end_group_output(void) {
    guarded([] { channel().endGroup(); });
}

int INQTER_EX(void) {
    const int forced = settings().terminal;
    if (forced == 0 || forced == 1) return forced;
    return isatty(STDOUT_FILENO) == 1 ? 1 : 0;
}

int INQLNW_EX(void) {
    int width = 0;
    guarded([&] { width = printedLineWidth(INQTER_EX() == 1); });
    return width > 0 ? width : kListingLineWidth;
}

void PRTMTX(const int* rows, const int* /*a2*/, const int* rowList, const char* rowNames,
            const int* /*a5*/, const int* columns, const int* /*a7*/, const int* columnList,
            const char* columnNames, const int* /*a10*/, const char* /*names*/,
            const int* /*intWork*/, const float* /*a13*/, const double* values, const int* /*a15*/,
            const float* /*a16*/, const int* step, const int* order, const int* nameWidth,
            const int* fieldWidth, const int* decimals, const int* lineWidth, const int* layout) {
    guarded([&] {
        MatrixRequest request;
        request.rows = std::max(valueOr(rows, 0), 0);
        request.rowList = rowList;
        request.rowNames = rowNames;
        request.columns = std::max(valueOr(columns, 0), 0);
        request.columnList = columnList;
        request.columnNames = columnNames;
        request.values = values;
        request.step = valueOr(step, 1);
        request.order = valueOr(order, 0);
        request.nameWidth = valueOr(nameWidth, kNameWidth);
        request.fieldWidth = valueOr(fieldWidth, settings().fieldWidth);
        request.decimals = valueOr(decimals, settings().decimals);
        request.lineWidth = valueOr(lineWidth, 80);
        request.layout = valueOr(layout, kMatrixLowerTriangle);
        MatrixItem matrix = buildMatrix(request);
        channel().applyDescription(matrix);
        channel().emit(std::move(matrix));
    });
}

void DESCMTX_EX(const int* statistic, const int* caseCount) {
    static constexpr const char* kNames[] = {"",         "sscp",       "covariance",  "correlation",
                                             "distance", "similarity", "probability", "count",
                                             "lower",    "upper",      "means"};
    guarded([&] {
        const int code = valueOr(statistic, kStatisticNone);
        const bool known = code >= 0 && code < static_cast<int>(std::size(kNames));
        const int count = valueOr(caseCount, kNoCommonCount);
        channel().describeNextMatrix(known ? kNames[code] : "",
                                     count >= 0 ? std::optional<long long>(count) : std::nullopt);
    });
}

void BEGIN_TABLE(const int* kind) {
    guarded([&] { channel().beginTable(valueOr(kind, 0)); });
}

void TABLE_ELEMENT(const void* value, const int* kind, const int* width, const int* decimals,
                   const int* row, const int* column, const int* placement) {
    guarded([&] {
        channel().addCell(makeTableCell(value, valueOr(kind, kTableText), valueOr(width, 0),
                                        valueOr(decimals, 0), valueOr(row, 0), valueOr(column, 0),
                                        valueOr(placement, 0)));
    });
}

void END_TABLE(void) {
    guarded([] { channel().endTable(); });
}

void SHOTIM_EX(const int* counter, const int* total, const int* mode) {
    guarded([&] {
        if (!channel().collecting())
            processProgress().update(valueOr(counter, 0), valueOr(total, 0),
                                     valueOr(mode, kProgressWholeWork));
    });
}

void HOLL_EX(const double* value, const int* width, const int* decimals, char* destination) {
    if (!value || !width || *width <= 0 || !destination) return;
    guarded([&] {
        const std::string text = formatInWidth(*value, *width, valueOr(decimals, -1));
        const std::size_t w = static_cast<std::size_t>(*width);
        std::memset(destination, ' ', w);
        std::memcpy(destination, text.data(), std::min(text.size(), w));
    });
}

}  // extern "C"
