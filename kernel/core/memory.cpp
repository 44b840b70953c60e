// Module memory: blocks are recorded with their owner, so a whole owner can be released at once
// and a memory limit (for tests and users) applies to the module's allocations.
#include "kernel/core/memory.h"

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

}  // namespace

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
    void* fresh = std::realloc(*pointer, bytes);
    if (!fresh) return 0;
    if (*pointer) table.erase(*pointer);
    table[fresh] = Allocation{bytes, owner};
    gModuleBytes = gModuleBytes - oldBytes + bytes;
    *pointer = fresh;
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
