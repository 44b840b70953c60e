// orv: loads the correlation module and runs commands from command files, from -e arguments or
// from standard input (with a prompt and line editing on a terminal).
//
//   orv [--json] [--width N] [--module PATH] [--no-echo] [--stop-on-error] [-e COMMAND]...
//       [FILE.cmd | -]...
//   orv --help | --version
//
// Results go to standard output; in text mode errors, warnings and the notes that go with them
// go to standard error. Exit status: 0 when every command ran without an error message
// (warnings do not count), 1 otherwise (also when a command file is missing, the module cannot
// be loaded, Ctrl-C stopped a batch or --stop-on-error ended it), 2 for a bad command-line
// option, 130 after two quick presses of Ctrl-C.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_kind.h"
#include "host/help.h"
#include "host/host_messages.h"
#include "host/interrupt.h"
#include "host/line_reader.h"
#include "host/module_library.h"
#include "host/session.h"
#include "kernel/core/constants.h"
#include "kernel/core/process_limits.h"
#include "kernel/core/thread_pool.h"
#include "kernel/core/version.h"
#include "kernel/core/settings.h"
#include "kernel/messages/catalog.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace {

using namespace orv::host;

constexpr int kExitClean = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kPrompt = "orv> ";

enum class SourceKind { File, Command, StandardInput };

struct Source {
    SourceKind kind;
    std::string text;  // the file name or the command
};

struct Options {
    bool json = false;
    int lineWidth = 0;  // --width: 0 leaves the width to the terminal
    bool echo = true;
    bool stopOnError = false;
    std::string modulePath;
    std::vector<Source> sources;
};

// The version of orv and of the libraries it was built with.
std::string hostVersionText() {
    return orv::kernel::versionText() + "line editing: " + lineEditorVersion() + "\n";
}

void printUsage(std::ostream& out) {
    out << "usage: orv [--json] [--width N] [--module PATH] [--no-echo] [--stop-on-error]\n"
           "           [-e COMMAND]... [FILE.cmd | -]...\n"
           "       orv --help | --version\n"
           "  --json           write every output item as one JSON object per line\n"
           "  --width N        fit the text output to lines of N characters (40 to 1000),\n"
           "                   as on a terminal of that width (default: the terminal's)\n"
           "  --module PATH    load the module from PATH (default: $ORV_MODULE, then\n"
           "                   libcorr.so beside orv, then the install folder)\n"
           "  --no-echo        do not repeat the commands of files and -e in the output\n"
           "  --stop-on-error  end a batch at the first command that fails (exit status 1)\n"
           "  -e COMMAND       run COMMAND (may be given more than once)\n"
           "  FILE.cmd         run the commands of a file (a data file is opened with USE);\n"
           "                   - reads standard input\n"
           "  --help, -h       this text; --version: the version and the libraries built with\n"
           "Without -e or files, commands are read from standard input. Results go to\n"
           "standard output, errors and warnings to standard error. At the prompt, HELP lists\n"
           "the commands and HELP word explains one.\n";
}

// Returns -1 when the options are fine, else the exit status to end with.
int parseOptions(int argc, char** argv, Options& options) {
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
            options.sources.push_back(
                {arg == "-" && !onlyFiles ? SourceKind::StandardInput : SourceKind::File, arg});
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-echo") {
            options.echo = false;
        } else if (arg == "--stop-on-error") {
            options.stopOnError = true;
        } else if (arg == "--version") {
            std::cout << hostVersionText();
            return kExitClean;
        } else if (arg == "--width") {
            const char* value = i + 1 < argc ? argv[i + 1] : "";
            char* end = nullptr;
            const long width = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || width < 40 || width > 1000) {
                std::cerr << "orv: --width needs a number of characters from 40 to 1000\n";
                printUsage(std::cerr);
                return kExitUsage;
            }
            options.lineWidth = static_cast<int>(width);
            ++i;
        } else if (arg == "--module" || arg == "-e") {
            if (i + 1 >= argc) {
                std::cerr << "orv: " << arg << " needs an argument\n";
                printUsage(std::cerr);
                return kExitUsage;
            }
            const std::string value = argv[++i];
            if (arg == "-e")
                options.sources.push_back({SourceKind::Command, value});
            else
                options.modulePath = value;
        } else if (arg.rfind("--module=", 0) == 0) {
            options.modulePath = arg.substr(std::strlen("--module="));
        } else if (arg == "-h" || arg == "--help") {
            printUsage(std::cout);
            return kExitClean;
        } else {
            std::cerr << "orv: unknown option " << arg << "\n";
            printUsage(std::cerr);
            return kExitUsage;
        }
    }
    if (options.sources.empty()) options.sources.push_back({SourceKind::StandardInput, "-"});
    return -1;
}

// Why a command file cannot be read, or empty when it can: it must be a regular file or a pipe
// (a folder holds no commands, and a device such as /dev/zero never ends).
std::string commandFileProblem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return "not a regular file or a pipe";
    std::ifstream file(path);
    return file ? std::string() : std::strerror(errno);
}

// Every command file must be readable before anything runs.
bool commandFilesReadable(const std::vector<Source>& sources) {
    bool ok = true;
    for (const Source& source : sources) {
        if (source.kind != SourceKind::File) continue;
        const std::string problem = commandFileProblem(source.text);
        if (problem.empty()) continue;
        orv::kernel::MessageInserts inserts;
        inserts.text = source.text + " (" + problem + ")";
        orv::kernel::printError(orv::kernel::kCommonCatalog, kErrCommandFile, inserts);
        ok = false;
    }
    return ok;
}

// One line of a command file; false at its end. Reading stops at a NUL byte (`nul` is then
// set), which no command holds: a file of them would otherwise be read as one endless line.
bool readCommandLine(std::istream& in, std::string& line, bool& nul) {
    line.clear();
    nul = false;
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) return !line.empty();
        if (c == '\n') return true;
        if (c == '\0') {
            nul = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}

// Windows editors put a UTF-8 byte-order mark before the first line of a file they save.
std::string withoutByteOrderMark(const std::string& line) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    return line.starts_with(kByteOrderMark) ? line.substr(kByteOrderMark.size()) : line;
}

void reportNulByte(const std::string& origin, long number) {
    orv::kernel::MessageInserts inserts;
    inserts.text = origin;
    inserts.integer = static_cast<int>(number);
    orv::kernel::printError(orv::kernel::kCommonCatalog, kErrNulInCommands, inserts);
}

// The reason the results first failed to be written (errno, -1 when the library left none),
// kept when it happens: by the end of the run it is gone.
int gResultsFailure = 0;

void noteResultsFailure() {
    if (gResultsFailure == 0 && std::cout.fail()) gResultsFailure = errno != 0 ? errno : -1;
}

// Results that could not be written make the run a failure whatever the commands did: the
// reason goes to standard error.
bool resultsWritten() {
    errno = 0;
    std::cout.flush();
    const bool failed = std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) return true;
    noteResultsFailure();
    const int reason = gResultsFailure;
    orv::kernel::MessageInserts inserts;
    inserts.text = reason > 0 ? std::strerror(reason) : "the write failed";
    // Straight to standard error as text: in JSON mode errors would go to the broken output.
    std::cerr << "Error: "
              << orv::kernel::messageText(orv::kernel::kCommonCatalog,
                                          orv::kernel::MessageSpace::Error, kErrResultsNotWritten,
                                          inserts)
              << std::endl;
    return false;
}

class Runner {
public:
    Runner(Session& session, const Options& options)
        : session_(session), echo_(options.echo), stopOnError_(options.stopOnError) {}

    // Runs the sources in order, until QUIT or until Ctrl-C stops a batch. A data file named
    // where a command file goes is opened with USE; when it is the last source, the commands
    // come from standard input (the prompt at a terminal).
    void run(const std::vector<Source>& sources) {
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const Source& source = sources[k];
            bool more = true;
            switch (source.kind) {
                case SourceKind::File:
                    if (fileLooksLikeData(source.text, commandWords(session_.moduleCommands()))) {
                        more = openDataFile(source.text);
                        if (more && k + 1 == sources.size()) more = runStandardInput();
                    } else {
                        more = runFile(source.text);
                    }
                    break;
                case SourceKind::Command: more = runCommand(source.text); break;
                case SourceKind::StandardInput: more = runStandardInput(); break;
            }
            if (!more) break;
        }
    }

    bool interruptedBatch() const { return interruptedBatch_; }

private:
    // One line of a batch (a file, -e or piped input): Ctrl-C during it stops the batch, and
    // so does an error with --stop-on-error.
    bool runBatchLine(const std::string& line, const LineOrigin& origin) {
        if (line.find('\0') != std::string::npos) {  // refused, never echoed
            reportNulByte(origin.source, origin.line);
            return !stopOnError_;
        }
        const long interruptsBefore = interruptCount();
        const long errorsBefore = orv::kernel::errorCount();
        session_.setBatch(true);
        const bool more = session_.execute(origin.line == 1 ? withoutByteOrderMark(line) : line,
                                           origin);
        errno = 0;
        orv::kernel::flushOutput();
        noteResultsFailure();
        if (interruptCount() != interruptsBefore) {
            orv::kernel::printNote(orv::kernel::kCommonCatalog, kMsgBatchInterrupted);
            interruptedBatch_ = true;
            return false;
        }
        if (stopOnError_ && orv::kernel::errorCount() != errorsBefore) {
            orv::kernel::printNote(orv::kernel::kCommonCatalog, kMsgStoppedOnError);
            return false;
        }
        return more;
    }

    bool runFile(const std::string& path) {
        std::ifstream file(path);
        if (!file) {  // it was readable a moment ago
            orv::kernel::MessageInserts inserts;
            inserts.text = path + " (" + std::strerror(errno) + ")";
            orv::kernel::printError(orv::kernel::kCommonCatalog, kErrCommandFile, inserts);
            return true;
        }
        session_.setEcho(echo_);
        std::string line;
        bool nul = false;
        for (long number = 1; readCommandLine(file, line, nul); ++number) {
            if (nul) {
                reportNulByte(path, number);
                return false;
            }
            if (!runBatchLine(line, {path, number})) return false;
        }
        return true;
    }

    // `orv data.csv`: says so, then USE "data.csv" as a batch line of its own.
    bool openDataFile(const std::string& path) {
        orv::kernel::MessageInserts inserts;
        inserts.text = path;
        orv::kernel::printNote(orv::kernel::kCommonCatalog, kMsgDataFileNamedAsCommands, inserts);
        std::string quoted;
        for (char c : path) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        session_.setEcho(echo_);
        return runBatchLine("USE \"" + quoted + "\"", {});
    }

    bool runCommand(const std::string& text) {
        session_.setEcho(echo_);
        std::istringstream lines(text);
        std::string line;
        const std::string origin = "-e command " + std::to_string(++commandArguments_);
        for (long number = 1; std::getline(lines, line); ++number)
            if (!runBatchLine(line, {origin, number})) return false;
        return true;
    }

    bool runStandardInput() {
        LineReader reader([this](const CompletionRequest& request) {
            return completeWord(request, session_.moduleCommands());
        });
        session_.setEcho(echo_ && !reader.interactive());
        bool hintShown = false;
        std::string line;
        for (long number = 1;; ++number) {
            orv::kernel::flushOutput();
            const ReadStatus status = reader.read(kPrompt, line);
            if (status == ReadStatus::EndOfInput) return true;
            if (status == ReadStatus::Interrupted) {
                // Ctrl-C at the prompt drops the line; a second one within a second quits.
                if (!hintShown) {
                    std::cerr << getcstr_ex(orv::kernel::kCommonCatalog, kMsgInterruptHint) << "\n";
                    hintShown = true;
                }
                continue;
            }
            if (!reader.interactive()) {
                if (!runBatchLine(line, {"standard input", number})) return false;
                continue;
            }
            reader.addHistory(line);
            session_.setBatch(false);
            if (!session_.execute(line)) return false;
        }
    }

    Session& session_;
    bool echo_;
    bool stopOnError_;
    long commandArguments_ = 0;
    bool interruptedBatch_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    orv::kernel::prepareProcessLimits();
    Options options;
    if (const int status = parseOptions(argc, argv, options); status >= 0) return status;
    orv::kernel::settings().jsonOutput = options.json;
    orv::kernel::settings().lineWidth = options.lineWidth;

    if (!commandFilesReadable(options.sources)) return kExitFailed;

    ModuleLibrary module;
    if (!module.load(moduleCandidates(options.modulePath))) {
        orv::kernel::flushOutput();
        return kExitFailed;
    }
    installInterruptHandler();
    orv::kernel::reportThreadSetting();

    Session session(module);
    Runner runner(session, options);
    runner.run(options.sources);

    module.release();
    orv::kernel::flushOutput();
    const bool written = resultsWritten();
    const bool clean = written && orv::kernel::errorCount() == 0 && !runner.interruptedBatch();
    return clean ? kExitClean : kExitFailed;
}
