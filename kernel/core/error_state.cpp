// The pending error and the stack of halt frames, with their entry points.
#include "kernel/core/error_state.h"

#include <csetjmp>
#include <vector>

#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

int gPendingError = 0;
std::vector<std::jmp_buf*> gHaltFrames;

}  // namespace

void setPendingError(int code) { gPendingError = code; }
int pendingError() { return gPendingError; }
void clearPendingError() { gPendingError = 0; }

bool haltCommand() {
    if (gHaltFrames.empty()) return false;
    std::longjmp(*gHaltFrames.back(), 1);
}

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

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

}  // extern "C"
