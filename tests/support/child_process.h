// Waiting for a child process with a deadline, for every test that starts one: a child that has
// not ended when its time is up is killed (SIGKILL, with the whole process group when it leads
// one, as a browser with its helpers does) and reaped, and the wait says so. A test whose child
// blocks then fails with that message instead of hanging the suite until ctest's timeout.
//
// The deadline is a guard against a hang, never a measure of speed: it is set far above what the
// slowest build (valgrind) needs.
#ifndef ORV_TESTS_SUPPORT_CHILD_PROCESS_H
#define ORV_TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace orv::test {

// How long a test waits for one orv it started (under valgrind too) before it kills it.
inline constexpr std::chrono::seconds kChildDeadline{240};

struct ChildEnd {
    bool timedOut = false;  // killed at the deadline
    bool waited = false;    // the child was reaped (false: no such child)
    int status = 0;         // the wait status when it ended by itself

    bool exited() const { return waited && !timedOut && WIFEXITED(status); }
    bool signalled() const { return waited && !timedOut && WIFSIGNALED(status); }
    // The exit status, or 128 + the signal that ended it; -1 when it was killed at the deadline
    // or could not be waited for.
    int code() const {
        if (!waited || timedOut) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string describe() const {
        if (!waited) return "the child could not be waited for";
        if (timedOut) return "the child did not end before its deadline and was killed";
        if (WIFEXITED(status))
            return "the child exited with status " + std::to_string(WEXITSTATUS(status));
        return "the child was ended by signal " + std::to_string(WTERMSIG(status));
    }
};

namespace detail {

// A descriptor that becomes readable when the child ends (Linux 5.3 on), or -1.
inline int childEndDescriptor(pid_t child) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
    return -1;
#endif
}

inline void killChild(pid_t child) {
    // A child that leads its own process group takes the group with it.
    if (::getpgid(child) == child) ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
}

}  // namespace detail

// Waits for `child` to end, at most `limit`. `meanwhile`, when given, runs between two looks
// (to drain the child's output, so that it never blocks on a full pipe) and may wait itself up
// to the milliseconds it is given; without it the wait sleeps until the child ends.
inline ChildEnd waitForChild(pid_t child, std::chrono::milliseconds limit,
                             const std::function<void(int)>& meanwhile = {}) {
    using Clock = std::chrono::steady_clock;
    ChildEnd end;
    if (child <= 0) return end;
    const auto deadline = Clock::now() + limit;
    const int ended = detail::childEndDescriptor(child);
    for (;;) {
        const pid_t got = ::waitpid(child, &end.status, WNOHANG);
        if (got == child) {
            end.waited = true;
            break;
        }
        if (got < 0 && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Clock::now());
        if (left.count() <= 0) {
            detail::killChild(child);
            end.waited = ::waitpid(child, &end.status, 0) == child;
            end.timedOut = true;
            break;
        }
        const int slice = static_cast<int>(std::min<long long>(left.count(), 50));
        if (meanwhile) {
            meanwhile(slice);
        } else if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            ::poll(&p, 1, slice);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(slice, 5)) * 1000);
        }
    }
    if (ended >= 0) ::close(ended);
    return end;
}

// Runs a program (argv[0] a path) in a process group of its own with its standard output and
// error in `log` ("" for /dev/null) and its standard input /dev/null, at most `limit`.
inline ChildEnd runWithDeadline(const std::vector<std::string>& argv, const std::string& log,
                                std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = log.empty() ? ::open("/dev/null", O_WRONLY)
                                    : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return waitForChild(child, limit);
}

// The same for a shell command line (/bin/sh -c).
inline ChildEnd runShellWithDeadline(const std::string& command, const std::string& log,
                                     std::chrono::milliseconds limit) {
    return runWithDeadline({"/bin/sh", "-c", command}, log, limit);
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_CHILD_PROCESS_H
