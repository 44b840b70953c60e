// Watchers of the output. A library that makes something of the results besides printing them
// (the graphics library draws a heatmap of every printed matrix) registers a watcher and then
// sees every item the kernel produces, at every print level, in the order produced, and the
// end of each command's output; the kernel knows nothing of what the watcher does.
#ifndef ORV_KERNEL_OUTPUT_WATCH_H
#define ORV_KERNEL_OUTPUT_WATCH_H

#include "kernel/output/output_items.h"

namespace orv::kernel {

class OutputWatcher {
public:
    virtual ~OutputWatcher() = default;
    // An item was produced (and printed, unless the print level hides it). The watcher may
    // print items of its own from here; it is not told of those.
    virtual void itemProduced(const OutputItem& item) = 0;
    // The results of the current by-group are complete (end_group_output).
    virtual void groupEnded() {}
    // A module command's output is complete (end_output_batch).
    virtual void commandEnded() = 0;
};

// A watcher is told of items from its registration until its removal; a watcher that is
// already registered is not added twice. Neither call may come from within a watcher.
void addOutputWatcher(OutputWatcher* watcher);
void removeOutputWatcher(OutputWatcher* watcher);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_OUTPUT_WATCH_H
