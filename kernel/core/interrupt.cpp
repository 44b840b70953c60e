// The interrupt request: set from a signal handler, reported once by INTCHK, the poll the module
// makes in its long loops; the test hooks schedule an interrupt or a halt at a given poll.
#include "kernel/core/interrupt.h"

#include <csignal>

#include "kernel/core/error_state.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

volatile std::sig_atomic_t gInterruptRequested = 0;
long gPollsUntilInterrupt = 0;
long gPollsUntilHalt = 0;

}  // namespace

void requestInterrupt() { gInterruptRequested = 1; }
void scheduleInterrupt(long polls) { gPollsUntilInterrupt = polls; }
void scheduleHalt(long polls) { gPollsUntilHalt = polls; }

}  // namespace orv::kernel

extern "C" {

int INTCHK(void) {
    if (orv::kernel::gPollsUntilHalt > 0 && --orv::kernel::gPollsUntilHalt == 0)
        orv::kernel::haltCommand();
    if (orv::kernel::gPollsUntilInterrupt > 0 && --orv::kernel::gPollsUntilInterrupt == 0)
        orv::kernel::gInterruptRequested = 1;
    if (orv::kernel::gInterruptRequested) {
        orv::kernel::gInterruptRequested = 0;
        return 1;
    }
    return 0;
}

}  // extern "C"
