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
// While held, a SAVE file the module closes complete stays under its temporary name instead of
// taking the target's place, until releaseHeldSave(true) renames it into place (an error
// printed and false when that fails) or releaseHeldSave(false) removes it. A caller that may
// still fail after the command has run (an embedding whose call ends in an exception) holds
// the commit, so that a call that fails writes nothing. Returns whether a file was held.
void holdSaveCommit(bool hold);
bool heldSaveWaiting();
bool releaseHeldSave(bool commit);
// False (error printed) when a GRAPH file would be the target of the pending SAVE.
bool graphTargetAllowed(const std::string& path);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_MATRIX_FILE_H
