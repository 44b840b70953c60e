// Writing a file by replacing it: the new content goes to a temporary file beside the target
// (.<name>.orv<pid>.XXXXXX), which is synced and renamed into place only when complete, so that
// a failure at any point leaves an earlier file at the target as it was. The SAVE matrix file
// and the pictures are written this way; the helpers on paths they share are here too.
#ifndef ORV_KERNEL_CORE_REPLACING_FILE_H
#define ORV_KERNEL_CORE_REPLACING_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::kernel {

// "what (the system's text for the error code)".
std::string withReason(const std::string& what, int code);
// The folder of a path ("." for a bare name).
std::filesystem::path folderOf(const std::filesystem::path& target);
// True when the two paths name one file: the same canonical path, or the same inode.
bool sameFile(const std::string& a, const std::string& b);
// The permissions of a new file at target: those of the regular file it replaces, else what
// the umask allows of 0666.
mode_t creationMode(const std::string& target);
// The start of the names of the temporary files for target: ".<name>.orv" (the name cut to 200
// bytes, to stay within the file system's limit); the process id and mkostemp's six characters
// follow, so that one a killed process left behind can be told from one being written.
std::string temporaryPrefix(const std::filesystem::path& target);
// Removes the temporary files for `target` that ended processes left behind (SIGKILL, a crash):
// those whose process is gone, or whose process number now belongs to a process that started
// after the file was last written. SAVE calls it when given; every ReplacingFile opened onto a
// target (the matrix file, GRAPH's pictures) calls it first.
void removeStaleTemporaries(const std::string& target);
// Async-signal-safe: removes the temporary file being written, for a signal that ends the
// program.
void removeTemporaryOnSignal();

// A temporary file beside the target that becomes the target on commit. Writes are buffered
// (flushed every kFlushBytes); an object destroyed or discarded before commit removes its
// temporary file.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() { discard(); }

    bool isOpen() const { return fd_ >= 0; }
    const std::string& target() const { return target_; }

    // On failure `error` holds the folder and the reason.
    bool open(const std::string& target, std::string& error);
    // On failure `error` holds the target and the reason.
    bool append(std::string_view bytes, std::string& error);
    // Flush, fsync, close and rename into place; on any failure the temporary file is removed.
    bool commit(std::string& error);
    void discard();

private:
    bool fail(std::string& error, int code);
    bool flush(std::string& error);
    void syncFolder();

    int fd_ = -1;
    std::string temporary_;
    std::string target_;
    std::string buffer_;
};

// The whole content through a ReplacingFile; false with `error` set when it could not be
// written.
bool writeFileReplacing(const std::string& path, std::string_view content, std::string& error);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_REPLACING_FILE_H
