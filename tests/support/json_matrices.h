// The matrices of the JSON output lines, by their "statistic", and their elements by the row and
// column labels, whichever way round the printed triangle or section holds them.
#ifndef ORV_TESTS_SUPPORT_JSON_MATRICES_H
#define ORV_TESTS_SUPPORT_JSON_MATRICES_H

#include <map>
#include <string>
#include <vector>

#include "tests/support/json_reader.h"

namespace orv::test {

// The last matrix of each statistic.
inline std::map<std::string, Json> matricesOf(const std::vector<std::string>& lines) {
    std::map<std::string, Json> out;
    for (const std::string& line : lines) {
        Json item = JsonReader(line).document();
        if (item["type"].text() == "matrix" && !item["statistic"].isNull())
            out[item["statistic"].text()] = item;
    }
    return out;
}

inline int labelIndex(const Json& labels, const std::string& name) {
    for (std::size_t k = 0; k < labels.array().size(); ++k)
        if (labels[k].text() == name) return static_cast<int>(k);
    return -1;
}

// Element (row, column) exactly as printed: a triangle row holds the columns up to its own, a
// section every shown column. False when the matrix does not show it that way round.
inline bool printedAs(const Json& matrix, const std::string& row, const std::string& column,
                      Json& value) {
    const int r = labelIndex(matrix["rows"], row);
    const int c = labelIndex(matrix["columns"], column);
    if (r < 0 || c < 0) return false;
    const Json& values = matrix["values"][static_cast<std::size_t>(r)];
    if (static_cast<std::size_t>(c) >= values.array().size()) return false;
    value = values[static_cast<std::size_t>(c)];
    return true;
}

// The element of a pair of variables, in either order.
inline bool printedElement(const Json& matrix, const std::string& a, const std::string& b,
                           Json& value) {
    return printedAs(matrix, a, b, value) || printedAs(matrix, b, a, value);
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_JSON_MATRICES_H
