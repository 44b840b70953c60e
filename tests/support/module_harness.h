// Drives the correlation module through its C entry points, as the host does, on a data file
// written by the test, and collects the JSON lines of the output.
#ifndef ORV_TESTS_SUPPORT_MODULE_HARNESS_H
#define ORV_TESTS_SUPPORT_MODULE_HARNESS_H

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/command/command_line.h"
#include "kernel/core/constants.h"
#include "kernel/data/data_file.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "orvgraph/result_pictures.h"
#include "platform/kernel_services.h"

namespace orv::test {

class ModuleHarness {
public:
    ModuleHarness() {
        kernel::settings() = kernel::Settings{};
        kernel::settings().jsonOutput = true;
        kernel::settings().terminal = 0;
        kernel::setOutputStream(&output_);
        kernel::clearPendingError();
        int status = -1;
        InitEntry(&status, record_);
        graphics::watchResultsForPictures();  // as the host's session does
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv-module-test-" + std::to_string(::getpid()) + "-" +
                   std::to_string(counter_++));
        std::filesystem::create_directories(folder_);
    }
    ~ModuleHarness() {
        kernel::closeDataFile();
        kernel::setOutputStream(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Writes a CSV file into the test's folder and opens it.
    std::string use(const std::string& name, const std::string& csv) {
        const std::string path = (folder_ / name).string();
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the kernel opens it.
        std::ofstream(path) << csv;
        if (!kernel::useDataFile(path)) return {};
        notify(kNotifyDataFileOpened);
        return path;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Runs a module command line ("PEARSON A B / PROB") and returns the JSON lines it printed.
    std::vector<std::string> run(const std::string& line) {
        const std::string word = line.substr(0, line.find(' '));
        const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        int code = 0;
        for (int k = 0; k < 20; ++k)
            if (word == names()[k]) code = k + 1;
        output_.str("");
        kernel::clearPendingError();         // as the host does before every command
        kernel::setCommandLine(rest, word);  // as the host hands it over
        const int unused = 0, one = 1, zero = 0;
        CORR(&code, &unused, nameBuffer_.data(), variableList_.data(), &one, &zero, &zero, &zero);
        return lines();
    }
    void notify(int code) {
        const int unused = 0, one = 1, zero = 0;
        CORR(&code, &unused, nameBuffer_.data(), variableList_.data(), &one, &zero, &zero, &zero);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(output_.str());
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    const char* const* names() const {
        const char* const* table = nullptr;
        std::memcpy(&table, record_ + kHostRecordNamesOffset, sizeof table);
        return table;
    }
    unsigned char* record() { return record_; }

private:
    static inline int counter_ = 0;
    std::ostringstream output_;
    unsigned char record_[kHostRecordSize] = {};
    // On the heap: the name buffer holds a case's text of the widest file (1.3 MB).
    std::vector<char> nameBuffer_ = std::vector<char>(std::size_t{orv::kernel::kNameWidth} *
                                                      orv::kernel::kMaxDataColumns);
    std::vector<int> variableList_ = std::vector<int>(orv::kernel::kMaxVariables);
    std::filesystem::path folder_;
};

// The lines of a given "type" whose text contains `needle` (empty: all of that type).
inline std::vector<std::string> linesOf(const std::vector<std::string>& lines,
                                        const std::string& type, const std::string& needle = "") {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find("\"type\":\"" + type + "\"") != std::string::npos &&
            (needle.empty() || l.find(needle) != std::string::npos))
            out.push_back(l);
    return out;
}

inline bool hasNumbered(const std::vector<std::string>& lines, const std::string& type, int catalog,
                        int number) {
    const std::string key = "\"catalog\":" + std::to_string(catalog) +
                            ",\"number\":" + std::to_string(number) + ",";
    for (const auto& l : linesOf(lines, type))
        if (l.find(key) != std::string::npos) return true;
    return false;
}

// The "values" of a JSON matrix line: one list per printed row; null becomes NaN.
inline std::vector<std::vector<double>> matrixValues(const std::string& line) {
    std::vector<std::vector<double>> rows;
    std::size_t at = line.find("\"values\":");
    if (at == std::string::npos) return rows;
    // For "values":[[1,null],[2,3]] this steps past the first bracket, and the loop then yields
    // the rows {1, NaN} and {2, 3}.
    at = line.find('[', at) + 1;  // the outer list
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
        if (at >= line.size() || line[at] == ']') break;
        if (line[at] != '[') break;
        ++at;
        std::vector<double> row;
        while (at < line.size() && line[at] != ']') {
            while (line[at] == ' ' || line[at] == ',') ++at;
            if (line[at] == ']') break;
            if (line.compare(at, 4, "null") == 0) {
                row.push_back(std::nan(""));
                at += 4;
            } else {
                char* end = nullptr;
                row.push_back(std::strtod(line.c_str() + at, &end));
                at = static_cast<std::size_t>(end - line.c_str());
            }
        }
        ++at;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_MODULE_HARNESS_H
