// Folder checks by creating and removing a probe file.
#include "kernel/core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace orv::kernel {

// Takes a file's folder from the path text alone, while the two checks ask the file system afresh
// on each call.
std::string folderOfFile(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool isFolder(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a folder passes; a missing path gives false.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isWritableFolder(const std::string& folder) {
    std::string probe = (std::filesystem::path(folder) / ".orv-probe.XXXXXX").string();
    // mkostemp overwrites the X's in place, so probe then holds the name to unlink.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace orv::kernel
