// Module memory: blocks are recorded with their owner, so a whole owner can be released at once
// and a memory limit (for tests and users) applies to the module's allocations.
#include "kernel/core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "kernel/core/settings.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

struct Allocation {
    std::size_t bytes;
    int owner;
    bool mapped = false;  // an anonymous mapping of its own (a large zeroed block), not the heap's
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

// A zeroed block this large is a mapping of its own: the system's pages come zeroed (nothing
// writes the zeros again), in huge pages where it gives them, so filling it faults a few times
// rather than once every 4 KB, and releasing it is one unmapping.
constexpr std::size_t kMappedBlockBytes = std::size_t{4} << 20;

void releaseBlock(void* block, const Allocation& a) {
    if (a.mapped)
        ::munmap(block, a.bytes);
    else
        std::free(block);
}

// A fresh zero-filled block of `bytes`; null when the system refuses.
void* zeroedBlock(std::size_t bytes, bool& mapped) {
    mapped = bytes >= kMappedBlockBytes;
    if (!mapped) return std::calloc(1, bytes);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                         0);
    if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return block;
}

// The bytes of a request for count elements of elementSize (at least 1); 0 when it overflows.
std::size_t requestBytes(std::size_t count, std::size_t elementSize) {
    if (count != 0 && elementSize > static_cast<std::size_t>(-1) / count) return 0;
    return count == 0 ? 1 : count * elementSize;
}

// Whether a block of `bytes` may take the place of one of oldBytes: the module's limit and the
// free memory; records a refusal of the free memory.
bool mayHold(std::size_t oldBytes, std::size_t bytes) {
    const std::size_t limit = settings().memoryLimitBytes;
    if (limit != 0 && gModuleBytes - oldBytes + bytes > limit) return false;
    return fitsFreeMemory(oldBytes, bytes);
}

// What `block` (null: none, `a` left as it is) holds; false when it is not one of ours.
bool heldBlock(void* block, Allocation& a) {
    if (!block) return true;
    const auto it = allocations().find(block);
    if (it == allocations().end()) return false;
    a = it->second;
    return true;
}

// Whether a request for count elements of elementSize in place of *pointer (null: none) may
// be met: its bytes, and what the old block holds. Refused: a bad request, a block that is not
// one of ours (refused rather than corrupt the heap), the module's limit or the free memory.
bool admitRequest(void** pointer, std::size_t count, std::size_t elementSize, std::size_t& bytes,
                  Allocation& old) {
    if (!pointer || elementSize == 0) return false;
    bytes = requestBytes(count, elementSize);
    return bytes != 0 && heldBlock(*pointer, old) && mayHold(old.bytes, bytes);
}

// Records `fresh` in place of `old` (null: none) for the owner.
void recordBlock(void* old, void* fresh, const Allocation& a, std::size_t oldBytes) {
    auto& table = allocations();
    if (old) table.erase(old);
    table[fresh] = a;
    gModuleBytes = gModuleBytes - oldBytes + a.bytes;
    // A request that succeeds after a refused one (a caller falling back to less) makes the
    // refusal's note stale: the next error 43 is about a request of its own.
    gShortfall = MemoryShortfall{};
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
            releaseBlock(it->first, it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

int reallocate_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner) {
    std::size_t bytes = 0;
    Allocation old{0, owner};
    if (!admitRequest(pointer, count, elementSize, bytes, old)) return 0;
    void* fresh = nullptr;
    if (old.mapped) {
        // A mapping does not grow in place through the heap: its contents move.
        fresh = std::malloc(bytes);
        if (!fresh) return 0;
        std::memcpy(fresh, *pointer, std::min(bytes, old.bytes));
        ::munmap(*pointer, old.bytes);
    } else {
        fresh = std::realloc(*pointer, bytes);
        if (!fresh) return 0;
    }
    recordBlock(*pointer, fresh, Allocation{bytes, owner}, old.bytes);
    *pointer = fresh;
    return 1;
}

int obtain_zeroed_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner) {
    std::size_t bytes = 0;
    Allocation old{0, owner};
    if (!admitRequest(pointer, count, elementSize, bytes, old)) return 0;
    bool mapped = false;
    void* fresh = zeroedBlock(bytes, mapped);
    if (!fresh) return 0;
    if (*pointer) releaseBlock(*pointer, old);
    recordBlock(*pointer, fresh, Allocation{bytes, owner, mapped}, old.bytes);
    *pointer = fresh;
    return 1;
}

void free_mem_ex(void** pointer) {
    if (!pointer || !*pointer) return;
    auto& table = allocations();
    auto it = table.find(*pointer);
    if (it != table.end()) {
        gModuleBytes -= it->second.bytes;
        releaseBlock(*pointer, it->second);
        table.erase(it);
    }
    *pointer = nullptr;
}

}  // extern "C"
