// USE throughput and memory on a generated numeric CSV file of 1,000,000 cases x 10 variables
// (V1 a whole number 0-99 fit for BY, V2-V10 decimals with about 2% missing cells), and the
// cost of delivering its cases through RORVC_EX with and without by-groups.
//
// Figures: MB_per_s of BM_UseNumericCsv/THREADS is the USE throughput (10^6 bytes a second); its
// counter resident_bytes_per_case is the growth of the resident set per case once the file is
// open.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kernel/core/thread_pool.h"
#include "kernel/data/data_file.h"
#include "kernel/core/constants.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace {

constexpr int kUseCases = 1000000;
constexpr int kUseVariables = 10;
constexpr int kFileId = 1;

struct GeneratedFile {
    std::string path;
    std::uintmax_t bytes = 0;
    ~GeneratedFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

const GeneratedFile& numericFile() {
    static GeneratedFile file = [] {
        GeneratedFile f;
        f.path = (std::filesystem::temp_directory_path() /
                  ("orv-use-bench-" + std::to_string(::getpid()) + ".csv"))
                     .string();
        std::mt19937_64 engine(12345);
        std::uniform_real_distribution<double> value(-1000.0, 1000.0);
        std::string text;
        for (int v = 1; v <= kUseVariables; ++v) text += (v > 1 ? ",V" : "V") + std::to_string(v);
        text += '\n';
        char buffer[64];
        for (int i = 0; i < kUseCases; ++i) {
            text += std::to_string(engine() % 100);
            for (int v = 2; v <= kUseVariables; ++v) {
                text += ',';
                if (engine() % 50 == 0) continue;  // a missing cell
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, value(engine),
                                               std::chars_format::fixed, 4)
                                     .ptr;
                text.append(buffer, end);
            }
            text += '\n';
        }
        std::ofstream(f.path, std::ios::binary) << text;
        f.bytes = text.size();
        return f;
    }();
    return file;
}

long residentBytes() {
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The argument is the thread count (SET THREADS).
void BM_UseNumericCsv(benchmark::State& state) {
    const GeneratedFile& file = numericFile();
    orv::kernel::setOutputStream(nullptr);
    orv::kernel::setPoolThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        orv::kernel::closeDataFile();
        if (!orv::kernel::useDataFile(file.path)) state.SkipWithError("USE failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * file.bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;

    orv::kernel::closeDataFile();
    ::malloc_trim(0);
    const long before = residentBytes();
    orv::kernel::useDataFile(file.path);
    const long after = residentBytes();
    state.counters["resident_bytes_per_case"] = static_cast<double>(after - before) /
                                                static_cast<double>(kUseCases);
    orv::kernel::setPoolThreads(0);
}
BENCHMARK(BM_UseNumericCsv)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1)->Arg(2)->Arg(8);

// Reads every case of every by-group, as the case reader does.
void readEveryCase(benchmark::State& state) {
    static char text[orv::kernel::kMaxVariables * orv::kernel::kNameWidth];
    static double row[orv::kernel::kMaxVariables];
    std::int64_t cases = 0;
    for (auto _ : state) {
        GETBY_EX(&kFileId);
        do {
            for (;;) {
                RORVC_EX(text, row, &kFileId);
                if (INQEOF_EX(&kFileId)) break;
                ++cases;
            }
        } while (NEXTBY_EX(&kFileId));
        benchmark::DoNotOptimize(row[1]);
    }
    state.SetItemsProcessed(cases);
}

void BM_DeliverWholeFile(benchmark::State& state) {
    orv::kernel::closeDataFile();
    orv::kernel::useDataFile(numericFile().path);
    readEveryCase(state);
}
BENCHMARK(BM_DeliverWholeFile)->Unit(benchmark::kMillisecond);

void BM_DeliverByGroups(benchmark::State& state) {
    orv::kernel::closeDataFile();
    orv::kernel::useDataFile(numericFile().path);
    orv::kernel::setByVariables({"V1"});  // 100 groups of about 10,000 cases
    readEveryCase(state);
}
BENCHMARK(BM_DeliverByGroups)->Unit(benchmark::kMillisecond);

// Sorting the cases into their by-groups, done once per BY (or SAMPLE) change.
void BM_PrepareByGroups(benchmark::State& state) {
    orv::kernel::closeDataFile();
    orv::kernel::useDataFile(numericFile().path);
    for (auto _ : state) {
        orv::kernel::setByVariables({"V1"});
        state.PauseTiming();
        orv::kernel::setByVariables({});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUseCases);
}
BENCHMARK(BM_PrepareByGroups)->Unit(benchmark::kMillisecond);

}  // namespace
