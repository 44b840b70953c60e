// Tracked module memory: every block the module obtains is recorded with its owner so that a
// halt or the end of a command can release it, and tests can see what is still held.
#ifndef ORV_KERNEL_CORE_MEMORY_H
#define ORV_KERNEL_CORE_MEMORY_H

#include <cstddef>

namespace orv::kernel {

// A module request for more memory than the machine has free is refused before anything is
// touched (the system would otherwise grant it and end the program once the pages are used):
// requests of at least kCheckedRequestBytes are compared with the memory available
// (/proc/meminfo), and the one refused is kept for the error that reports it.
inline constexpr std::size_t kCheckedRequestBytes = std::size_t{16} << 20;
// The note after the common catalogue's "Not enough memory for this command"
// (kCommonErrNoMemory) that says how much was asked ({i} MB) of how much free ({s} MB).
inline constexpr int kMsgMemoryShortfall = 349;

struct MemoryShortfall {
    std::size_t requested = 0;  // bytes
    std::size_t available = 0;  // bytes
};
// The last refused request, once (then cleared); requested 0 when there was none.
MemoryShortfall takeMemoryShortfall();
// Test hook: the bytes taken as available (0: what the system says).
void setAvailableMemory(std::size_t bytes);

// Bytes currently held for an owner (for tests of the release paths).
std::size_t bytesHeldBy(int owner);
std::size_t allocationsHeldBy(int owner);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_MEMORY_H
