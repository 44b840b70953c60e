// orv on a pseudo-terminal, as a person at the prompt sees it: keys typed, the screen read.
#ifndef ORV_TESTS_HOST_TERMINAL_H
#define ORV_TESTS_HOST_TERMINAL_H

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/host/run_orv.h"
#include "tests/support/child_process.h"

namespace orv::test {

class Terminal {
public:
    // The history goes to the folder given, or to a folder of the test's own, never to the
    // user's. `columns`: the width the terminal reports (0: none, so orv takes COLUMNS or 80).
    explicit Terminal(const std::string& stateHome = {}, unsigned short columns = 0) {
        ensureCatalogDir();
        const std::string state = stateHome.empty() ? ownState_.path() : stateHome;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        child_ = ::forkpty(&master_, nullptr, nullptr, columns > 0 ? &size : nullptr);
        if (child_ == 0) {
            ::setenv("TERM", "xterm", 1);
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            ::alarm(60);
            ::execl(kOrv.c_str(), kOrv.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            waitForChild(child_, std::chrono::seconds(60));
        }
        if (master_ >= 0) ::close(master_);
    }
    bool started() const { return child_ > 0; }
    // The prompt is printed just before the editor waits for keys; a short pause makes sure
    // the keys arrive while it waits, as a person's would.
    void type(const std::string& keys) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads until `text` appears after everything an earlier call found: the expectations
    // are met one after the other in the output stream.
    bool expect(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            if (const std::size_t at = screen_.find(text, cursor_); at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
        }
    }
    // The same, for text that the line editor may draw in pieces: the screen after the last
    // expectation is searched without its escape sequences, bells and carriage returns.
    bool expectDrawn(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            if (visible(screen_.substr(cursor_)).find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
        }
    }
    // Drains the output while waiting (once the terminal is closed, just waits); -1 when orv
    // had to be killed after 15 s.
    int exitStatus() {
        const ChildEnd end = waitForChild(child_, std::chrono::seconds(15), [this](int slice) {
            if (!readSome())
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 20)));
        });
        exited_ = end.waited;
        return end.code();
    }
    const std::string& screen() const { return screen_; }

private:
    static std::string visible(const std::string& raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
                i += 2;
                while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
                continue;
            }
            if (raw[i] == '\a' || raw[i] == '\r') continue;
            out.push_back(raw[i]);
        }
        return out;
    }

    // Reads what is available within 100 ms; false once the terminal is closed.
    bool readSome() {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return true;
        char buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    TempFolder ownState_{"state"};
    int master_ = -1;
    pid_t child_ = -1;
    bool exited_ = false;
    std::string screen_;
    std::size_t cursor_ = 0;
};

}  // namespace orv::test

#endif  // ORV_TESTS_HOST_TERMINAL_H
