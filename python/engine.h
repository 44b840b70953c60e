// The engine behind `import orv`: the one kernel and correlation module of the process, loaded
// as the host program loads them, and the Python sessions that take turns on them. Plain C++
// with no Python in it; bindings.cpp turns what it returns into Python objects.
//
// The kernel holds one data file and one set of settings, and the module is not reentrant, so
// every call runs under one lock (calls from several threads queue) and the session whose turn
// it is has the kernel to itself: the data side and the settings of the session whose turn
// ends are set aside whole and put back when it runs again.
#ifndef ORV_PYTHON_ENGINE_H
#define ORV_PYTHON_ENGINE_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/module_library.h"
#include "host/session.h"
#include "kernel/core/settings.h"
#include "kernel/core/state_exchange.h"
#include "kernel/data/data_file.h"
#include "kernel/data/memory_source.h"
#include "kernel/output/output_items.h"

namespace orv::python {

struct RunOptions {
    bool echo = false;            // also render the text listing (RunOutput::text)
    bool catchInterrupt = false;  // Ctrl-C during the call asks the command to stop
};

// What one call produced.
struct RunOutput {
    std::vector<kernel::OutputItem> items;
    std::string text;          // the text listing, with RunOptions::echo
    bool interrupted = false;  // a Ctrl-C arrived during the call
    bool quit = false;         // the line was QUIT or EXIT
    bool abandoned = false;    // the exception check fired after the command: nothing committed
    // The states the module handed out (a session whose exchange is out): by-group ordinal, bytes.
    std::vector<kernel::GroupState> states;
};

// A call that gave up waiting for its turn because the exception check fired.
struct WaitAbandoned : std::runtime_error {
    WaitAbandoned() : std::runtime_error("the call was abandoned while it waited for its turn") {}
};

class Engine {
public:
    // The engine of the process, made on first use: loads the module (a failure throws
    // std::runtime_error with the kernel's messages).
    static Engine& instance();

    int openSession();
    // Forgets the session and its data (nothing for an unknown id, or after shutdown).
    void closeSession(int session);

    // Runs one command line of the session, host commands included.
    RunOutput run(int session, const std::string& line, const RunOptions& options);
    // Opens columns held in memory as the session's data, as USE opens a file; a note says of
    // each of mixedColumns that it mixed numbers and text and is read as text.
    RunOutput useColumns(int session, std::vector<kernel::MemoryColumn>& columns, std::size_t cases,
                         const std::string& label, const RunOptions& options,
                         const std::vector<std::string>& mixedColumns = {});

    // A distributed run: the next module commands of the session hand out the byte form of
    // each by-group's pass state instead of finishing it (StateExchange::Out; RunOutput::states),
    // or finish by-group g from states[g - 1] instead of reading its cases (In), until the
    // exchange is set Off again.
    void setStateExchange(int session, kernel::StateExchange mode,
                          std::vector<kernel::StateBytes> states);

    // The session's variables in file order: name and whether it is a string variable.
    std::vector<std::pair<std::string, bool>> variables(int session);
    // The module's enabled command words, in its table's order.
    std::vector<std::string> commands();

    // Releases the module (at interpreter exit); later calls but closeSession throw.
    void shutdown();

    // The embedding's check for an exception it has to raise (Python: a signal handler, Ctrl-C
    // or an alarm, raised), asked without the engine's lock every few tens of milliseconds
    // while run or useColumns wait for their turn (true: the call throws WaitAbandoned), and
    // under the lock when a command has run, before the file of its SAVE takes the target's
    // place (true: the file is removed, RunOutput::abandoned). Empty: no check.
    void setExceptionCheck(std::function<bool()> check);

private:
    Engine();

    // Gives the kernel to `session`; the caller holds the lock.
    void activate(int session);
    template <typename Body>
    RunOutput collect(const RunOptions& options, Body body);
    // The lock, taken while the exception check stays quiet; the caller's thread is owner_
    // until the Turn ends.
    class Turn;
    Turn takeTurn();
    // Throws std::runtime_error on the thread that holds the lock in run or useColumns.
    void refuseReentry() const;

    struct SetAside {
        kernel::DetachedDataFile data;
        kernel::Settings settings;
        std::string saveLine;  // the SAVE still pending when the turn ended, to make again
    };

    std::timed_mutex mutex_;
    // The thread that holds mutex_ in run or useColumns: the exception check may run Python
    // signal handlers under the lock, and one that calls orv again must fail, not deadlock.
    std::atomic<std::thread::id> owner_{};
    std::function<bool()> exceptionCheck_;  // set once, before the calls that use it
    host::ModuleLibrary module_;
    bool loaded_ = false;
    int active_ = 0;        // the session whose state the kernel holds; 0: none
    std::string saveLine_;  // the active session's last SAVE line
    int nextSession_ = 1;
    std::map<int, SetAside> waiting_;  // every open session but the active one
    struct Exchange {
        kernel::StateExchange mode = kernel::StateExchange::Off;
        std::vector<kernel::StateBytes> states;
    };
    std::map<int, Exchange> exchanges_;  // the sessions whose exchange is not Off
};

}  // namespace orv::python

#endif  // ORV_PYTHON_ENGINE_H
