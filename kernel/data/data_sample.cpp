// Sample selection: the SAMPLE clause read from the command line, and the selection
// algorithms behind it (a case range, selection sampling of k cases, Bernoulli sampling).
#include <algorithm>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include "kernel/command/command_line.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/data_sample.h"
#include "kernel/core/constants.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {

double uniformFromBits(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

std::vector<std::uint32_t> selectCaseRange(std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> cases;
    if (first < 1 || last < first) return cases;
    cases.reserve(last - first + 1);
    for (std::size_t position = first; position <= last; ++position)
        cases.push_back(static_cast<std::uint32_t>(position - 1));
    return cases;
}

std::vector<std::uint32_t> selectRandomCases(std::size_t fileCases, std::size_t k,
                                             std::uint64_t seed) {
    std::vector<std::uint32_t> cases;
    if (k >= fileCases) return selectCaseRange(1, fileCases);
    cases.reserve(k);
    std::mt19937_64 engine(seed);
    // Case i (0-based) is taken with probability (still needed) / (still left), which makes
    // every k-subset equally likely and always yields exactly k cases.
    for (std::size_t i = 0; i < fileCases && cases.size() < k; ++i) {
        const double left = static_cast<double>(fileCases - i);
        const double needed = static_cast<double>(k - cases.size());
        if (left * uniformFromBits(engine()) < needed)
            cases.push_back(static_cast<std::uint32_t>(i));
    }
    return cases;
}

std::vector<std::uint32_t> selectCaseFraction(std::size_t fileCases, double fraction,
                                              std::uint64_t seed) {
    std::vector<std::uint32_t> cases;
    if (!(fraction > 0.0)) return cases;
    if (fraction >= 1.0) return selectCaseRange(1, fileCases);
    std::mt19937_64 engine(seed);
    for (std::size_t i = 0; i < fileCases; ++i)
        if (uniformFromBits(engine()) < fraction) cases.push_back(static_cast<std::uint32_t>(i));
    return cases;
}

namespace {

constexpr int kReadNumberMode = 0;

std::string readWord() {
    char buffer[kNameWidth];
    const int width = kNameWidth;
    WORD_ORV_EX(buffer, &width);
    std::string_view word(buffer, kNameWidth);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\0')) word.remove_suffix(1);
    return std::string(word);
}

// A keyword may be shortened to its first two letters or more.
bool isKeyword(const std::string& word, std::string_view keyword) {
    if (word.size() < 2 || word.size() > keyword.size()) return false;
    return keyword.substr(0, word.size()) == word;
}

bool readInteger(int& value) {
    int status = 0;
    value = INUM_EX(&kReadNumberMode, &status);
    return status == 0;
}

void sampleError(int number, std::optional<int> integer = std::nullopt) {
    printError(kCommonCatalog, number, {integer, std::nullopt, {}});
}

// After readInteger failed: when a number stands there all the same (beyond the int range, or
// not whole), the error says what `what` takes; false when no number stands there.
bool reportNumberOutOfRange(const char* what, int lowest) {
    // The number as typed, for the message.
    const std::string rest = remainingCommandLine();
    const std::size_t start = rest.find_first_not_of(" \t");
    const std::string typed = start == std::string::npos
                                  ? std::string()
                                  : rest.substr(start, rest.find_first_of(" \t/", start) - start);
    int status = 0;
    DNUM_EX(&kReadNumberMode, &status);
    if (status != 0) return false;
    MessageInserts inserts;
    inserts.integer = lowest;
    inserts.text = what;
    inserts.secondText = typed;
    printError(kCommonCatalog, kErrSampleNumberRange, inserts);
    return true;
}

// An optional "SEED s"; anything else is left for the next reader of the line.
bool readSeed(std::uint64_t& seed) {
    seed = kDefaultSampleSeed;
    if (INQEOL_EX()) return true;
    const int here = INQLOC_EX();
    if (!isKeyword(readWord(), "SEED")) {
        SETLOC_EX(&here);
        return true;
    }
    int value = 0;
    if (!readInteger(value)) {
        if (!reportNumberOutOfRange("SEED", std::numeric_limits<int>::min()))
            sampleError(kErrSampleSeed);
        return false;
    }
    seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    return true;
}

bool readRandom(std::vector<std::uint32_t>& cases) {
    int k = 0;
    if (!readInteger(k)) {
        if (!reportNumberOutOfRange("SAMPLE RANDOM", 1)) sampleError(kErrSampleCount);
        return false;
    }
    if (k <= 0) {
        sampleError(kErrSampleCount);
        return false;
    }
    std::uint64_t seed = 0;
    if (!readSeed(seed)) return false;
    cases = selectRandomCases(dataFileCaseCount(), static_cast<std::size_t>(k), seed);
    return true;
}

bool readFraction(std::vector<std::uint32_t>& cases) {
    int status = 0;
    const double fraction = DNUM_EX(&kReadNumberMode, &status);
    if (status != 0 || !(fraction > 0.0 && fraction <= 1.0)) {
        sampleError(kErrSampleFraction);
        return false;
    }
    std::uint64_t seed = 0;
    if (!readSeed(seed)) return false;
    cases = selectCaseFraction(dataFileCaseCount(), fraction, seed);
    return true;
}

// "first-last" or "first TO last". The second bound comes after the word TO or a '-' of its
// own, or as a negative number when the lexer kept the minus sign with the digits.
bool readRange(std::vector<std::uint32_t>& cases) {
    int first = 0;
    if (!readInteger(first)) {
        if (!reportNumberOutOfRange("A SAMPLE case number", 1)) sampleError(kErrSampleSyntax);
        return false;
    }
    if (INQEOL_EX()) {
        sampleError(kErrSampleSyntax);
        return false;
    }
    const int here = INQLOC_EX();
    const std::string word = readWord();
    int last = 0;
    if (word == "TO" || word == "-") {
        if (!readInteger(last)) {
            if (!reportNumberOutOfRange("A SAMPLE case number", 1)) sampleError(kErrSampleSyntax);
            return false;
        }
    } else {
        SETLOC_EX(&here);
        if (!readInteger(last)) {
            if (!reportNumberOutOfRange("A SAMPLE case number", 1)) sampleError(kErrSampleSyntax);
            return false;
        }
        if (last >= 0) {
            sampleError(kErrSampleSyntax);
            return false;
        }
        last = -last;
    }
    const std::size_t fileCases = dataFileCaseCount();
    if (first < 1 || last < first || static_cast<std::size_t>(first) > fileCases) {
        sampleError(kErrSampleRange, static_cast<int>(fileCases));
        return false;
    }
    cases = selectCaseRange(static_cast<std::size_t>(first),
                            std::min(static_cast<std::size_t>(last), fileCases));
    return true;
}

bool readSampleClause(std::vector<std::uint32_t>& cases) {
    if (INQEOL_EX()) {
        sampleError(kErrSampleSyntax);
        return false;
    }
    const int start = INQLOC_EX();
    const std::string word = readWord();
    if (isKeyword(word, "RANDOM")) return readRandom(cases);
    if (isKeyword(word, "FRACTION")) return readFraction(cases);
    SETLOC_EX(&start);
    return readRange(cases);
}

}  // namespace
}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

int parse_sample(int* fileId) {
    try {
        if (!fileId || INQKS_EX() < 0 || *fileId != INQKS_EX()) {
            printError(kCommonCatalog, kCommonErrNoDataFile);
            return 0;
        }
        std::vector<std::uint32_t> cases;
        if (!readSampleClause(cases)) return 0;
        return applySampleSelection(std::move(cases)) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataOutOfMemory);
        return 0;
    }
}

void clear_sample(int* /*fileId*/) {
    try {
        clearSampleSelection();
    } catch (const std::bad_alloc&) {
        printError(kCommonCatalog, kErrDataOutOfMemory);
    }
}

}  // extern "C"
