// Output of the kernel: every message, matrix, table and by-group announcement is produced once
// as a structured item and rendered by the active renderer (text, or one JSON object per line).
// Kernel parts and the host print through these functions; the module prints through the
// C entry points built on them.
#ifndef ORV_KERNEL_OUTPUT_H
#define ORV_KERNEL_OUTPUT_H

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

struct MessageInserts {
    std::optional<int> integer;
    std::optional<std::string> text;
    std::vector<double> doubles;                           // at most two
    std::optional<std::string> secondText = std::nullopt;  // {s2}
};

// Prints message `number` of `catalog` from its message space.
void printMessage(int catalog, int number, const MessageInserts& inserts = {});
// Prints error `number` of `catalog` from its error space and leaves the error pending. A text
// the catalogue marks as a warning (a W line) prints as a warning instead: no error is left
// pending and the run does not count as failed.
void printError(int catalog, int number, const MessageInserts& inserts = {});
// Prints message `number` of `catalog` as a warning (the command goes on).
void printWarning(int catalog, int number, const MessageInserts& inserts = {});
// Prints message `number` of `catalog` as a note that goes with the diagnostics around it (the
// place of an error, a hint), on the same stream as the errors.
void printNote(int catalog, int number, const MessageInserts& inserts = {});

struct GroupValue {
    std::string name;
    bool numeric = false;
    double number = 0.0;  // when numeric (a missing by-value is null in JSON)
    bool missing = false;
    std::string text;  // when not numeric
};
// Announces a by-group ("BY G = 2").
void printGroup(const std::vector<GroupValue>& values);

// Plain lines of the host (help text, a file opened): rendered as text, or as a JSON message
// of catalogue 0 number 0 with the text.
void printText(std::string_view line);

// Marks where one command's output begins: the command line and its source ("job.cmd:4", or
// empty when unknown). JSON shows it as a "command" item; the text form shows nothing.
void announceCommand(std::string_view text, std::string_view source);

// The collecting renderer: while a collector is set, every item is appended to it as it would
// be rendered (print level and table order applied), and written to the output stream too only
// when `alsoRender` is set; the progress bar stays off. The Python sessions collect their output
// this way. Null ends collecting.
struct OutputCollector;
void setOutputCollector(OutputCollector* collector);

// The width the text output is fitted to: the width set (orv --width), else the terminal's
// when the results go to a terminal (see INQLNW_EX); 0 when nothing is fitted: output to a
// file or a pipe without a width set, JSON lines, output collected by a Python session. Long
// messages are then wrapped at blanks, and a table may shorten its texts to fit.
int fittedLineWidth();

// A line of text wrapped at blanks into lines of at most `width` characters (UTF-8 characters
// counted, not bytes), the further ones indented by `indent` blanks; a word longer than the
// room is kept whole on a line of its own. width 0: the line as it is.
std::vector<std::string> wrappedLines(const std::string& line, int width, int indent);

// Where output goes. Results go to `results`; in text mode errors, warnings and notes go to
// `diagnostics`, or to `results` as well when it is null (JSON lines always keep one stream).
// With no stream named, results go to standard output and diagnostics to standard error.
void setOutputStream(std::ostream* results, std::ostream* diagnostics = nullptr);
std::ostream& outputStream();
// Writes whatever the results and diagnostics streams still hold.
void flushOutput();
// Errors are also counted, so the host can tell whether a run was clean; warnings are not.
long errorCount();
long warningCount();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_OUTPUT_H
