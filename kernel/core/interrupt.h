// The interrupt request that INTCHK reports, and the test hooks that schedule one.
#ifndef ORV_KERNEL_CORE_INTERRUPT_H
#define ORV_KERNEL_CORE_INTERRUPT_H

namespace orv::kernel {

// Async-signal-safe: marks an interrupt request that INTCHK reports once.
void requestInterrupt();
// Test hook: INTCHK reports an interrupt on its `polls`-th call from now (0 disables).
void scheduleInterrupt(long polls);
// Test hook: the `polls`-th INTCHK call from now abandons the command through the halt frame,
// as a kernel failure that cannot be reported normally would (0 disables).
void scheduleHalt(long polls);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_INTERRUPT_H
