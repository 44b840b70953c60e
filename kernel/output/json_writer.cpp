// The JSON renderer: one object per line per output item (see docs/output.md for the keys).
#include "kernel/output/json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernel/core/constants.h"
#include "kernel/core/utf8.h"
#include "kernel/output/number_format.h"
#include "kernel/output/table_printer.h"

namespace orv::kernel {
namespace {

// Turns each output item into one JSON object on a single line. Control enters at jsonLine, which
// picks the line builder for the item's type; the builder chains calls on an ObjectWriter, which
// collects the text and closes the object at the end. Strings and keys pass through jsonString,
// and floating-point values through jsonNumber, so escaping and the null for unrepresentable
// numbers are decided in one place each. The type key is written first by the constructor, which
// is why each later key can start with a comma.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string_view type) { out_ = "{\"type\":" + jsonString(type); }
    // Appends the value unescaped, so the caller must pass finished JSON: a number, null, an
    // array, an object or an already quoted string. Keys appear in the order of the calls.
    ObjectWriter& raw(std::string_view key, const std::string& value) {
        out_ += ',';
        out_ += jsonString(key);
        out_ += ':';
        out_ += value;
        return *this;
    }
    ObjectWriter& text(std::string_view key, std::string_view value) {
        return raw(key, jsonString(value));
    }
    std::string finish() { return out_ + '}'; }

private:
    std::string out_;
};

// Encodes items in order with a comma before each one but the first, so an empty vector gives []
// and integers 1, 2 give [1,2]. The encoder must return finished JSON, which lets matrixLine nest
// one call inside another.
template <typename T, typename Encode>
std::string jsonArray(const std::vector<T>& items, Encode encode) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        out += encode(items[k]);
    }
    return out + ']';
}

std::string messageLine(const MessageItem& m) {
    // The optional integer becomes an array of none or one, so the key has the same shape whether
    // or not it is set.
    std::vector<int> integers;
    if (m.integer) integers.push_back(*m.integer);
    // A note is an ordinary message to a program reading the lines.
    const char* type = m.kind == MessageKind::Error     ? "error"
                       : m.kind == MessageKind::Warning ? "warning"
                                                        : "message";
    return ObjectWriter(type)
        .raw("catalog", std::to_string(m.catalog))
        .raw("number", std::to_string(m.number))
        .text("text", m.text)
        .raw("integers", jsonArray(integers, [](int v) { return std::to_string(v); }))
        .raw("doubles", jsonArray(m.doubles, jsonNumber))
        .finish();
}

std::string matrixLine(const MatrixItem& m) {
    const auto names = [](const std::vector<std::string>& labels) {
        return jsonArray(labels, [](const std::string& s) { return jsonString(s); });
    };
    return ObjectWriter("matrix")
        .text("title", m.title)
        .raw("statistic", m.statistic.empty() ? "null" : jsonString(m.statistic))
        .raw("n", m.caseCount ? std::to_string(*m.caseCount) : "null")
        .raw("rows", names(m.rowLabels))
        .raw("columns", names(m.columnLabels))
        .raw("values",
             jsonArray(m.values,
                       [](const std::vector<double>& row) { return jsonArray(row, jsonNumber); }))
        .finish();
}

std::string cellValue(const TableCell& cell) {
    switch (cell.kind) {
        case CellKind::Double: return jsonNumber(cell.number);
        case CellKind::Integer: return std::to_string(cell.integer);
        case CellKind::Text: break;
    }
    // Trailing blanks are dropped before quoting; a cell of blanks alone becomes an empty string,
    // not null.
    std::string_view text = cell.text;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return jsonString(text);
}

std::string tableLine(const TableItem& table) {
    std::string rows = "[";
    bool firstRow = true;
    // The grid holds pointers to cells, so the reshaped table is kept in a local that outlives the
    // loop.
    const TableItem shaped = headingsPerColumn(table);
    for (const std::vector<const TableCell*>& cells : tableGrid(shaped)) {
        if (!firstRow) rows += ',';
        firstRow = false;
        rows += '[';
        for (std::size_t k = 0; k < cells.size(); ++k) {
            if (k) rows += ',';
            // A grid position without a cell is written as null, which keeps the later cells in
            // their columns.
            rows += cells[k] ? cellValue(*cells[k]) : std::string("null");
        }
        rows += ']';
    }
    rows += ']';
    return ObjectWriter("table").raw("rows", rows).finish();
}

std::string groupLine(const GroupItem& group) {
    std::string values = "{";
    for (std::size_t k = 0; k < group.values.size(); ++k) {
        const GroupValue& v = group.values[k];
        if (k) values += ',';
        values += jsonString(v.name) + ':';
        // Tested before the kind of value, so a missing number and a missing text both become
        // null.
        if (v.missing)
            values += "null";
        else
            values += v.numeric ? jsonNumber(v.number) : jsonString(v.text);
    }
    values += '}';
    return ObjectWriter("group").text("text", group.text).raw("values", values).finish();
}

}  // namespace

std::string jsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Unsigned, so that bytes from 0x80 up compare as such and the shift below yields a valid
        // index even where char is signed.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += kUtf8Replacement;
                // Moves on by one byte only, so a valid sequence right after a bad byte is still
                // recognised; two stray bytes give two replacement characters.
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + '"';
}

std::string jsonNumber(double value) {
    // Must come before formatShortest, which would write NaN or Inf as bare words that are not
    // JSON.
    if (value == kMissingCode || !std::isfinite(value)) return "null";
    return formatShortest(value);
}

std::string jsonLine(const OutputItem& item) {
    // One overload per item type; std::visit does not compile if an alternative of the variant has
    // no matching overload.
    struct Visitor {
        std::string operator()(const MessageItem& m) const { return messageLine(m); }
        std::string operator()(const MatrixItem& m) const { return matrixLine(m); }
        std::string operator()(const TableItem& t) const { return tableLine(t); }
        std::string operator()(const GroupItem& g) const { return groupLine(g); }
        std::string operator()(const TextItem& t) const {
            return ObjectWriter("text").text("text", t.text).finish();
        }
        std::string operator()(const CommandItem& c) const {
            return ObjectWriter("command")
                .text("text", c.text)
                .raw("source", c.source.empty() ? "null" : jsonString(c.source))
                .finish();
        }
    };
    return std::visit(Visitor{}, item);
}

}  // namespace orv::kernel
