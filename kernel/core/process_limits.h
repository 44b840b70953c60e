// The limits a process is started under (ulimit -f, ulimit -n) and what orv does about them at
// start-up, and the words for a system error that such a limit caused.
#ifndef ORV_KERNEL_CORE_PROCESS_LIMITS_H
#define ORV_KERNEL_CORE_PROCESS_LIMITS_H

#include <string>

namespace orv::kernel {

// Common message: the words added to "File too large" when the process has a file-size limit.
inline constexpr int kMsgFileSizeLimit = 500;

// Called once at start-up by the program and by the Python module's engine:
// - SIGXFSZ is ignored, so a write past the file-size limit (ulimit -f) fails with EFBIG and
//   reaches the command's own message (and SAVE removes its temporary file) instead of ending
//   the process without a word;
// - the soft limit on open files is raised to the hard one: the case store keeps one file a
//   column open, and the common soft limit of 1,024 is a default, not a decision.
void prepareProcessLimits();

// The system's text for error `code` (strerror), and for EFBIG under a file-size limit the
// words that say that limit was reached.
std::string systemErrorText(int code);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_PROCESS_LIMITS_H
