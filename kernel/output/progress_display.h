// The progress display of long computations (SHOTIM_EX): one bar per command and by-group,
// shown on standard error only when it is a terminal and the work has lasted long enough to
// notice, never going back, erased at the end of the work.
//
// A command that reads every case of a by-group before it computes (the rank measures,
// TETRACHORIC, HADI, EM) reports two stages: the reading, which fills the first tenth of the
// bar, and the computation, which fills the rest; a command whose reading is its work (the
// moments, the distances, the 0/1 similarities) fills the whole bar with it.
#ifndef ORV_KERNEL_PROGRESS_DISPLAY_H
#define ORV_KERNEL_PROGRESS_DISPLAY_H

#include <functional>
#include <ostream>

#include "platform/kernel_services.h"

namespace orv::kernel {

class ProgressDisplay {
public:
    using Clock = std::function<double()>;  // seconds, steadily increasing
    // Work shorter than this shows no bar at all.
    static constexpr double kDelaySeconds = 0.5;
    static constexpr int kBarWidth = 30;
    // The share of the bar that the reading takes when a computation follows it: reading is
    // one pass over the cases, the computations that follow it many.
    static constexpr double kReadingShare = 0.1;

    ProgressDisplay(std::ostream& out, bool terminal, Clock clock);

    // counter runs from 0 or 1 up to total, in the stage `stage` (kProgressWholeWork,
    // kProgressReading, kProgressComputation). A counter that restarts (0 or 1, or below the
    // last one) or a new total begins a new stage; a new whole work is a new task with its own
    // delay. counter >= total ends the task, unless the stage is a reading that a computation
    // follows.
    void update(long counter, long total, int stage = kProgressWholeWork);
    // A new command or by-group: the bar is removed and the next update starts afresh.
    void beginTask();
    // Removes the bar from the screen (nothing when none is shown); the task goes on.
    void erase();
    bool visible() const { return shownLength_ > 0; }
    // The percentage reached in the task (it never goes down), or -1 before any work.
    int reached() const { return reached_; }

private:
    void draw(int percent);

    std::ostream& out_;
    bool terminal_;
    Clock clock_;
    bool running_ = false;  // a task has begun
    bool stageActive_ = false;
    int stage_ = kProgressWholeWork;
    bool readingSeen_ = false;  // the task had a reading stage: the computation follows it
    double start_ = 0.0;
    long lastCounter_ = 0;
    long lastTotal_ = 0;
    int reached_ = -1;
    int shownPercent_ = -1;
    std::size_t shownLength_ = 0;
};

// The display of this process, on standard error.
ProgressDisplay& processProgress();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_PROGRESS_DISPLAY_H
