// One session of the host: it takes command lines one at a time, runs the host's own commands
// (USE, NEW, DESCRIBE, BY, FREQUENCY, WEIGHT, ID, SAVE, PRINT, FORMAT, GRAPH, HELP, QUIT/EXIT) and
// hands every command word of the module to CORR, notifying the module of the host events
// that change what its next command sees.
#ifndef ORV_HOST_SESSION_H
#define ORV_HOST_SESSION_H

#include <string>
#include <string_view>
#include <vector>

#include "host/module_library.h"

namespace orv::host {

// Where a command line came from, for the location shown after an error.
struct LineOrigin {
    std::string source;  // a file name, "-e" or "standard input"; empty: do not show
    long line = 0;
};

class Session {
public:
    // The pictures of the results (GRAPH) follow the output of every session.
    explicit Session(ModuleLibrary& module);

    // Echo each command line (as "orv> line") before running it, for transcripts of command
    // files; nothing is echoed in JSON mode.
    void setEcho(bool echo) { echo_ = echo; }

    // In a batch (a command file, -e, piped input) a USE that fails closes the file that was
    // open, so that the commands after it fail instead of running on the wrong data; at the
    // prompt the open file stays, and the user sees the failure before typing on.
    void setBatch(bool batch) { batch_ = batch; }

    // Runs one line (comments and blank lines are skipped). Returns false after QUIT or EXIT.
    bool execute(std::string_view line, const LineOrigin& origin = {});

    bool quitRequested() const { return quit_; }

    // The module's command words (for completion at the prompt).
    const std::vector<ModuleCommand>& moduleCommands() const { return module_.commands(); }

private:
    void dispatch(const std::string& word, std::string_view rest);
    void unknownCommand(const std::string& word);
    void notify(int code);

    void useCommand(std::string_view rest);
    void newCommand(std::string_view rest);
    void describeCommand(std::string_view rest);
    void byCommand(std::string_view rest);
    void singleVariableCommand(const std::string& word, std::string_view rest,
                               bool (*setter)(const std::string&), int notification);
    void saveCommand(std::string_view rest);
    void printCommand(std::string_view rest);
    void formatCommand(std::string_view rest);
    void setCommand(std::string_view rest);
    void graphCommand(std::string_view rest);
    void helpCommand(std::string_view rest);

    ModuleLibrary& module_;
    bool echo_ = false;
    bool batch_ = false;
    bool quit_ = false;
};

}  // namespace orv::host

#endif  // ORV_HOST_SESSION_H
