// The progress bar of long computations, on standard error.
#include "kernel/output/progress_display.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

namespace orv::kernel {

ProgressDisplay::ProgressDisplay(std::ostream& out, bool terminal, Clock clock)
    : out_(out), terminal_(terminal), clock_(std::move(clock)) {}

void ProgressDisplay::beginTask() {
    erase();
    running_ = stageActive_ = readingSeen_ = false;
    reached_ = -1;
}

void ProgressDisplay::update(long counter, long total, int stage) {
    if (total <= 0) return;
    // Off a terminal nothing is drawn, so the time is never needed (and costs a system clock
    // read on calls that come every few cases).
    const double now = terminal_ ? clock_() : 0.0;
    const bool newStage = !stageActive_ || stage != stage_ || total != lastTotal_ ||
                          counter < lastCounter_ || (counter <= 1 && lastCounter_ > 1);
    // A whole work that starts again is a task of its own; the stages of one task share it.
    if (!running_ || (newStage && stage == kProgressWholeWork)) {
        beginTask();
        running_ = true;
        start_ = now;
    }
    stageActive_ = true;
    stage_ = stage;
    lastCounter_ = counter;
    lastTotal_ = total;
    if (stage == kProgressReading) readingSeen_ = true;

    // The part of the bar this stage fills.
    double from = 0.0, to = 1.0;
    if (stage == kProgressReading) to = kReadingShare;
    if (stage == kProgressComputation && readingSeen_) from = kReadingShare;
    const double done = std::clamp(static_cast<double>(counter) / static_cast<double>(total), 0.0,
                                   1.0);
    reached_ = std::max(reached_, static_cast<int>(100.0 * (from + (to - from) * done)));

    if (counter >= total && stage != kProgressReading) {
        erase();
        running_ = stageActive_ = readingSeen_ = false;
        return;
    }
    if (!terminal_ || now - start_ < kDelaySeconds) return;
    if (reached_ == shownPercent_ && visible()) return;
    draw(reached_);
}

void ProgressDisplay::draw(int percent) {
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
