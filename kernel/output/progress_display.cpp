// The progress bar of long computations, on standard error.
#include "kernel/output/progress_display.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

namespace orv::kernel {

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, Clock clock)
    : out_(out), terminal_(terminal), clock_(std::move(clock)) {}

void ProgressDisplay::update(long counter, long total) {
    if (total <= 0) return;
    const double now = clock_();
    if (!running_ || counter <= 1 || counter < lastCounter_ || total != lastTotal_) {
        running_ = true;
        start_ = now;
        shownPercent_ = -1;
    }
    lastCounter_ = counter;
    lastTotal_ = total;
    if (counter >= total) {
        erase();
        running_ = false;
        return;
    }
    if (!terminal_ || now - start_ < kDelaySeconds) return;
    const int percent = static_cast<int>(100.0 * static_cast<double>(std::max(counter, 0L)) /
                                         static_cast<double>(total));
    if (percent == shownPercent_ && visible()) return;
    const int filled = percent * kBarWidth / 100;
    std::string bar = "Working [" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + "] " +
                      std::to_string(percent) + "%";
    std::string line = "\r" + bar;
    if (bar.size() < shownLength_) line += std::string(shownLength_ - bar.size(), ' ');
    out_ << line << std::flush;
    shownLength_ = std::max(shownLength_, bar.size());
    shownPercent_ = percent;
}

void ProgressDisplay::erase() {
    if (shownLength_ > 0) out_ << '\r' << std::string(shownLength_, ' ') << '\r' << std::flush;
    shownLength_ = 0;
    shownPercent_ = -1;
}

ProgressDisplay& processProgress() {
    static ProgressDisplay display(std::cerr, isatty(STDERR_FILENO) == 1, [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    });
    return display;
}

}  // namespace orv::kernel
