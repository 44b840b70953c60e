// Module memory: blocks are recorded with their owner, so a whole owner can be released at once
// and a memory limit (for tests and users) applies to the module's allocations.
#include "kernel/core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "kernel/core/settings.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

struct Allocation {
    std::size_t bytes;
    int owner;
};
std::unordered_map<void*, Allocation>& allocations() {
    static std::unordered_map<void*, Allocation> table;
    return table;
}
std::size_t gModuleBytes = 0;
MemoryShortfall gShortfall;
std::size_t gAvailableForTests = 0;

// MemAvailable of /proc/meminfo in bytes: memory a program can have without swapping, the page
// cache's reclaimable part included; 0 when unknown (then nothing is refused on its account).
std::size_t availableMemory() {
    if (gAvailableForTests != 0) return gAvailableForTests;
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (!info) return 0;
    char line[256];
    unsigned long long kilobytes = 0;
    while (std::fgets(line, sizeof line, info))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) break;
    std::fclose(info);
    return static_cast<std::size_t>(kilobytes) * 1024;
}

// Whether growing a block from oldBytes to bytes fits the free memory; records the refusal.
bool fitsFreeMemory(std::size_t oldBytes, std::size_t bytes) {
    if (bytes < kCheckedRequestBytes || bytes <= oldBytes) return true;
    const std::size_t available = availableMemory();
    if (available == 0 || bytes - oldBytes <= available) return true;
    gShortfall = MemoryShortfall{bytes, available};
    return false;
}

}  // namespace

MemoryShortfall takeMemoryShortfall() {
    const MemoryShortfall taken = gShortfall;
    gShortfall = MemoryShortfall{};
    return taken;
}

void setAvailableMemory(std::size_t bytes) { gAvailableForTests = bytes; }

std::size_t bytesHeldBy(int owner) {
    std::size_t total = 0;
    for (const auto& [ptr, a] : allocations())
        if (a.owner == owner) total += a.bytes;
    return total;
}

std::size_t allocationsHeldBy(int owner) {
    std::size_t count = 0;
    for (const auto& [ptr, a] : allocations())
        if (a.owner == owner) ++count;
    return count;
}

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

int FreeModuleMemory(int owner) {
    auto& table = allocations();
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.owner == owner) {
            gModuleBytes -= it->second.bytes;
            std::free(it->first);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

int reallocate_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner) {
    if (!pointer || elementSize == 0) return 0;
    if (count != 0 && elementSize > static_cast<std::size_t>(-1) / count) return 0;
    const std::size_t bytes = count == 0 ? 1 : count * elementSize;
    auto& table = allocations();
    std::size_t oldBytes = 0;
    if (*pointer) {
        auto it = table.find(*pointer);
        if (it == table.end()) return 0;  // not ours: refuse rather than corrupt the heap
        oldBytes = it->second.bytes;
    }
    const std::size_t limit = settings().memoryLimitBytes;
    if (limit != 0 && gModuleBytes - oldBytes + bytes > limit) return 0;
    if (!fitsFreeMemory(oldBytes, bytes)) return 0;
    void* fresh = std::realloc(*pointer, bytes);
    if (!fresh) return 0;
    if (*pointer) table.erase(*pointer);
    table[fresh] = Allocation{bytes, owner};
    gModuleBytes = gModuleBytes - oldBytes + bytes;
    *pointer = fresh;
    // A request that succeeds after a refused one (a caller falling back to less) makes the
    // refusal's note stale: the next error 43 is about a request of its own.
    gShortfall = MemoryShortfall{};
    return 1;
}

void free_mem_ex(void** pointer) {
    if (!pointer || !*pointer) return;
    auto& table = allocations();
    auto it = table.find(*pointer);
    if (it != table.end()) {
        gModuleBytes -= it->second.bytes;
        table.erase(it);
        std::free(*pointer);
    }
    *pointer = nullptr;
}

}  // extern "C"
