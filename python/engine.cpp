// The engine of the Python module: loading the module, the sessions' turns, collecting the
// output items of a call and the Ctrl-C handler while a command runs.
#include "python/engine.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "host/host_messages.h"
#include "kernel/command/command_lexer.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/process_limits.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::python {
namespace {

constexpr const char* kModuleFileName = "libcorr.so";
// "The file of {s} was not written: the call ended in an exception."
constexpr int kMsgSaveAbandoned = 560;
// "Column {s} mixes numbers and text: it is read as text."
constexpr int kMsgMixedColumnIsText = 561;

// libcorr.so beside libkernorv.so, where the build and the install both put it, before the
// host's own candidates (ORV_MODULE first of all).
std::vector<std::string> moduleCandidates() {
    std::vector<std::string> candidates = host::moduleCandidates("");
    if (const char* env = std::getenv("ORV_MODULE"); env && *env) return candidates;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&INTCHK), &info) != 0 && info.dli_fname) {
        const auto folder = std::filesystem::path(info.dli_fname).parent_path();
        candidates.insert(candidates.begin(), (folder / kModuleFileName).string());
    }
    return candidates;
}

std::string messageTexts(const std::vector<kernel::OutputItem>& items) {
    std::string text;
    for (const kernel::OutputItem& item : items) {
        if (const auto* m = std::get_if<kernel::MessageItem>(&item)) {
            if (!text.empty()) text += '\n';
            text += m->text;
        }
    }
    return text;
}

// ----- Ctrl-C while a command runs -----

std::atomic<bool> gInterrupted{false};

void onInterrupt(int) {
    gInterrupted.store(true);
    orv::kernel::requestInterrupt();
}

// Puts the engine's SIGINT handler in place for one call and the previous one (Python's) back
// after it, so that Python sees no signal of its own and the command sees INTCHK report it.
class InterruptScope {
public:
    explicit InterruptScope(bool active) : active_(active) {
        gInterrupted.store(false);
        if (!active_) return;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        active_ = sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptScope() {
        if (active_) sigaction(SIGINT, &previous_, nullptr);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool active_;
    struct sigaction previous_ {};
};

// Output goes to the collector (and, with echo, to a text buffer) for one call.
class CollectScope {
public:
    CollectScope(kernel::OutputCollector& collector, std::ostringstream& text, bool echo) {
        collector.alsoRender = echo;
        kernel::setOutputStream(&text);
        kernel::setOutputCollector(&collector);
    }
    ~CollectScope() {
        kernel::setOutputCollector(nullptr);
        kernel::setOutputStream(nullptr);
    }
    CollectScope(const CollectScope&) = delete;
    CollectScope& operator=(const CollectScope&) = delete;
};

// Holds the commit of SAVE files for one command; a command that ends in an exception leaves
// nothing held (its file is removed, never committed).
class SaveHold {
public:
    SaveHold() : exceptions_(std::uncaught_exceptions()) { kernel::holdSaveCommit(true); }
    ~SaveHold() {
        kernel::holdSaveCommit(false);
        if (std::uncaught_exceptions() > exceptions_) kernel::releaseHeldSave(false);
    }
    SaveHold(const SaveHold&) = delete;
    SaveHold& operator=(const SaveHold&) = delete;

private:
    int exceptions_;
};

// The kernel's state exchange for one call, ended (and its states taken) however it ends.
class ExchangeScope {
public:
    ExchangeScope(kernel::StateExchange mode, const std::vector<kernel::StateBytes>& states,
                  std::vector<kernel::GroupState>& out)
        : out_(out), active_(mode != kernel::StateExchange::Off) {
        if (mode == kernel::StateExchange::Out) kernel::beginStatesOut();
        if (mode == kernel::StateExchange::In) kernel::beginStatesIn(states);
    }
    ~ExchangeScope() {
        if (active_) out_ = kernel::endStateExchange();
    }
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

private:
    std::vector<kernel::GroupState>& out_;
    bool active_;
};

bool isSaveLine(const std::string& line) {
    kernel::CommandLexer words;
    words.reset(line);
    const kernel::Token* first = words.peek();
    return first && first->kind == kernel::TokenKind::Word && first->isKeyword("SAVE");
}

kernel::Settings freshSettings() {
    kernel::Settings settings;
    settings.jsonOutput = false;
    return settings;
}

}  // namespace

Engine& Engine::instance() {
    // Made once and never destroyed: the kernel's own statics may be gone by the time static
    // destructors run at interpreter exit. shutdown() releases the module before that.
    static Engine* engine = new Engine;
    return *engine;
}

Engine::Engine() {
    // Python ignores SIGXFSZ itself; the open-file limit is the engine's to raise.
    kernel::prepareProcessLimits();
    kernel::OutputCollector collector;
    std::ostringstream text;
    CollectScope scope(collector, text, false);
    kernel::settings() = freshSettings();
    loaded_ = module_.load(moduleCandidates());
    if (!loaded_) {
        const std::string reason = messageTexts(collector.items);
        throw std::runtime_error("cannot load the orv module: " + reason);
    }
}

template <typename Body>
RunOutput Engine::collect(const RunOptions& options, Body body) {
    RunOutput output;
    kernel::OutputCollector collector;
    std::ostringstream text;
    {
        InterruptScope interrupts(options.catchInterrupt);
        CollectScope scope(collector, text, options.echo);
        body(output);
        kernel::outputStream().flush();
        output.interrupted = gInterrupted.load();
    }
    output.items = std::move(collector.items);
    output.text = text.str();
    return output;
}

int Engine::openSession() {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    const int session = nextSession_++;
    waiting_[session] = SetAside{nullptr, freshSettings(), {}};
    return session;
}

void Engine::closeSession(int session) {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (session == active_) {
        kernel::OutputCollector collector;  // nothing of a closing session is shown
        std::ostringstream text;
        CollectScope scope(collector, text, false);
        kernel::cancelSave();
        kernel::closeDataFile();
        if (loaded_) module_.call(kNotifyDataFileClosed);
        active_ = 0;
    }
    waiting_.erase(session);
    exchanges_.erase(session);
}

void Engine::setStateExchange(int session, kernel::StateExchange mode,
                              std::vector<kernel::StateBytes> states) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    if (session != active_ && waiting_.find(session) == waiting_.end())
        throw std::invalid_argument("the orv session is closed");
    if (mode == kernel::StateExchange::Off) {
        exchanges_.erase(session);
        return;
    }
    exchanges_[session] = Exchange{mode, std::move(states)};
}

void Engine::activate(int session) {
    if (session == active_) return;
    const auto next = waiting_.find(session);
    if (next == waiting_.end()) throw std::invalid_argument("the orv session is closed");
    kernel::OutputCollector collector;  // what the change of turn prints is nobody's output
    std::ostringstream text;
    CollectScope scope(collector, text, false);
    if (active_ != 0) {
        const bool savePending = kernel::savePending();
        kernel::cancelSave();
        waiting_[active_] = SetAside{kernel::detachDataFile(), kernel::settings(),
                                     savePending ? saveLine_ : std::string()};
    }
    SetAside turn = std::move(next->second);
    waiting_.erase(next);
    kernel::attachDataFile(std::move(turn.data));
    kernel::settings() = turn.settings;
    active_ = session;
    saveLine_ = turn.saveLine;
    // The module forgets what it kept of the previous session's data, as after a USE.
    module_.call(kernel::dataFileOpen() ? kNotifyDataFileOpened : kNotifyDataFileClosed);
    if (!saveLine_.empty()) host::Session(module_).execute(saveLine_);
}

void Engine::setExceptionCheck(std::function<bool()> check) {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    exceptionCheck_ = std::move(check);
}

class Engine::Turn {
public:
    Turn(std::unique_lock<std::timed_mutex> lock, std::atomic<std::thread::id>& owner)
        : lock_(std::move(lock)), owner_(owner) {
        owner_.store(std::this_thread::get_id());
    }
    ~Turn() { owner_.store(std::thread::id()); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::unique_lock<std::timed_mutex> lock_;
    std::atomic<std::thread::id>& owner_;
};

void Engine::refuseReentry() const {
    if (owner_.load() == std::this_thread::get_id())
        throw std::runtime_error(
            "orv was called again while one of its calls on this thread holds the kernel "
            "(from a signal handler?)");
}

Engine::Turn Engine::takeTurn() {
    refuseReentry();
    // Polled rather than blocking, so that a caller whose program has an exception to raise
    // (Ctrl-C in Python's main thread) stops waiting within a tick instead of after the
    // command of another thread; the check runs without the lock.
    constexpr auto kTick = std::chrono::milliseconds(20);
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    while (!lock.try_lock_for(kTick)) {
        if (exceptionCheck_ && exceptionCheck_()) throw WaitAbandoned();
    }
    return Turn(std::move(lock), owner_);
}

RunOutput Engine::run(int session, const std::string& line, const RunOptions& options) {
    const auto lock = takeTurn();
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    const auto exchange = exchanges_.find(session);
    const bool exchanging = exchange != exchanges_.end();
    return collect(options, [&](RunOutput& output) {
        ExchangeScope states(
            exchanging ? exchange->second.mode : kernel::StateExchange::Off,
            exchanging ? exchange->second.states : std::vector<kernel::StateBytes>{},
            output.states);
        // A dispatcher per line: its QUIT ends this session only. The file of a SAVE this
        // command writes waits under its temporary name until the caller is known to return
        // normally: a call that ends in an exception (Ctrl-C, a timeout raised by a signal
        // handler) commits nothing.
        {
            SaveHold hold;
            host::Session dispatcher(module_);
            output.quit = !dispatcher.execute(line);
        }
        if (kernel::heldSaveWaiting()) {
            const bool abandon = gInterrupted.load() || (exceptionCheck_ && exceptionCheck_());
            if (abandon) {
                output.abandoned = true;
                kernel::MessageInserts inserts;
                inserts.text = saveLine_.empty() ? line : saveLine_;
                kernel::printMessage(kernel::kCommonCatalog, kMsgSaveAbandoned, inserts);
            }
            kernel::releaseHeldSave(!abandon);
            // The SAVE waits for the next command, as if this call had not happened.
            if (abandon && !saveLine_.empty()) host::Session(module_).execute(saveLine_);
        }
        if (isSaveLine(line) && kernel::savePending()) saveLine_ = line;
    });
}

RunOutput Engine::useColumns(int session, std::vector<kernel::MemoryColumn>& columns,
                             std::size_t cases, const std::string& label, const RunOptions& options,
                             const std::vector<std::string>& mixedColumns) {
    const auto lock = takeTurn();
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    return collect(options, [&](RunOutput& output) {
        kernel::clearPendingError();
        // The data open before wait aside until the call is known to end normally: a call
        // that ends in an exception (Ctrl-C, a signal handler's timeout) gives them back, as a
        // refused one does.
        kernel::DetachedDataFile previous = kernel::detachDataFile();
        const bool opened = kernel::useMemoryColumns(columns, cases, label);
        output.abandoned = opened &&
                           (gInterrupted.load() || (exceptionCheck_ && exceptionCheck_()));
        if (!opened || output.abandoned) {
            kernel::attachDataFile(std::move(previous));
            module_.call(kernel::dataFileOpen() ? kNotifyDataFileOpened : kNotifyDataFileClosed);
            return;
        }
        previous.reset();
        kernel::MessageInserts inserts;
        inserts.text = label;
        inserts.integer = kernel::variableCount();
        kernel::printMessage(kernel::kCommonCatalog, host::kMsgDataFileOpen, inserts);
        kernel::printDataFileNotes();
        for (const std::string& column : mixedColumns) {
            kernel::MessageInserts note;
            note.text = column;
            kernel::printMessage(kernel::kCommonCatalog, kMsgMixedColumnIsText, note);
        }
        module_.call(kNotifyDataFileOpened);
    });
}

std::vector<std::pair<std::string, bool>> Engine::variables(int session) {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    std::vector<std::pair<std::string, bool>> list;
    for (int v = 1; v <= kernel::variableCount(); ++v)
        list.emplace_back(kernel::variableName(v), kernel::isStringVariable(v));
    return list;
}

std::vector<std::string> Engine::commands() {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    std::vector<std::string> words;
    for (const host::ModuleCommand& command : module_.commands())
        if (command.enabled) words.push_back(command.name);
    return words;
}

void Engine::shutdown() {
    refuseReentry();
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (!loaded_) return;
    kernel::OutputCollector collector;
    std::ostringstream text;
    CollectScope scope(collector, text, false);
    module_.release();
    loaded_ = false;
}

}  // namespace orv::python
