// The matrix file written for a pending SAVE: CSV, written to a temporary name and renamed into
// place when it is closed.
#ifndef ORV_KERNEL_MATRIX_FILE_H
#define ORV_KERNEL_MATRIX_FILE_H

#include <string>

#include "platform/kernel_services.h"

namespace orv::kernel {

// Makes a SAVE pending for the next module command (dataMode: save mode 99, one case per
// record; form: kSaveFormLower, kSaveFormFull or kSaveFormLong for the matrix). Refuses a
// target that exists and is not a regular file one may write, the open data file and the GRAPH
// file (a symbolic link is written through); prints an error and returns false.
bool requestSave(const std::string& path, bool dataMode, int form = kSaveFormLower);
// Drops a pending SAVE.
void cancelSave();
bool savePending();
// False (error printed) when a GRAPH file would be the target of the pending SAVE.
bool graphTargetAllowed(const std::string& path);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_MATRIX_FILE_H
