// The structured items every piece of output is made of. Each item is built once and handed to
// the active renderer (text or JSON lines), so the two forms always show the same content.
#ifndef ORV_KERNEL_OUTPUT_ITEMS_H
#define ORV_KERNEL_OUTPUT_ITEMS_H

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/output/output.h"

namespace orv::kernel {

// What a catalogue message is to its reader. Results and their titles are messages; errors,
// warnings and the notes that go with them (where the command was, "did you mean") are the
// diagnostics, which text output writes apart from the results.
enum class MessageKind { Message, Note, Warning, Error };

// A catalogue message or error with its text already expanded.
struct MessageItem {
    MessageKind kind = MessageKind::Message;
    int catalog = 0;
    int number = 0;
    std::string text;
    std::optional<int> integer;
    std::vector<double> doubles;

    bool error() const { return kind == MessageKind::Error; }
    bool diagnostic() const { return kind != MessageKind::Message; }
};

// A labelled matrix as printed: values[r] holds row r's shown elements, values[r][c] under
// columnLabels[c]; a row may hold fewer elements than there are columns (a lower triangle).
struct MatrixItem {
    std::string title;  // the text of the message printed just before the matrix, if any
    std::vector<std::string> rowLabels;
    std::vector<std::string> columnLabels;
    std::vector<std::vector<double>> values;
    int nameWidth = 12;
    int fieldWidth = 10;
    int decimals = 4;  // -1: shortest exact form (counts print as whole numbers)
    int lineWidth = 80;
    std::string statistic;               // "correlation", "probability", ...; empty: not given
    std::optional<long long> caseCount;  // the one case count of the whole matrix, if there is one
};

enum class CellKind { Text, Double, Integer };

struct TableCell {
    int row = 0;
    int column = 0;
    CellKind kind = CellKind::Text;
    bool heading = false;      // a heading cell (kinds 3 and 5)
    bool endsHeading = false;  // the last heading (kind 3): a rule goes under the heading rows
    std::string text;          // Text cells
    double number = 0.0;       // Double cells (the MissingCode prints as ".")
    long long integer = 0;     // Integer cells
    int width = 0;
    int decimals = 0;
    int placement = 0;  // starting character position on the line, 0 = left margin
};

struct TableItem {
    int kind = 0;                  // the BEGIN_TABLE argument; the layout does not depend on it
    std::vector<TableCell> cells;  // in the order they were added
};

struct GroupItem {
    std::string text;  // "BY G = 2"
    std::vector<GroupValue> values;
};

// The command line whose output follows, and where it came from ("job.cmd:4"; empty: unknown).
struct CommandItem {
    std::string text;
    std::string source;
};

// A plain line of the host.
struct TextItem {
    std::string text;
};

using OutputItem =
    std::variant<MessageItem, MatrixItem, TableItem, GroupItem, TextItem, CommandItem>;

// What the collecting renderer (setOutputCollector) gathers.
struct OutputCollector {
    std::vector<OutputItem> items;
    bool alsoRender = false;
};

}  // namespace orv::kernel

#endif  // ORV_KERNEL_OUTPUT_ITEMS_H
