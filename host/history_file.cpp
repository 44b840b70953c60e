#include "host/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace orv::host {
namespace {

// A descriptor closed when it goes (which also releases its flock).
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool readAt(int fd, char* into, std::size_t bytes, off_t at) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, into, bytes, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        bytes -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folders of `path` that are missing, each with mode 0700.
void makeFolders(const std::string& path) {
    const std::string folder = folderOf(path);
    struct stat info {};
    if (folder == "." || folder == "/" || ::stat(folder.c_str(), &info) == 0) return;
    makeFolders(folder);
    ::mkdir(folder.c_str(), 0700);
}

struct Tail {
    std::vector<std::string> lines;  // the newest `keep` non-empty lines, oldest first
    std::size_t seen = 0;            // the lines in what was read
    bool whole = false;              // the read reached the start of the file
};

// Reads backwards from the end in blocks until `keep` whole lines are in, the start of the file
// is reached or kTailBytes are read; a line cut by where the read began is left out.
bool readTail(int fd, std::size_t keep, Tail& tail) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    constexpr std::size_t kBlock = 64 << 10;
    const auto size = static_cast<std::size_t>(info.st_size);
    std::string text;
    std::size_t begin = size;
    std::size_t breaks = 0;
    while (begin > 0 && size - begin < HistoryFile::kTailBytes && breaks <= keep) {
        const std::size_t bytes = std::min(
            {kBlock, begin, HistoryFile::kTailBytes - (size - begin)});
        std::string block(bytes, '\0');
        if (!readAt(fd, block.data(), bytes, static_cast<off_t>(begin - bytes))) return false;
        breaks += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        text.insert(0, block);
        begin -= bytes;
    }
    tail.whole = begin == 0;
    std::string_view rest(text);
    if (!tail.whole) {
        const std::size_t first = rest.find('\n');
        rest.remove_prefix(first == std::string_view::npos ? rest.size() : first + 1);
    }
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    tail.seen = lines.size();
    const std::size_t from = lines.size() > keep ? lines.size() - keep : 0;
    for (std::size_t k = from; k < lines.size(); ++k) tail.lines.emplace_back(lines[k]);
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::vector<std::string> HistoryFile::load(std::size_t keep) {
    lines_ = 0;
    const Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        isFolder_ = true;
        return {};
    }
    Tail tail;
    if (!readTail(fd.get(), keep, tail)) return {};
    // A read that stopped before the start saw only part of the file: it holds more than kept.
    lines_ = tail.whole ? tail.seen : std::max(tail.seen, keep + 1);
    return std::move(tail.lines);
}

// Opens the file (through a link, creating it 0600), takes the exclusive lock and checks that the
// descriptor is still the file the path names: a trim in another session may have renamed a new
// file over it while this one waited for the lock. Every attempt that finds so follows a trim
// that another session completed, so the attempts end; the bound only guards against a file
// system that never shows the same file twice.
int HistoryFile::openForWriting() {
    makeFolders(path_);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Descriptor fd(
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
        if (fd.get() < 0) {
            if (errno == EISDIR) isFolder_ = true;
            return -1;
        }
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return -1;
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0) return -1;
        if (::stat(path_.c_str(), &named) == 0 && sameFile(held, named)) return fd.release();
    }
    return -1;
}

bool HistoryFile::append(const std::string& line) {
    if (isFolder_) return false;
    const int raw = openForWriting();
    if (raw < 0) return false;
    const Descriptor fd(raw);
    // A file whose last line was cut short (a session killed while it wrote) gets its line
    // break first, so the new line stays a line of its own.
    std::string text;
    struct stat info {};
    char last = '\n';
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        const Descriptor reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (reading.get() >= 0 && !readAt(reading.get(), &last, 1, info.st_size - 1)) last = '\n';
    }
    if (last != '\n') text.push_back('\n');
    text += line;
    text.push_back('\n');
    if (!writeAll(fd.get(), text)) return false;
    ++lines_;
    return true;
}

bool HistoryFile::trim(std::size_t keep) {
    if (isFolder_) return false;
    const int raw = openForWriting();
    if (raw < 0) return false;
    const Descriptor locked(raw);
    const Descriptor reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    Tail tail;
    if (reading.get() < 0 || !readTail(reading.get(), keep, tail)) return false;
    if (tail.whole && tail.seen <= keep) {
        lines_ = tail.seen;
        return true;
    }
    // The new file goes beside the file the path leads to (a link stays a link), with that
    // file's mode, and is renamed over it: an interrupted trim leaves the old file whole.
    char resolved[PATH_MAX];
    if (!::realpath(path_.c_str(), resolved)) return false;
    const std::string target = resolved;
    std::string temporary = target + ".XXXXXX";
    const Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    struct stat info {};
    if (::fstat(locked.get(), &info) == 0) ::fchmod(out.get(), info.st_mode & 07777);
    std::string text;
    for (const std::string& line : tail.lines) text += line + '\n';
    if (!writeAll(out.get(), text) || ::fsync(out.get()) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    lines_ = tail.lines.size();
    return true;
}

}  // namespace orv::host
