// The progress bar of long computations (SHOTIM_EX): shown on standard error only when it is a
// terminal and the work has lasted long enough to notice; erased at the end of the work.
#ifndef ORV_KERNEL_PROGRESS_DISPLAY_H
#define ORV_KERNEL_PROGRESS_DISPLAY_H

#include <functional>
#include <ostream>

namespace orv::kernel {

class ProgressDisplay {
public:
    using Clock = std::function<double()>;  // seconds, steadily increasing
    // Work shorter than this shows no bar at all.
    static constexpr double kDelaySeconds = 0.5;
    static constexpr int kBarWidth = 30;

    ProgressDisplay(std::ostream& out, bool terminal, Clock clock);

    // counter runs from 0 or 1 up to total; a counter that restarts (0 or 1, or below the last
    // one) or a new total begins a new piece of work. counter >= total ends it.
    void update(long counter, long total);
    // Removes the bar from the screen (nothing when none is shown).
    void erase();
    bool visible() const { return shownLength_ > 0; }

private:
    std::ostream& out_;
    bool terminal_;
    Clock clock_;
    bool running_ = false;
    double start_ = 0.0;
    long lastCounter_ = 0;
    long lastTotal_ = 0;
    int shownPercent_ = -1;
    std::size_t shownLength_ = 0;
};

// The display of this process, on standard error.
ProgressDisplay& processProgress();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_PROGRESS_DISPLAY_H
