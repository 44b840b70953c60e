// Replacing a file through a temporary file beside it (see the header).
#include "kernel/core/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "kernel/core/process_limits.h"

namespace orv::kernel {
namespace {

constexpr std::string_view kTemporaryTag = ".orv";
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// The temporary file being written, for the signal handlers that end the program: they may
// only read a plain character array, so the path is copied here and marked valid last.
char gSignalTemporary[PATH_MAX];
volatile sig_atomic_t gSignalTemporaryValid = 0;

void publishTemporary(const std::string& path) {
    gSignalTemporaryValid = 0;
    if (path.empty() || path.size() >= sizeof gSignalTemporary) return;
    std::memcpy(gSignalTemporary, path.c_str(), path.size() + 1);
    gSignalTemporaryValid = 1;
}

// Gives the new file the owner and group of the file it replaces (when this process may), then
// the permissions: changing the owner may clear set-id bits.
void takeOwnership(int fd, const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) [[maybe_unused]]
            const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    ::fchmod(fd, creationMode(target));
}

// Nothing, a regular file or a symbolic link is at the path (a folder makes rename itself
// fail). The rename replaces a link itself and never writes through it; SAVE has followed the
// links of its target before.
bool replaceable(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode) ||
           S_ISDIR(info.st_mode);
}

// When the process `pid` started, in seconds since the epoch (boot time plus its start in clock
// ticks, from /proc); nullopt when there is no such process.
std::optional<std::time_t> processStart(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // Field 22 is the start time; the command name (field 2) may hold blanks, so count from
    // the closing parenthesis that ends it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int k = 3; k <= 22 && fields >> field; ++k)
        if (k == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream system("/proc/stat");
    long long boot = -1;
    for (std::string word; system >> word;)
        if (word == "btime" && system >> boot) break;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || ticksPerSecond <= 0) return std::nullopt;
    return static_cast<std::time_t>(boot + static_cast<long long>(ticks) / ticksPerSecond);
}

// A temporary file is stale when the process named in it is gone, or when that number now
// belongs to a process that started after the file was last written.
bool temporaryIsStale(long pid, std::time_t written) {
    if (pid <= 0) return false;
    if (pid == ::getpid()) return false;  // this process discards its own
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    const std::optional<std::time_t> started = processStart(pid);
    return started && *started > written + 1;
}

}  // namespace

std::string withReason(const std::string& what, int code) {
    return what + " (" + systemErrorText(code) + ")";
}

std::filesystem::path folderOf(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1);
    const auto cb = std::filesystem::weakly_canonical(b, ec2);
    if (!ec1 && !ec2 && ca == cb) return true;
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

mode_t creationMode(const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string temporaryPrefix(const std::filesystem::path& target) {
    // Keep the name within the file system's limit whatever the target's length.
    return std::string(".").append(target.filename().string().substr(0, 200)).append(kTemporaryTag);
}

void removeTemporaryOnSignal() {
    if (gSignalTemporaryValid) {
        gSignalTemporaryValid = 0;
        ::unlink(gSignalTemporary);
    }
}

void removeStaleTemporaries(const std::string& target) {
    const std::filesystem::path targetPath(target);
    const std::string prefix = temporaryPrefix(targetPath);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folderOf(targetPath), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        long pid = 0;
        const auto parsed = std::from_chars(first, last, pid);
        // The pid, a dot and the six characters mkostemp chose.
        if (parsed.ec != std::errc() || last - parsed.ptr != 7 || *parsed.ptr != '.') continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (temporaryIsStale(pid, info.st_mtime)) ::unlink(it->path().c_str());
    }
}

bool ReplacingFile::open(const std::string& target, std::string& error) {
    discard();
    removeStaleTemporaries(target);
    const std::filesystem::path targetPath(target);
    const std::filesystem::path folder = folderOf(targetPath);
    std::string pattern =
        (folder / (temporaryPrefix(targetPath) + std::to_string(::getpid()) + ".XXXXXX")).string();
    // A signal that ends the program between creating the file and publishing its name
    // would leave it behind: those signals wait until the name is published.
    sigset_t ending{}, previous{};
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    const int reason = errno;
    if (fd >= 0) publishTemporary(pattern);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        error = withReason(folder.string(), reason);
        return false;
    }
    takeOwnership(fd, target);
    fd_ = fd;
    temporary_ = pattern;
    target_ = target;
    buffer_.clear();
    return true;
}

bool ReplacingFile::append(std::string_view bytes, std::string& error) {
    buffer_.append(bytes);
    return buffer_.size() < kFlushBytes || flush(error);
}

bool ReplacingFile::commit(std::string& error) {
    if (!isOpen()) return false;
    bool ok = flush(error);
    if (ok && ::fsync(fd_) != 0) ok = fail(error, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && ok) ok = fail(error, errno);
    // The target may have become a device or a pipe since it was checked: rename would
    // put a regular file in its place.
    if (ok && !replaceable(target_)) ok = fail(error, EINVAL);
    if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) ok = fail(error, errno);
    gSignalTemporaryValid = 0;
    if (!ok) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    syncFolder();
    temporary_.clear();
    return true;
}

void ReplacingFile::discard() {
    gSignalTemporaryValid = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    buffer_.clear();
}

bool ReplacingFile::fail(std::string& error, int code) {
    error = withReason(target_, code);
    return false;
}

bool ReplacingFile::flush(std::string& error) {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(error, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    buffer_.clear();
    return true;
}

// Makes the rename durable; a failure here cannot undo it and is not reported.
void ReplacingFile::syncFolder() {
    const std::string folder = folderOf(std::filesystem::path(target_)).string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool writeFileReplacing(const std::string& path, std::string_view content, std::string& error) {
    ReplacingFile file;
    return file.open(path, error) && file.append(content, error) && file.commit(error);
}

}  // namespace orv::kernel
