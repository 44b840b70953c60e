// The pending error of the current command and the halt frame that abandons it.
#ifndef ORV_KERNEL_CORE_ERROR_STATE_H
#define ORV_KERNEL_CORE_ERROR_STATE_H

namespace orv::kernel {

void setPendingError(int code);
int pendingError();
void clearPendingError();

// Abandons the current command by jumping to the registered halt frame. Callers make sure no
// object with a destructor is alive between the frame and this call. Without a frame (outside a
// module command) it returns false and does nothing.
bool haltCommand();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_ERROR_STATE_H
