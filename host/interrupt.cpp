// The SIGINT handler, and the SIGTERM and SIGHUP handler that removes the temporary file of a
// SAVE in progress before the program ends. Everything they touch is async-signal-safe:
// lock-free atomics, clock_gettime, tcsetattr, write, unlink, raise and _exit.
#include "host/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kernel/core/interrupt.h"
#include "kernel/core/replacing_file.h"

namespace orv::host {
namespace {

constexpr long long kQuitWindowNanoseconds = 1'000'000'000;

std::atomic<long> gInterrupts{0};
std::atomic<long long> gLastInterruptNanoseconds{-1};
termios gTerminal{};
std::atomic<bool> gRestoreTerminal{false};
int gWakePipe[2] = {-1, -1};

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void onInterrupt(int) {
    const long long now = monotonicNanoseconds();
    const long long last = gLastInterruptNanoseconds.exchange(now);
    if (last >= 0 && now - last < kQuitWindowNanoseconds) {
        orv::kernel::removeTemporaryOnSignal();
        if (gRestoreTerminal.load()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gTerminal);
        const char newline = '\n';
        [[maybe_unused]] const auto written = write(STDERR_FILENO, &newline, 1);
        _exit(kExitInterrupted);
    }
    gInterrupts.fetch_add(1);
    orv::kernel::requestInterrupt();
    if (gWakePipe[1] >= 0) {
        const char wake = 1;
        [[maybe_unused]] const auto written = write(gWakePipe[1], &wake, 1);
    }
}

// The handler is installed with SA_RESETHAND, so raising the signal again ends the program as
// the signal would have, with the status the parent expects.
void onTermination(int signal) {
    orv::kernel::removeTemporaryOnSignal();
    if (gRestoreTerminal.load()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gTerminal);
    raise(signal);
}

}  // namespace

void installInterruptHandler() {
    if (gWakePipe[0] < 0 && pipe(gWakePipe) == 0) {
        for (const int fd : gWakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls restart, so that a Ctrl-C during a command never makes a write
    // of its output fail half way; the line reader waits in poll, which is never restarted.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    struct sigaction termination {};
    termination.sa_handler = onTermination;
    sigemptyset(&termination.sa_mask);
    termination.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGTERM, SIGHUP}) {
        // A signal ignored by whoever started orv (nohup) stays ignored.
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &termination, nullptr);
    }
}

long interruptCount() { return gInterrupts.load(); }

int interruptWakeDescriptor() { return gWakePipe[0]; }

void drainInterruptWakeups() {
    if (gWakePipe[0] < 0) return;
    char bytes[64];
    while (read(gWakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void setTerminalToRestore(const termios* settings) {
    if (settings) {
        gRestoreTerminal.store(false);
        gTerminal = *settings;
        gRestoreTerminal.store(true);
    } else {
        gRestoreTerminal.store(false);
    }
}

}  // namespace orv::host
