// What the fuzz targets do with one input, shared with the regression test that replays the
// seed corpus and every input that ever broke orv (tests/reliability/fuzz_regression_test.cpp).
//
//  * checkCsv: parses the input as a CSV data file in memory and checks the table it yields;
//    the input also chooses a thread count and a small stretch size (readingModeOf), and a
//    parallel reading must give what the reading in one go gives. When it parses, the file is
//    also opened with USE in that mode and analysed (PEARSON, then SPEARMAN by the first
//    variable) so the by-groups and the case delivery see the same data.
//  * CommandDriver::run: the input is up to 8 command lines run against a small open data file
//    as the host would run them: module command words go to CORR with the rest of the line;
//    BY, FREQUENCY, WEIGHT, ID, PRINT, FORMAT, SAVE [DATA] [HERE], USE [BAD] and NEW act as
//    the host commands do (SAVE writes only into the driver's folder; HERE names the open data
//    file, BAD a file USE refuses); HALT n, INTERRUPT n and MEMORY n make the n-th poll halt
//    the command, the n-th poll report an interrupt, and module memory stop at n bytes. Any
//    other line is the rest of the command chosen by its first byte.
// Both return false when an invariant broke; a crash or a sanitizer report is found by itself.
// The output is rendered and thrown away; ORV_FUZZ_SHOW=1 prints it.
#ifndef ORV_FUZZ_FUZZ_DRIVERS_H
#define ORV_FUZZ_FUZZ_DRIVERS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernel/command/command_lexer.h"
#include "kernel/command/command_line.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/readstat_reader.h"
#include "kernel/data/variable_names.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/memory.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/thread_pool.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::fuzz {

inline constexpr int kModuleOwner = kModuleCatalog;
inline constexpr std::size_t kMaxLines = 8;
inline constexpr std::size_t kMaxLineBytes = 1024;
// Polls after which a command is interrupted unless the input schedules otherwise: bounds the
// time of an input that asks for billions of EM iterations.
inline constexpr long kPollBudget = 200000;

// Output is rendered in full and then thrown away.
class DiscardBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The module as the host drives it: initialised once, commands and notifications through CORR.
class ModuleSession {
public:
    // ORV_FUZZ_SHOW=1 in the environment shows the output (to reproduce a finding).
    ModuleSession() : discard_(&buffer_) {
        const char* show = std::getenv("ORV_FUZZ_SHOW");
        kernel::setOutputStream(show && *show == '1' ? &std::cout : &discard_);
        int status = -1;
        InitEntry(&status, record_);
        std::memcpy(&names_, record_ + kHostRecordNamesOffset, sizeof names_);
        std::memcpy(&flags_, record_ + kHostRecordFlagsOffset, sizeof flags_);
    }
    ~ModuleSession() {
        FreeEntry();
        kernel::closeDataFile();
        kernel::setOutputStream(nullptr);
    }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    // The command code of an enabled module command word, 0 for none.
    int commandCode(const std::string& upperWord) const {
        for (int k = 0; k < 20; ++k)
            if (flags_[k] != 0 && upperWord == names_[k]) return k + 1;
        return 0;
    }
    // The k-th enabled command (k taken modulo their number).
    int enabledCommand(unsigned k) const {
        std::vector<int> codes;
        for (int c = 0; c < 20; ++c)
            if (flags_[c] != 0) codes.push_back(c + 1);
        return codes[k % codes.size()];
    }
    void call(int code) {
        const int unused = 0, one = 1, zero = 0;
        CORR(&code, &unused, nameBuffer_.data(), variableList_.data(), &one, &zero, &zero, &zero);
    }
    // A module command with the rest of its line; false when the module kept memory after it.
    bool command(int code, std::string_view rest) {
        kernel::clearPendingError();
        kernel::setCommandLine(rest);
        call(code);
        return kernel::bytesHeldBy(kModuleOwner) == 0;
    }

private:
    DiscardBuffer buffer_;
    std::ostream discard_;
    unsigned char record_[kHostRecordSize] = {};
    const char* const* names_ = nullptr;
    const std::int32_t* flags_ = nullptr;
    // On the heap: the name buffer holds a case's text of the widest file (1.3 MB).
    std::vector<char> nameBuffer_ = std::vector<char>(std::size_t{orv::kernel::kNameWidth} *
                                                      orv::kernel::kMaxDataColumns);
    std::vector<int> variableList_ = std::vector<int>(orv::kernel::kMaxVariables);
};

inline void resetKernelSettings(bool json) {
    kernel::settings() = kernel::Settings{};
    kernel::settings().jsonOutput = json;
    kernel::settings().terminal = 0;
    kernel::scheduleInterrupt(0);
    kernel::scheduleHalt(0);
}

// ----- the CSV reader ---------------------------------------------------------------------

// The column limit the reader keeps (kernel/csv_reader.cpp, readHeader): at most
// kMaxDataColumns columns, of which at most kMaxFileColumns count once the columns SAVE adds
// around the analysed variables are set aside, namely ROWTYPE_, VARNAME_ and the first renamed
// repeat of a name (NAME_2 beside NAME). The count here sets aside, for every stem, one
// column named like a repeat (stem, '_', a number from 2) whether or not the stem is there, so
// it is never above the reader's count: a table beyond this bound is beyond the reader's too.
inline bool withinColumnLimit(const kernel::CsvTable& table) {
    if (table.columns.empty() ||
        table.columns.size() > static_cast<std::size_t>(kernel::kMaxDataColumns))
        return false;
    std::unordered_set<std::string> stems;
    std::size_t counted = 0;
    for (const kernel::CsvColumn& c : table.columns) {
        const std::string name = kernel::variableNameFromHeader(c.header);
        if (name == "ROWTYPE_" || name == "VARNAME_") continue;
        const std::size_t underscore = name.rfind('_');
        if (underscore != std::string::npos && underscore + 1 < name.size()) {
            const std::string digits = name.substr(underscore + 1);
            if (digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0' &&
                digits != "1" && stems.insert(name.substr(0, underscore)).second)
                continue;
        }
        ++counted;
    }
    return counted <= static_cast<std::size_t>(kernel::kMaxFileColumns);
}

// The table of a successful parse obeys the rules of kernel/csv_reader.h.
inline bool tableIsSound(const kernel::CsvTable& table) {
    if (!withinColumnLimit(table)) return false;
    std::unordered_set<std::string> names;
    for (const kernel::CsvColumn& c : table.columns) {
        if (!kernel::validVariableName(c.name) || kernel::foldName(c.name) != c.name) return false;
        if (!names.insert(c.name).second) return false;
        if (c.rowNames && (!c.isString || &c != &table.columns.front())) return false;
        if (c.isString) {
            if (!c.numbers.empty() || c.offsets.size() != table.cases + 1) return false;
            for (std::size_t i = 0; i < table.cases; ++i)
                if (c.offsets[i] > c.offsets[i + 1]) return false;
            if (c.offsets.back() != c.text.size()) return false;
        } else {
            if (c.numbers.size() != table.cases) return false;
            for (double x : c.numbers)
                if (!std::isfinite(x)) return false;
        }
    }
    return true;
}

// Opens a parsed file with USE and analyses it; false when the module kept memory.
inline bool analyseDataFile(ModuleSession& module, const std::string& path) {
    if (!kernel::useDataFile(path)) return false;
    module.call(kNotifyDataFileOpened);
    bool sound = module.command(module.commandCode("PEARSON"), "/ PAIRWISE");
    if (kernel::setByVariables({kernel::variableName(1)})) {
        module.call(kNotifyByChanged);
        sound = module.command(module.commandCode("SPEARMAN"), "") && sound;
    }
    kernel::closeDataFile();
    module.call(kNotifyDataFileClosed);
    return sound;
}

// How the records after the header are read: the thread count and the stretch size, chosen
// from the input so that the parallel reading (stretches cut at line feeds, the checks between
// waves of stretches, the mapped file and the case store of USE) is fuzzed as well. One thread
// reads in one go, whatever the stretch size.
struct ReadingMode {
    int threads = 1;
    std::size_t stretchBytes = 0;  // 0: the reader's own
};
inline ReadingMode readingModeOf(std::string_view input) {
    const std::size_t pick = input.size() +
                             (input.empty() ? 0u : static_cast<unsigned char>(input.back()));
    return {1 + static_cast<int>(pick % 4),
            std::size_t{16} << ((pick / 4) % 5)};  // 16 to 256 bytes
}

// Reads with a mode for as long as it lives; the machine's thread count and the reader's stretch
// size afterwards.
class ReadingModeScope {
public:
    explicit ReadingModeScope(const ReadingMode& mode) {
        kernel::setPoolThreads(mode.threads);
        kernel::setReadStretchBytes(mode.stretchBytes);
    }
    ~ReadingModeScope() {
        kernel::setPoolThreads(0);
        kernel::setReadStretchBytes(0);
    }
    ReadingModeScope(const ReadingModeScope&) = delete;
    ReadingModeScope& operator=(const ReadingModeScope&) = delete;
};

// Two readings of the same bytes give the same table, value for value (bit for bit), or the
// same refusal at the same place.
inline bool sameReading(bool okA, const kernel::CsvTable& a, const kernel::CsvError& errorA,
                        bool okB, const kernel::CsvTable& b, const kernel::CsvError& errorB) {
    if (okA != okB) return false;
    if (!okA)
        return errorA.number == errorB.number && errorA.where == errorB.where &&
               errorA.integer == errorB.integer;
    if (a.cases != b.cases || a.columns.size() != b.columns.size() || a.delimiter != b.delimiter ||
        a.decimalMark != b.decimalMark)
        return false;
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        const kernel::CsvColumn& x = a.columns[c];
        const kernel::CsvColumn& y = b.columns[c];
        if (x.name != y.name || x.isString != y.isString || x.rowNames != y.rowNames ||
            x.reason.line != y.reason.line || x.reason.cell != y.reason.cell ||
            x.reason.numberCells != y.reason.numberCells ||
            x.reason.textCells != y.reason.textCells)
            return false;
        for (std::size_t i = 0; i < a.cases; ++i) {
            if (x.isString ? x.stringValue(i) != y.stringValue(i)
                           : std::memcmp(x.values() + i, y.values() + i, sizeof(double)) != 0)
                return false;
        }
    }
    return true;
}

inline bool checkCsv(ModuleSession& module, const std::string& folder, std::string_view input) {
    resetKernelSettings(input.size() % 2 == 0);
    const ReadingMode mode = readingModeOf(input);
    kernel::CsvTable table;
    kernel::CsvError error;
    const auto refusedSoundly = [&] {
        return ((error.number >= kernel::kFirstDataFileError &&
                 error.number <= kernel::kLastDataFileError) ||
                (error.number >= kernel::kFirstMoreDataFileError &&
                 error.number <= kernel::kLastMoreDataFileError)) &&
               !error.where.empty();
    };
    // The same bytes once more with the delimiter and decimal mark given (chosen by the
    // input's length) and a missing-value code of the file's own.
    kernel::CsvOptions given;
    given.delimiter =
        kernel::kDetectedDelimiters[input.size() % std::size(kernel::kDetectedDelimiters)];
    given.decimalMark = (input.size() / 4) % 2 == 0 ? '.' : ',';
    given.missingCodes = {"-99", "x"};
    {
        const ReadingModeScope reading(mode);
        if (kernel::parseCsv(input, "fuzz.csv", given, table, error) ? !tableIsSound(table)
                                                                     : !refusedSoundly())
            return false;
    }
    // Detected delimiter and decimal mark: read in one go, then in the input's mode, which
    // must give the same.
    const bool parsed = kernel::parseCsv(input, "fuzz.csv", table, error);
    if (parsed ? !tableIsSound(table) : !refusedSoundly()) return false;
    if (mode.threads > 1) {
        const ReadingModeScope reading(mode);
        kernel::CsvTable again;
        kernel::CsvError againError;
        const bool parsedAgain = kernel::parseCsv(input, "fuzz.csv", again, againError);
        if (!sameReading(parsed, table, error, parsedAgain, again, againError)) return false;
    }
    if (!parsed) return true;
    // Small files go on through USE (in the input's mode) and two commands. Bytes that start as
    // an SPSS, Stata or SAS file are read by USE as one (the statistics-file target fuzzes that),
    // not as the text parsed here.
    if (input.size() > (64u << 10) || table.cases > 2000) return true;
    if (kernel::statFileFormatOf(input.substr(0, kernel::kStatProbeBytes)) !=
        kernel::StatFileFormat::None)
        return true;
    const std::string path = folder + "/fuzz.csv";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const ReadingModeScope reading(mode);
    const bool sound = analyseDataFile(module, path);
    std::remove(path.c_str());
    return sound;
}

// ----- command lines ----------------------------------------------------------------------

// Groups G, numeric A and B with missing values, binary C and D, frequency F (with a zero and
// a negative value), weight W, string S, and an ID.
inline const char* const kCommandDataCsv =
    "G,A,B,C,D,F,W,S,ID\n"
    "1,1.5,2,0,1,1,1,x,c01\n"
    "1,2.5,,1,1,2,0.5,y,c02\n"
    "1,3,4.5,0,0,1,1,z,c03\n"
    "1,,3,1,0,3,2,x,c04\n"
    "1,4,5,1,1,0,1,y,c05\n"
    "1,5.5,6,0,1,1,1,z,c06\n"
    "1,6,5.5,1,0,1,1.5,x,c07\n"
    "1,7,8,0,0,-1,1,y,c08\n"
    "1,8.5,7,1,1,1,1,z,c09\n"
    "1,9,10,0,1,2,1,x,c10\n"
    "2,1,1,1,1,1,1,x,c11\n"
    "2,2,1,1,0,1,1,y,c12\n"
    "2,3,2,0,1,1,1,z,c13\n"
    "2,4,3,0,0,1,0,x,c14\n"
    "2,5,5,1,1,1,1,y,c15\n"
    "2,6,8,1,0,1,1,z,c16\n"
    "2,7,13,0,1,1,1,x,c17\n"
    "2,8,21,1,1,1,1,y,c18\n"
    "2,,34,0,0,1,1,z,c19\n"
    "2,10,55,1,0,1,1,x,c20\n"
    "3,1,100,0,1,1,1,x,c21\n"
    "3,100,1,1,0,1,1,y,c22\n"
    "3,2,99,0,1,1,1,z,c23\n"
    "3,99,2,1,0,1,1,x,c24\n"
    "3,50,50,1,1,1,1,y,c25\n";

class CommandDriver {
public:
    explicit CommandDriver(std::string folder) : folder_(std::move(folder)) {
        dataPath_ = folder_ + "/data.csv";
        badPath_ = folder_ + "/bad.csv";
        savePath_ = folder_ + "/saved.csv";
        std::ofstream(dataPath_) << kCommandDataCsv;
        std::ofstream(badPath_) << "G,A\n1,2,3\n";
    }

    // Runs the lines of one input; false when an invariant broke.
    bool run(std::string_view input) {
        resetKernelSettings(input.empty() || static_cast<unsigned char>(input[0]) % 2 == 0);
        if (!kernel::useDataFile(dataPath_)) return false;
        module_.call(kNotifyDataFileOpened);
        bool sound = true;
        std::size_t start = 0;
        for (std::size_t line = 0; line < kMaxLines && start < input.size(); ++line) {
            std::size_t end = input.find('\n', start);
            if (end == std::string_view::npos) end = input.size();
            const std::string_view text = input.substr(start, std::min(end - start, kMaxLineBytes));
            start = end + 1;
            sound = runLine(text) && sound;
        }
        kernel::cancelSave();
        kernel::settings().memoryLimitBytes = 0;
        kernel::scheduleInterrupt(0);
        kernel::scheduleHalt(0);
        kernel::clearPendingError();
        std::remove(savePath_.c_str());
        return sound && !kernel::savePending();
    }

private:
    bool runLine(std::string_view text) {
        kernel::CommandLexer words;
        words.reset(text);
        const kernel::Token* first = words.peek();
        if (!first) return true;
        const std::string word = kernel::toUpperAscii(first->text);
        const std::string_view rest = text.substr(std::min(first->end, text.size()));
        const double number = numberAfter(words);
        if (first->kind == kernel::TokenKind::Word) {
            if (const int code = module_.commandCode(word); code > 0)
                return moduleCommand(code, rest);
            if (hostCommand(word, rest, number)) return true;
        }
        const unsigned pick = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
        return moduleCommand(module_.enabledCommand(pick), text);
    }

    static double numberAfter(kernel::CommandLexer& words) {
        const kernel::Token* t = words.peek(1);
        return t && t->kind == kernel::TokenKind::Number ? t->number : 0.0;
    }

    bool moduleCommand(int code, std::string_view rest) {
        if (!scheduled_) kernel::scheduleInterrupt(kPollBudget);
        scheduled_ = false;
        const bool sound = module_.command(code, rest);
        kernel::scheduleInterrupt(0);
        kernel::scheduleHalt(0);
        return sound;
    }

    static long clampedCount(double x, long high) {
        if (!(x > 0)) return 1;
        return x < static_cast<double>(high) ? static_cast<long>(x) + 1 : high;
    }

    // The host commands; false when the word is none of them.
    bool hostCommand(const std::string& word, std::string_view rest, double number) {
        if (word == "BY" || word == "FREQUENCY" || word == "WEIGHT" || word == "ID") {
            const std::optional<std::vector<std::string>> list = variablesOf(rest);
            if (!list) return true;  // the list reader reported the error
            const std::vector<std::string>& names = *list;
            bool set = false;
            int notification = kNotifyByChanged;
            const std::string one = names.empty() ? std::string() : names.front();
            if (word == "BY") set = kernel::setByVariables(names);
            if (word == "FREQUENCY")
                set = kernel::setFrequencyVariable(one), notification = kNotifyFrequencyChanged;
            if (word == "WEIGHT")
                set = kernel::setWeightVariable(one), notification = kNotifyWeightChanged;
            if (word == "ID") set = kernel::setIdVariable(one), notification = kNotifyIdChanged;
            if (set) module_.call(notification);
        } else if (word == "PRINT") {
            kernel::settings().printLevel = static_cast<int>(clampedCount(number, 5) - 1);
            module_.call(kNotifyOutputSettingsChanged);
        } else if (word == "FORMAT") {
            const int width = 4 + static_cast<int>(clampedCount(number, 36));
            kernel::settings().fieldWidth = width;
            kernel::settings().decimals = std::min(kernel::settings().decimals,
                                                   std::min(15, width - 3));
            module_.call(kNotifyOutputSettingsChanged);
        } else if (word == "SAVE") {
            const std::string upper = kernel::toUpperAscii(rest);
            const bool here = upper.find("HERE") != std::string::npos;
            kernel::requestSave(here ? dataPath_ : savePath_,
                                upper.find("DATA") != std::string::npos);
        } else if (word == "USE") {
            const bool bad = kernel::toUpperAscii(rest).find("BAD") != std::string::npos;
            if (kernel::useDataFile(bad ? badPath_ : dataPath_))
                module_.call(kNotifyDataFileOpened);
        } else if (word == "NEW") {
            kernel::closeDataFile();
            module_.call(kNotifyDataFileClosed);
        } else if (word == "HALT") {
            kernel::scheduleHalt(clampedCount(number, 5000));
            scheduled_ = true;
        } else if (word == "INTERRUPT") {
            kernel::scheduleInterrupt(clampedCount(number, 5000));
            scheduled_ = true;
        } else if (word == "MEMORY") {
            kernel::settings().memoryLimitBytes = static_cast<std::size_t>(
                clampedCount(number, 1 << 20));
        } else {
            return false;
        }
        return true;
    }

    // The names of a variable list read by the kernel's list reader, as the host reads them;
    // nothing after an error.
    std::optional<std::vector<std::string>> variablesOf(std::string_view rest) {
        std::vector<std::string> names;
        if (!kernel::dataFileOpen()) return std::nullopt;
        kernel::setCommandLine(rest);
        std::vector<char> text(kernel::kNameWidth * kernel::kMaxVariables);
        std::vector<int> numbers(kernel::kMaxVariables);
        const int capacity = kernel::kMaxVariables, width = kernel::kNameWidth;
        const int bytes = static_cast<int>(text.size()), zero = 0;
        int count = 0;
        kernel::clearPendingError();
        IREAD_EX(text.data(), numbers.data(), &capacity, &width, &bytes, &count, &zero, &zero);
        if (kernel::pendingError() != 0) return std::nullopt;
        for (int i = 0; i < count; ++i)
            names.push_back(kernel::variableName(numbers[static_cast<std::size_t>(i)]));
        return names;
    }

    ModuleSession module_;
    std::string folder_, dataPath_, badPath_, savePath_;
    bool scheduled_ = false;
};

}  // namespace orv::fuzz

#endif  // ORV_FUZZ_FUZZ_DRIVERS_H
