// End-to-end cost of a moment command against the cost of delivering its cases: the case reader
// alone over every case, and PEARSON through CORR, on generated files of 1,000,000 cases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "kernel/command/command_line.h"
#include "kernel/core/constants.h"
#include "kernel/data/data_file.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"
#include "reader/case_reader.h"

namespace {

// Each benchmark builds an OpenFile, which writes a temporary CSV and makes it the kernel's data
// file, then times only its own loop, so generating and opening the file stay outside the
// measurement. One loop pulls blocks from the case reader until end of file; the other runs the
// whole command into a string. Both report kCases items per iteration, so their rates compare
// directly.
constexpr int kCases = 1000000;

std::string generatedFile(int variables) {
    // The variable count and process id in the name keep the two sizes, and benchmark processes
    // running side by side, from overwriting each other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orv-pipeline-" + std::to_string(variables) + "-" +
                       std::to_string(::getpid()) + ".csv");
    std::ofstream out(path);
    for (int v = 1; v <= variables; ++v) out << (v > 1 ? "," : "") << "V" << v;
    out << '\n';
    // A fixed seed gives the same values on every call, so repeated runs read identical data.
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    char cell[32];
    for (int k = 0; k < kCases; ++k) {
        for (int v = 0; v < variables; ++v) {
            const int length = std::snprintf(cell, sizeof cell, "%.6g", normal(random));
            if (v > 0) out << ',';
            out.write(cell, length);
        }
        out << '\n';
    }
    // The stream is flushed and closed as the function returns, before the caller opens the path.
    return path.string();
}

struct OpenFile {
    explicit OpenFile(int variables) : path(generatedFile(variables)) {
        orv::kernel::settings().jsonOutput = false;
        orv::kernel::useDataFile(path);
    }
    ~OpenFile() {
        orv::kernel::closeDataFile();
        std::filesystem::remove(path);
    }
    std::string path;
};

void deliverEveryCase(benchmark::State& state) {
    const int variables = static_cast<int>(state.range(0));
    OpenFile file(variables);
    static char text[3072];
    static double row[256];
    std::vector<int> list(variables);
    // Variable numbers count from 1: three variables give 1, 2, 3.
    for (int v = 0; v < variables; ++v) list[v] = v + 1;
    const int capacity = 1000;
    // Each case takes two columns beyond its variables: 10 variables need 1000 x 12 = 12,000
    // doubles.
    std::vector<double> block(static_cast<std::size_t>(capacity) * (variables + 2));
    std::vector<char> labels(static_cast<std::size_t>(capacity) * 12);
    for (auto _ : state) {
        int fileId = INQKS_EX();
        // Every iteration restarts the by-group and its counters, otherwise later iterations would
        // find the file already at its end.
        GETBY_EX(&fileId);
        int counter = 0, rows = 0;
        long total = 0;
        while (INQEOF_EX(&fileId) == 0) {
            ReadCaseBlock(text, row, block.data(), list.data(), labels.data(), 0, 0, 0, 12,
                          capacity, variables, rows, 1, counter, kCases, 0);
            total += rows;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kCases);
}

void pearsonEndToEnd(benchmark::State& state) {
    const int variables = static_cast<int>(state.range(0));
    OpenFile file(variables);
    std::ostringstream sink;
    orv::kernel::setOutputStream(&sink);
    unsigned char record[kHostRecordSize] = {};
    int status = 0;
    InitEntry(&status, record);
    static char nameBuffer[orv::kernel::kNameWidth * orv::kernel::kMaxDataColumns];
    static int variableList[orv::kernel::kMaxVariables];
    const int code = 3, unused = 0, one = 1, zero = 0;
    for (auto _ : state) {
        // Emptied each time so that the output of earlier iterations does not pile up.
        sink.str("");
        orv::kernel::setCommandLine("");
        CORR(&code, &unused, nameBuffer, variableList, &one, &zero, &zero, &zero);
    }
    // The kernel must let go of the sink before this local stream is destroyed.
    orv::kernel::setOutputStream(nullptr);
    state.SetItemsProcessed(state.iterations() * kCases);
}

}  // namespace

BENCHMARK(deliverEveryCase)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(pearsonEndToEnd)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
