// The engine of the Python module: loading the module, the sessions' turns, collecting the
// output items of a call and the Ctrl-C handler while a command runs.
#include "python/engine.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "host/host_messages.h"
#include "kernel/command/command_lexer.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::python {
namespace {

constexpr const char* kModuleFileName = "libcorr.so";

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
        struct sigaction action{};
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
    struct sigaction previous_{};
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    const int session = nextSession_++;
    waiting_[session] = SetAside{nullptr, freshSettings(), {}};
    return session;
}

void Engine::closeSession(int session) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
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

RunOutput Engine::run(int session, const std::string& line, const RunOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    const auto exchange = exchanges_.find(session);
    const bool exchanging = exchange != exchanges_.end();
    return collect(options, [&](RunOutput& output) {
        ExchangeScope states(exchanging ? exchange->second.mode : kernel::StateExchange::Off,
                             exchanging ? exchange->second.states
                                        : std::vector<kernel::StateBytes>{},
                             output.states);
        // A dispatcher per line: its QUIT ends this session only.
        host::Session dispatcher(module_);
        output.quit = !dispatcher.execute(line);
        if (isSaveLine(line) && kernel::savePending()) saveLine_ = line;
    });
}

RunOutput Engine::useColumns(int session, std::vector<kernel::MemoryColumn>& columns,
                             std::size_t cases, const std::string& label,
                             const RunOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    return collect(options, [&](RunOutput&) {
        kernel::clearPendingError();
        if (!kernel::useMemoryColumns(columns, cases, label)) return;
        kernel::MessageInserts inserts;
        inserts.text = label;
        inserts.integer = kernel::variableCount();
        kernel::printMessage(kernel::kCommonCatalog, host::kMsgDataFileOpen, inserts);
        kernel::printDataFileNotes();
        module_.call(kNotifyDataFileOpened);
    });
}

std::vector<std::pair<std::string, bool>> Engine::variables(int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    activate(session);
    std::vector<std::pair<std::string, bool>> list;
    for (int v = 1; v <= kernel::variableCount(); ++v)
        list.emplace_back(kernel::variableName(v), kernel::isStringVariable(v));
    return list;
}

std::vector<std::string> Engine::commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) throw std::runtime_error("the orv module is released");
    std::vector<std::string> words;
    for (const host::ModuleCommand& command : module_.commands())
        if (command.enabled) words.push_back(command.name);
    return words;
}

void Engine::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) return;
    kernel::OutputCollector collector;
    std::ostringstream text;
    CollectScope scope(collector, text, false);
    module_.release();
    loaded_ = false;
}

}  // namespace orv::python
