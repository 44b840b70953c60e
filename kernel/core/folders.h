// Checks of the folder a command will write to, made when the command is given (SAVE, GRAPH)
// rather than when its first file is due.
#ifndef ORV_KERNEL_CORE_FOLDERS_H
#define ORV_KERNEL_CORE_FOLDERS_H

#include <string>

namespace orv::kernel {

// The folder of a file path ("." when it names none).
std::string folderOfFile(const std::string& file);
bool isFolder(const std::string& path);
// True when a file can be created in the folder: the one reliable test (permissions,
// read-only mounts and privileged users alike) is to create one, and it is removed at once.
bool isWritableFolder(const std::string& folder);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_FOLDERS_H
