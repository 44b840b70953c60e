// The kernel's own state shared by its parts: the pending error, the halt frame, the settings,
// tracked memory and the interrupt request.
#ifndef ORV_KERNEL_KERNEL_CORE_H
#define ORV_KERNEL_KERNEL_CORE_H

#include <cstddef>
#include <string>

namespace orv::kernel {

inline constexpr int kCommonCatalog = 1;
inline constexpr int kNameWidth = 12;
inline constexpr int kMaxVariables = 256;
// The missing-value code: a value no data file can hold (CSV cells that are missing become it).
inline constexpr double kMissingCode = -1.0e300;

// ----- pending error -----
void setPendingError(int code);
int pendingError();
void clearPendingError();

// ----- halt frame -----
// Abandons the current command by jumping to the registered halt frame. Callers make sure no
// object with a destructor is alive between the frame and this call. Without a frame (outside a
// module command) it returns false and does nothing.
bool haltCommand();

// ----- settings -----
struct Settings {
    int printLevel = 2;        // NONE 0, SHORT 1, MEDIUM 2, LONG 3, EXTENDED 4
    int fieldWidth = 10;
    int decimals = 4;
    int terminal = -1;         // -1: ask isatty(stdout); 0 or 1 forced (tests)
    bool jsonOutput = false;
    bool graphics = false;     // set by GRAPH
    std::string graphicsPath;  // file, or folder ending in '/'
    std::size_t memoryLimitBytes = 0;  // 0: no limit on module allocations
};
Settings& settings();

// ----- memory -----
// Bytes currently held for an owner (for tests of the release paths).
std::size_t bytesHeldBy(int owner);
std::size_t allocationsHeldBy(int owner);

// ----- interrupt -----
// Async-signal-safe: marks an interrupt request that INTCHK reports once.
void requestInterrupt();
// Test hook: INTCHK reports an interrupt on its `polls`-th call from now (0 disables).
void scheduleInterrupt(long polls);
// Test hook: the `polls`-th INTCHK call from now abandons the command through the halt frame,
// as a kernel failure that cannot be reported normally would (0 disables).
void scheduleHalt(long polls);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_KERNEL_CORE_H
