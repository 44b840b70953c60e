// The matrix file written for a pending SAVE: CSV, written to a temporary name and renamed into
// place when it is closed.
#ifndef ORV_KERNEL_MATRIX_FILE_H
#define ORV_KERNEL_MATRIX_FILE_H

#include <string>

#include "platform/kernel_services.h"

namespace orv::kernel {

// Makes a SAVE pending for the next module command (dataMode: save mode 99, one case per
// record; form: kSaveFormLower, kSaveFormFull or kSaveFormLong for the matrix). Checks the
// folder and refuses the open data file; prints an error and returns false.
bool requestSave(const std::string& path, bool dataMode, int form = kSaveFormLower);
// Drops a pending SAVE.
void cancelSave();
bool savePending();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_MATRIX_FILE_H
