// Pending error, halt frame, settings, tracked module memory and the interrupt request.
#include "kernel/kernel_core.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// 0 means that no error is pending, so 0 cannot serve as an error code.
int gPendingError = 0;
// A stack, so that frames can nest: a halt jumps to the one registered last. The buffers belong to
// the callers and must stay alive until removed.
std::vector<std::jmp_buf*> gHaltFrames;

struct Allocation {
    std::size_t bytes;
    int owner;
};
// Built on first use, so it does not depend on the initialisation order of other static objects.
std::unordered_map<void*, Allocation>& allocations() {
    static std::unordered_map<void*, Allocation> table;
    return table;
}
// The sum of bytes over the table; each change to the table must update it, as the memory limit is
// checked against it.
std::size_t gModuleBytes = 0;

// The type the language lets a signal handler write to; volatile makes INTCHK read it afresh.
volatile std::sig_atomic_t gInterruptRequested = 0;
long gPollsUntilInterrupt = 0;
long gPollsUntilHalt = 0;

}  // namespace

void setPendingError(int code) { gPendingError = code; }
int pendingError() { return gPendingError; }
void clearPendingError() { gPendingError = 0; }

// The frame is not popped by the jump: it stays registered until remove_halt_ex. Its setjmp
// returns 1.
bool haltCommand() {
    if (gHaltFrames.empty()) return false;
    std::longjmp(*gHaltFrames.back(), 1);
}

Settings& settings() {
    static Settings s;
    return s;
}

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

void requestInterrupt() { gInterruptRequested = 1; }
void scheduleInterrupt(long polls) { gPollsUntilInterrupt = polls; }
void scheduleHalt(long polls) { gPollsUntilHalt = polls; }

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

void GetGlobalVars(KernelSharedRecord* record, KernelStateArea* fifth, int* nameWidth,
                   int* maxVariables, int* nameBufferBytes) {
    if (record) {
        record->commonCatalog = kCommonCatalog;
        // The areas carry the kernel's version stamp; the module never reads them.
        for (KernelStateArea* area : record->areas)
            if (area) std::memset(area->bytes, 0, sizeof area->bytes);
    }
    if (fifth) std::memset(fifth->bytes, 0, sizeof fifth->bytes);
    if (nameWidth) *nameWidth = kNameWidth;
    if (maxVariables) *maxVariables = kMaxVariables;
    if (nameBufferBytes) *nameBufferBytes = kNameWidth * kMaxVariables;
}

// Pointers the owner still holds to these blocks dangle afterwards. erase gives the next entry,
// since the erased iterator can no longer be advanced.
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

// Returns 1 on success. On 0 the old block, its entry and the caller's pointer are unchanged. A
// null *pointer asks for a new block; added bytes are not zeroed, and the block passes to the
// given owner.
int reallocate_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner) {
    if (!pointer || elementSize == 0) return 0;
    // Keeps the product from wrapping: with a 64-bit size_t, 2^61 elements of 8 bytes would give
    // 0, but the quotient is 7 and the request is refused.
    if (count != 0 && elementSize > static_cast<std::size_t>(-1) / count) return 0;
    // One byte for an empty request, because realloc with size 0 may free the block or return
    // null.
    const std::size_t bytes = count == 0 ? 1 : count * elementSize;
    auto& table = allocations();
    std::size_t oldBytes = 0;
    if (*pointer) {
        auto it = table.find(*pointer);
        if (it == table.end()) return 0;  // not ours: refuse rather than corrupt the heap
        oldBytes = it->second.bytes;
    }
    const std::size_t limit = settings().memoryLimitBytes;
    // The old size is taken off first: with a limit of 1000 and 900 held, growing a block from 300
    // to 400 just fits.
    if (limit != 0 && gModuleBytes - oldBytes + bytes > limit) return 0;
    void* fresh = std::realloc(*pointer, bytes);
    if (!fresh) return 0;
    // Erased before the new entry is stored, because realloc may return the same address and the
    // new entry would be lost.
    if (*pointer) table.erase(*pointer);
    table[fresh] = Allocation{bytes, owner};
    gModuleBytes = gModuleBytes - oldBytes + bytes;
    *pointer = fresh;
    return 1;
}

// A pointer not in the table is set to null without being freed.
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

void set_halt_ex(std::jmp_buf* frame) { gHaltFrames.push_back(frame); }

int remove_halt_ex(void) {
    if (!gHaltFrames.empty()) gHaltFrames.pop_back();
    return 0;
}

void SETERR_EX(const int* code) {
    if (!code || *code == 0)
        clearPendingError();
    else
        setPendingError(*code);
}

int INQERR_EX(void) { return pendingError(); }

double DMIS_EX(const int* /*which*/) { return kMissingCode; }

// Exact comparison suffices because the code is stored as is, not computed.
int MISD_EX(const double* value) { return value && *value == kMissingCode ? 1 : 0; }

int INQPRT_EX(void) { return settings().printLevel; }
int INQFLW_EX(void) { return settings().fieldWidth; }
int INQFLD_EX(void) { return settings().decimals; }
int INQGPH_EX(void) { return settings().graphics ? 1 : 0; }

int INQMXI(void) { return 2147483647; }

// A halt due on the same call comes before an interrupt; without a frame it returns and polling
// goes on. After scheduleInterrupt(3), two calls give 0 and the third gives 1.
int INTCHK(void) {
    if (gPollsUntilHalt > 0 && --gPollsUntilHalt == 0) haltCommand();
    if (gPollsUntilInterrupt > 0 && --gPollsUntilInterrupt == 0) gInterruptRequested = 1;
    if (gInterruptRequested) {
        // Requests made between two polls merge into one report.
        gInterruptRequested = 0;
        return 1;
    }
    return 0;
}

}  // extern "C"
