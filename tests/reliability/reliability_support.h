// Helpers of the reliability tests: the exact JSON form of a numbered message, a small good data
// file with its known correlation, and folders whose contents can be compared before and after.
#ifndef ORV_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
#define ORV_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "module/module_messages.h"
#include "platform/kernel_services.h"
#include "tests/support/files.h"
#include "tests/support/module_harness.h"

namespace orv::test {

inline constexpr int kCommon = orv::kernel::kCommonCatalog;
inline constexpr int kModule = kModuleCatalog;

// The data file every bad-input case falls back on: A = 1 2 3, B = 2 4 5.
inline const std::string kGoodCsv = "A,B\n1,2\n2,4\n3,5\n";
// Its Pearson correlation from the deviations (-1, 0, 1) and (-5/3, 1/3, 4/3): 3 / sqrt(2 * 14/3).
inline double goodCorrelation() { return 3.0 / std::sqrt(2.0 * 14.0 / 3.0); }

// A text as the JSON renderer writes it inside quotes (the messages here are plain ASCII).
inline std::string jsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The start of the JSON line of a numbered item: type, catalogue, number and the full text.
inline std::string numberedPrefix(const std::string& type, int catalog, int number,
                                  const std::string& text) {
    return "{\"type\":\"" + type + "\",\"catalog\":" + std::to_string(catalog) +
           ",\"number\":" + std::to_string(number) + ",\"text\":\"" + jsonEscaped(text) + "\"";
}

// The start of module message 29 after a saved matrix; the message goes on with the path it
// wrote, which any path matches.
inline std::string savedMessagePrefix() {
    std::string prefix = numberedPrefix("message", 6, 29, "The matrix was saved to ");
    prefix.pop_back();  // the closing quote of the text
    return prefix;
}

inline bool startsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

inline std::size_t countStartingWith(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines)
        if (startsWith(l, prefix)) ++n;
    return n;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.substr(0, 400) + "\n";
    return out;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The names in a folder, to see that no temporary file was left behind.
inline std::set<std::string> folderEntries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Checks that the module still works on the good data file after whatever went before: one
// correlation matrix with the known value and the case count 3.
inline ::testing::AssertionResult goodFileStillWorks(test::ModuleHarness& h) {
    const auto lines = h.run("PEARSON A B");
    const auto matrices = test::linesOf(lines, "matrix");
    if (matrices.size() != 1)
        return ::testing::AssertionFailure() << "no single matrix:\n" << joined(lines);
    const auto values = test::matrixValues(matrices[0]);
    if (values.size() != 2 || values[1].size() != 2 ||
        std::fabs(values[1][0] - goodCorrelation()) > 1e-12)
        return ::testing::AssertionFailure() << "wrong matrix: " << matrices[0];
    if (countStartingWith(lines, numberedPrefix("message", kModule, kModuleMsgCaseCount,
                                                "Number of cases: 3")) != 1)
        return ::testing::AssertionFailure() << "no case count 3:\n" << joined(lines);
    if (!test::linesOf(lines, "error").empty())
        return ::testing::AssertionFailure() << "an error:\n" << joined(lines);
    return ::testing::AssertionSuccess();
}

}  // namespace orv::test

#endif  // ORV_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
