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
    std::vector<double> doubles;  // at most two
    std::optional<std::string> secondText = std::nullopt;  // {s2}
};

// Prints message `number` of `catalog` from its message space.
void printMessage(int catalog, int number, const MessageInserts& inserts = {});
// Prints error `number` of `catalog` from its error space and leaves the error pending.
void printError(int catalog, int number, const MessageInserts& inserts = {});

struct GroupValue {
    std::string name;
    bool numeric = false;
    double number = 0.0;   // when numeric (a missing by-value is null in JSON)
    bool missing = false;
    std::string text;      // when not numeric
};
// Announces a by-group ("BY G = 2").
void printGroup(const std::vector<GroupValue>& values);

// Plain lines of the host (help text, a file opened): rendered as text, or as a JSON message
// of catalogue 0 number 0 with the text.
void printText(std::string_view line);

// Marks where one command's output begins: the command line and its source ("job.cmd:4", or
// empty when unknown). JSON shows it as a "command" item; the text form shows nothing.
void announceCommand(std::string_view text, std::string_view source);

// Where output goes (standard output by default); tests redirect it.
void setOutputStream(std::ostream* stream);
std::ostream& outputStream();
// Errors are also counted, so the host can tell whether a run was clean.
long errorCount();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_OUTPUT_H
