// Reading a data file's bytes: plain files in one go, gzip files through zlib's inflate.
#include "kernel/data/file_content.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/data/case_store.h"
#include "kernel/data/data_messages.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Compressed bytes are read and handed to inflate this many at a time.
constexpr std::size_t kCompressedChunk = std::size_t{1} << 18;
// Regular files from this size on are mapped rather than read: below it a read is as fast
// and spares the mapping's page faults.
constexpr std::size_t kMappedFileBytes = std::size_t{1} << 24;
// Inflate writes into at least this much free room at a time.
constexpr std::size_t kInflateRoom = std::size_t{1} << 20;
// One inflate call writes at most this much, so that Ctrl-C is looked at often.
constexpr std::size_t kInflateCallBytes = std::size_t{4} << 20;
// zlib counts its buffers in 32-bit integers; a larger buffer in memory goes in slices.
constexpr std::size_t kInflateSlice = std::size_t{1} << 30;
// Window bits for inflateInit2: the largest window (15), plus 16 to read a gzip header.
constexpr int kGzipWindowBits = 15 + 16;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isGzipStart(std::string_view bytes) { return startsWith(bytes, "\x1F\x8B"); }

// The magic bytes of an xz stream.
constexpr char kXzMagic[] = {'\xFD', '7', 'z', 'X', 'Z', '\0'};

// A bzip2 stream: "BZh", the block size ('1' to '9'), then the magic of its first block (the
// digits of pi, 31 41 59 26 53 59) or, for an empty stream, of its end (17 72 45 38 50 90), so
// that a text starting "BZh1" is still text.
bool isBzip2Start(std::string_view bytes) {
    if (bytes.size() < 10 || !startsWith(bytes, "BZh") || bytes[3] < '1' || bytes[3] > '9')
        return false;
    const std::string_view block = bytes.substr(4, 6);
    return block == "\x31\x41\x59\x26\x53\x59" || block == "\x17\x72\x45\x38\x50\x90";
}

// How many code units of the start a byte-order-mark-less UTF-16 text is recognised by.
constexpr std::size_t kUtf16ProbeUnits = 128;

// UTF-16 text without a byte-order mark (what some Windows programs write): its first code
// units (two at least, up to kUtf16ProbeUnits) are all ASCII or Latin-1 characters, each a
// non-zero byte beside a zero byte, the zero byte second in little-endian order (`high` = 1)
// and first in big-endian (`high` = 0). UTF-8 text never has a zero byte, so no text is taken
// for it.
bool looksLikeUtf16WithoutMark(std::string_view start, std::size_t high) {
    const std::size_t units = std::min(start.size() / 2, kUtf16ProbeUnits);
    if (units < 2) return false;
    for (std::size_t k = 0; k < units; ++k)
        if (start[2 * k + high] != '\0' || start[2 * k + 1 - high] == '\0') return false;
    return true;
}

std::string describeErrno(const std::string& path, int code) {
    return path + " (" + std::strerror(code) + ")";
}

// Decompresses the members (streams) of a compressed file or buffer, fed chunk by chunk, into a
// FileContent. Members follow each other directly (what `cat a.gz b.gz` makes), and zero bytes
// may follow the last one (the padding of a block device or a fixed-size transfer, which the
// formats' own tools ignore too); anything else after a member's end is damage. The codecs
// (zlib, libbz2, liblzma) differ only in one step of decoding and in how a member starts.
class Decoder {
public:
    enum class Status { Ok, StoppedAtNul, Damaged, OutOfMemory, Interrupted };
    virtual ~Decoder() = default;

    Status feed(std::string_view input, FileContent& out) {
        if (!ready_) return Status::OutOfMemory;
        while (!input.empty()) {
            const std::size_t slice = std::min(input.size(), kInflateSlice);
            const Status status = feedSlice(input.substr(0, slice), out);
            if (status != Status::Ok) return status;
            input.remove_prefix(slice);
        }
        return Status::Ok;
    }
    // Whether the input ended where a member ended (a cut-short file does not).
    bool complete() const { return memberEnded_; }
    // The error that refuses a damaged file of this format.
    virtual int damagedError() const = 0;

protected:
    enum class Step { Going, MemberEnded, Damaged, OutOfMemory };
    // Decodes from `in` (advancing it) into `out` (up to `room` bytes, `made` of them written).
    virtual Step step(std::string_view& in, char* out, std::size_t room, std::size_t& made) = 0;
    // Whether `rest` can be the start of a further member (it may hold only part of the magic).
    virtual bool startsMember(std::string_view rest) const = 0;
    // Makes the codec ready for another member.
    virtual bool restart() = 0;
    bool ready_ = false;

private:
    Status feedSlice(std::string_view input, FileContent& out) {
        while (!input.empty()) {
            if (memberEnded_) {
                if (padding_ || input.front() == '\0') {
                    padding_ = true;
                    return input.find_first_not_of('\0') == std::string_view::npos
                               ? Status::Ok
                               : Status::Damaged;
                }
                if (!startsMember(input) || !restart()) return Status::Damaged;
                memberEnded_ = false;
            }
            // Ctrl-C is looked at once for every decoding step: at most kInflateCallBytes of
            // text (a few milliseconds), however much a small input inflates to.
            if (INTCHK() == 1) return Status::Interrupted;
            if (!out.makeRoom(kInflateRoom)) return Status::OutOfMemory;
            char* produced = out.end();
            const std::size_t before = input.size();
            std::size_t made = 0;
            const Step result = step(input, produced, std::min(out.room(), kInflateCallBytes),
                                     made);
            out.grow(made);
            if (std::memchr(produced, '\0', made) != nullptr) return Status::StoppedAtNul;
            switch (result) {
                case Step::MemberEnded: memberEnded_ = true; break;
                case Step::Damaged: return Status::Damaged;
                case Step::OutOfMemory: return Status::OutOfMemory;
                case Step::Going:
                    // No progress although input and room are there.
                    if (made == 0 && input.size() == before) return Status::Damaged;
                    break;
            }
        }
        return Status::Ok;
    }

    bool memberEnded_ = false;
    bool padding_ = false;  // zero bytes after the last member
};

// gzip (1f 8b) through zlib's inflate.
class GzipDecoder final : public Decoder {
public:
    GzipDecoder() { ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
    ~GzipDecoder() override {
        if (ready_) inflateEnd(&stream_);
    }
    int damagedError() const override { return kErrDamagedGzip; }

private:
    Step step(std::string_view& in, char* out, std::size_t room, std::size_t& made) override {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream_.avail_in = static_cast<uInt>(in.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        made = room - stream_.avail_out;
        in.remove_prefix(in.size() - stream_.avail_in);
        if (result == Z_STREAM_END) return Step::MemberEnded;
        if (result == Z_MEM_ERROR) return Step::OutOfMemory;
        if (result != Z_OK && result != Z_BUF_ERROR) return Step::Damaged;
        return Step::Going;
    }
    bool startsMember(std::string_view rest) const override {
        return rest.front() == '\x1F' && (rest.size() == 1 || rest[1] == '\x8B');
    }
    bool restart() override { return inflateReset(&stream_) == Z_OK; }

    z_stream stream_{};
};

// bzip2 ("BZh" and the block size) through libbz2.
class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }
    int damagedError() const override { return kErrDamagedBzip2; }

private:
    Step step(std::string_view& in, char* out, std::size_t room, std::size_t& made) override {
        stream_.next_in = const_cast<char*>(in.data());
        stream_.avail_in = static_cast<unsigned>(in.size());
        stream_.next_out = out;
        stream_.avail_out = static_cast<unsigned>(room);
        const int result = BZ2_bzDecompress(&stream_);
        made = room - stream_.avail_out;
        in.remove_prefix(in.size() - stream_.avail_in);
        if (result == BZ_STREAM_END) return Step::MemberEnded;
        if (result == BZ_MEM_ERROR) return Step::OutOfMemory;
        if (result != BZ_OK) return Step::Damaged;
        return Step::Going;
    }
    bool startsMember(std::string_view rest) const override {
        return std::string_view("BZh").substr(0, rest.size()) == rest.substr(0, 3);
    }
    bool restart() override {
        BZ2_bzDecompressEnd(&stream_);
        stream_ = bz_stream{};
        ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
        return ready_;
    }

    bz_stream stream_{};
};

// xz (fd 37 7a 58 5a 00) through liblzma, with no limit on the decoder's memory.
class XzDecoder final : public Decoder {
public:
    XzDecoder() { ready_ = start(); }
    ~XzDecoder() override { lzma_end(&stream_); }
    int damagedError() const override { return kErrDamagedXz; }

private:
    bool start() { return lzma_stream_decoder(&stream_, UINT64_MAX, 0) == LZMA_OK; }
    Step step(std::string_view& in, char* out, std::size_t room, std::size_t& made) override {
        stream_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        stream_.avail_in = in.size();
        stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
        stream_.avail_out = room;
        const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
        made = room - stream_.avail_out;
        in.remove_prefix(in.size() - stream_.avail_in);
        if (result == LZMA_STREAM_END) return Step::MemberEnded;
        if (result == LZMA_MEM_ERROR) return Step::OutOfMemory;
        if (result != LZMA_OK && result != LZMA_BUF_ERROR) return Step::Damaged;
        return Step::Going;
    }
    bool startsMember(std::string_view rest) const override {
        return std::string_view(kXzMagic, sizeof kXzMagic).substr(0, rest.size()) ==
               rest.substr(0, sizeof kXzMagic);
    }
    bool restart() override {
        lzma_end(&stream_);
        stream_ = LZMA_STREAM_INIT;
        return start();
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::unique_ptr<Decoder> makeDecoder(FileKind kind) {
    switch (kind) {
        case FileKind::Gzip: return std::make_unique<GzipDecoder>();
        case FileKind::Bzip2: return std::make_unique<Bzip2Decoder>();
        case FileKind::Xz: return std::make_unique<XzDecoder>();
        default: return nullptr;
    }
}

// The error for a decoder's status; true when the content is complete (or ends at a NUL).
bool decodeOutcome(Decoder::Status status, bool atEnd, const Decoder& decoder,
                   std::string_view source, CsvError& error) {
    switch (status) {
        case Decoder::Status::StoppedAtNul: return true;
        case Decoder::Status::OutOfMemory:
            error = CsvError{kErrDataFileUnreadable, std::string(source) + " (not enough memory)",
                             std::nullopt};
            return false;
        case Decoder::Status::Damaged:
            error = CsvError{decoder.damagedError(), std::string(source), std::nullopt};
            return false;
        case Decoder::Status::Interrupted:
            error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
            return false;
        case Decoder::Status::Ok: break;
    }
    if (atEnd && !decoder.complete()) {
        error = CsvError{decoder.damagedError(), std::string(source), std::nullopt};
        return false;
    }
    return true;
}

// Test hook: the room free in the temporary folder, in bytes (-1: ask its file system).
std::int64_t gSpareRoomForTesting = -1;

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
// USE leaves this share of the room that was free when it began, and at most
// kRoomReserveAtMost, to the other programs that use the temporary folder.
constexpr std::uint64_t kRoomReserveShare = 10;
constexpr std::uint64_t kRoomReserveAtMost = std::uint64_t{1} << 30;

bool temporaryFolderRoom(std::uint64_t& free) {
    if (gSpareRoomForTesting >= 0) {
        free = static_cast<std::uint64_t>(gSpareRoomForTesting);
        return true;
    }
    struct statvfs info {};
    if (::statvfs(temporaryFolder().c_str(), &info) != 0) return false;
    free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
}

std::size_t gSpillTextBytes = kSpillTextBytes;
// A compressed file's bytes go to the decoder this many at a time when its text spills, so
// that what is held between two writes to the file stays near gSpillTextBytes.
constexpr std::size_t kSpillFeedBytes = std::size_t{1} << 14;
// The text is written out in pieces of this size.
constexpr std::size_t kSpillWriteBytes = std::size_t{1} << 18;

}  // namespace

TextSpill::TextSpill(const std::string& path, std::size_t inputBytes, std::string_view what)
    : room_(path, what), what_(what), inputBytes_(inputBytes) {}

TextSpill::~TextSpill() {
    if (fd_ >= 0) ::close(fd_);
}

bool TextSpill::flush(FileContent& content, std::size_t inputRead, bool atEnd, CsvError& error) {
    if (content.view().size() < gSpillTextBytes && !(atEnd && fd_ >= 0)) return true;
    const std::string_view text = content.view();
    const double done = inputBytes_ > 0
                            ? static_cast<double>(inputRead) / static_cast<double>(inputBytes_)
                            : 1.0;
    if (!room_.allows(text.size(), atEnd ? 1.0 : done, error)) return false;
    if (fd_ < 0 && (fd_ = openNamelessFile()) < 0) return failed(errno, error);
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::pwrite(fd_, text.data() + at,
                                   std::min(text.size() - at, kSpillWriteBytes),
                                   static_cast<off_t>(written_ + at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(n < 0 ? errno : ENOSPC, error);
        at += static_cast<std::size_t>(n);
    }
    written_ += text.size();
    content.clear();
    return true;
}

bool TextSpill::finish(FileContent& content, CsvError& error) {
    if (fd_ < 0) return true;
    if (written_ == 0 || content.mapFile(fd_, written_)) return true;
    return failed(errno != 0 ? errno : ENOMEM, error);
}

bool TextSpill::failed(int code, CsvError& error) {
    error = CsvError{
        kErrDataFileUnreadable,
        room_.source() + " (" + what_ + " in the temporary folder: " + std::strerror(code) + ")",
        std::nullopt};
    return false;
}

namespace {

// How long one wait for data from a pipe or a device lasts before the interrupt is looked at.
constexpr int kWaitSliceMilliseconds = 100;

// One read(2) that can be interrupted: a pipe or a device (opened non-blocking) is waited on in
// short slices with the user's Ctrl-C in view, so that a FIFO nobody writes to, or a slow
// writer, never holds USE for good. -1 with errno on a read error, EINTR after an interrupt.
ssize_t readSome(int fd, char* buffer, std::size_t bytes) {
    struct stat info {};
    const bool waits = ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode);
    for (;;) {
        if (waits) {
            pollfd ready{fd, POLLIN, 0};
            const int events = ::poll(&ready, 1, kWaitSliceMilliseconds);
            if (events <= 0) {
                if (INTCHK() == 1) {
                    errno = EINTR;
                    return -1;
                }
                if (events < 0 && errno != EINTR) return -1;
                continue;
            }
        }
        const ssize_t n = ::read(fd, buffer, bytes);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (INTCHK() == 1) {
            errno = EINTR;
            return -1;
        }
    }
}

// Reads up to `bytes` from fd into `buffer` (fewer only at the end of the file); -1 with
// errno on a read error.
ssize_t readFully(int fd, char* buffer, std::size_t bytes) {
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = readSome(fd, buffer + got, bytes - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // Stop early at a NUL, so an endless device is not read into memory.
        if (std::memchr(buffer + got - static_cast<std::size_t>(n), '\0',
                        static_cast<std::size_t>(n)))
            break;
    }
    return static_cast<ssize_t>(got);
}

// The rest of a compressed file after its first bytes `start`; with `spill`, its text goes to a
// temporary file as it comes (TextSpill).
bool decodeFile(FileKind kind, int fd, std::string_view start, const std::string& path,
                std::size_t fileBytes, bool spill, FileContent& content, CsvError& error) {
    const std::unique_ptr<Decoder> decoder = makeDecoder(kind);
    std::unique_ptr<TextSpill> spilled = spill ? std::make_unique<TextSpill>(path, fileBytes,
                                                                             "its inflated text")
                                               : nullptr;
    std::size_t read = 0;
    bool spillFailed = false;  // `error` says why
    // Feeds the input in small slices when the text may spill, so that it is written out often.
    const auto feed = [&](std::string_view input) {
        const std::size_t step = spilled ? kSpillFeedBytes : input.size();
        Decoder::Status status = Decoder::Status::Ok;
        while (!input.empty() && status == Decoder::Status::Ok && !spillFailed) {
            const std::string_view piece = input.substr(0, std::min(step, input.size()));
            status = decoder->feed(piece, content);
            input.remove_prefix(piece.size());
            read += piece.size();
            if (status == Decoder::Status::Ok && spilled)
                spillFailed = !spilled->flush(content, read, false, error);
        }
        return status;
    };
    Decoder::Status status = feed(start);
    std::vector<char> chunk(kCompressedChunk);
    while (status == Decoder::Status::Ok && !spillFailed) {
        const ssize_t got = readFully(fd, chunk.data(), chunk.size());
        if (got < 0) {
            error = CsvError{kErrDataFileUnreadable, describeErrno(path, errno), std::nullopt};
            return false;
        }
        if (got == 0) break;
        status = feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    if (spillFailed) return false;
    if (!decodeOutcome(status, true, *decoder, path, error)) return false;
    if (!spilled) return true;
    return spilled->flush(content, read, true, error) && spilled->finish(content, error);
}

// Reading stopped at a zero byte (to spare memory on a device that never ends), so the text
// may be cut short: with an encoding given (UTF-16 holds zero bytes) the file is refused rather
// than read in part.
bool wholeText(const FileContent& content, const std::string& path, CsvError& error) {
    if (std::memchr(content.view().data(), '\0', content.view().size()) == nullptr) return true;
    error = CsvError{kErrZeroBytesNotRegular, path, std::nullopt};
    return false;
}

// The rest of a plain file after its first bytes `start`: regular files into a buffer of
// their size, anything else (or a file still growing) in chunks until its end.
int readPlainFile(int fd, std::string_view start, std::size_t fileSize, bool stopAtNul,
                  FileContent& content) {
    const std::size_t initial = std::max(fileSize + 1, start.size() + kKindProbeBytes);
    if (!content.reserve(initial)) return ENOMEM;
    content.append(start);
    if (stopAtNul && std::memchr(start.data(), '\0', start.size()) != nullptr) return 0;
    for (;;) {
        if (content.room() == 0 && !content.reserve(content.capacity() * 2)) return ENOMEM;
        const ssize_t got = readSome(fd, content.end(), content.room());
        if (got < 0) return errno;
        if (got == 0) return 0;
        const char* chunk = content.end();
        content.grow(static_cast<std::size_t>(got));
        if (stopAtNul && std::memchr(chunk, '\0', static_cast<std::size_t>(got)) != nullptr)
            return 0;
    }
}

// ----- mapped files that shrink while they are read -----
//
// A read from a file mapping past the file's end raises SIGBUS: a file shortened while USE
// reads it (a program writing it anew, logrotate's copytruncate) would end the session. The
// guard's handler, for an address inside a mapping of a data file, maps zero pages over the
// rest of that mapping and notes the fault; the read is then done again and finds zeros, which
// the parser refuses at once as no text, and USE reports the changed file. This needs no jump
// out of the parser, whichever thread of the pool made the read. Any other SIGBUS goes on to
// the handler that was there before (or ends the program, as it would have).

constexpr int kGuardedRanges = 8;  // mappings guarded at once (one per USE in progress)

struct GuardedRange {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};
GuardedRange gGuarded[kGuardedRanges];
struct sigaction gPreviousBusAction {};
std::uintptr_t gPageBytes =
    4096;  // set before the handler is installed (sysconf is not for handlers)
void (*gMappedFileHook)(const std::string&) = nullptr;

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedRange& range : gGuarded) {
        const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = range.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        const std::uintptr_t from = address & ~(gPageBytes - 1);
        range.faulted.store(true, std::memory_order_release);
        if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
        break;  // the zero pages were refused: fall through to the previous handling
    }
    if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
        if (gPreviousBusAction.sa_sigaction) gPreviousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (gPreviousBusAction.sa_handler == SIG_IGN) return;
    if (gPreviousBusAction.sa_handler != SIG_DFL) {
        gPreviousBusAction.sa_handler(signal);
        return;
    }
    // The default action: returning makes the read fault again, and this time end the program.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

void installBusGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        gPageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBusAction);
    });
}

// A free slot for the range, or -1 when every slot is taken (the file is then read, not mapped).
int guardRange(const void* data, std::size_t bytes) {
    installBusGuard();
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = (begin + bytes + gPageBytes - 1) & ~(gPageBytes - 1);
    for (int k = 0; k < kGuardedRanges; ++k) {
        std::uintptr_t expected = 0;
        if (!gGuarded[k].begin.compare_exchange_strong(expected, begin)) continue;
        gGuarded[k].faulted.store(false, std::memory_order_relaxed);
        gGuarded[k].end.store(end, std::memory_order_release);
        return k;
    }
    return -1;
}

void unguardRange(int slot) {
    gGuarded[slot].end.store(0, std::memory_order_release);
    gGuarded[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

void setMappedFileHook(void (*hook)(const std::string& path)) { gMappedFileHook = hook; }

FileKind identifyFileKind(std::string_view start) {
    if (isGzipStart(start)) return FileKind::Gzip;
    if (isBzip2Start(start)) return FileKind::Bzip2;
    if (startsWith(start, std::string_view(kXzMagic, sizeof kXzMagic))) return FileKind::Xz;
    if (startsWith(start, "PK\x03\x04")) {
        // A workbook's parts are stored under xl/; their names stand in the local headers.
        return start.find("xl/") != std::string_view::npos ? FileKind::ExcelWorkbook
                                                           : FileKind::ZipArchive;
    }
    if (startsWith(start, "PK\x05\x06")) return FileKind::ZipArchive;
    if (startsWith(start, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return FileKind::OldExcelWorkbook;
    if (startsWith(start, "PAR1")) return FileKind::Parquet;
    if (startsWith(start, "\xFF\xFE") || startsWith(start, "\xFE\xFF")) return FileKind::Utf16Text;
    if (looksLikeUtf16WithoutMark(start, 1) || looksLikeUtf16WithoutMark(start, 0))
        return FileKind::Utf16Text;
    return FileKind::Text;
}

int refusalOfKind(FileKind kind) {
    switch (kind) {
        case FileKind::Text:
        case FileKind::Gzip:
        case FileKind::Bzip2:
        case FileKind::Xz: return 0;
        case FileKind::ExcelWorkbook: return kErrExcelWorkbook;
        case FileKind::OldExcelWorkbook: return kErrOldExcelWorkbook;
        case FileKind::Parquet: return kErrParquetFile;
        case FileKind::ZipArchive: return kErrZipArchive;
        case FileKind::Utf16Text: return kErrUtf16Text;
    }
    return 0;
}

// Only whole huge pages inside the range are advised, so the advice never touches memory
// outside it.
void adviseHugePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

FileContent::~FileContent() { release(); }

bool FileContent::reserve(std::size_t capacity) {
    void* fresh = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                         0);
    if (fresh == MAP_FAILED) return false;
    adviseHugePages(fresh, capacity);
    if (data_) std::memcpy(fresh, data_, size_);
    release();
    data_ = static_cast<char*>(fresh);
    capacity_ = capacity;
    return true;
}

bool FileContent::mapFile(int fd, std::size_t bytes) {
    const int keptFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keptFd < 0) return false;
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(keptFd);
        return false;
    }
    const int slot = guardRange(mapped, bytes);
    if (slot < 0) {
        ::munmap(mapped, bytes);
        ::close(keptFd);
        return false;
    }
    // Every thread reads its own stretch from front to back.
    ::madvise(mapped, bytes, MADV_SEQUENTIAL);
    release();
    data_ = static_cast<char*>(mapped);
    size_ = bytes;
    capacity_ = bytes;
    mapped_ = true;
    guard_ = slot;
    mappedFd_ = keptFd;
    return true;
}

bool FileContent::shrankWhileRead() const {
    if (!mapped_) return false;
    if (gGuarded[guard_].faulted.load(std::memory_order_acquire)) return true;
    struct stat info {};
    return ::fstat(mappedFd_, &info) == 0 && static_cast<std::size_t>(info.st_size) < size_;
}

void releaseMappedText(std::string_view text) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only pages wholly inside: the text around it may still be read.
    const auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.size()) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool FileContent::makeRoom(std::size_t bytes) {
    if (room() >= bytes) return true;
    std::size_t capacity = std::max(capacity_, bytes);
    while (capacity - size_ < bytes) capacity *= 2;
    return reserve(capacity);
}

void FileContent::append(std::string_view bytes) {
    std::memcpy(end(), bytes.data(), bytes.size());
    grow(bytes.size());
}

// Unmaps the buffer; the size stays, for reserve to carry it over to the new one.
void FileContent::release() {
    if (data_) ::munmap(data_, capacity_);
    if (guard_ >= 0) unguardRange(guard_);
    if (mappedFd_ >= 0) ::close(mappedFd_);
    data_ = nullptr;
    mapped_ = false;
    guard_ = -1;
    mappedFd_ = -1;
}

bool readFileContent(const std::string& path, FileContent& content, CsvError& error, bool spill,
                     bool encodingGiven) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer, beyond any Ctrl-C.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = CsvError{kErrDataFileUnreadable, describeErrno(path, errno), std::nullopt};
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        error = CsvError{kErrDataFileUnreadable, describeErrno(path, EISDIR), std::nullopt};
        return false;
    }
    // The first bytes say what the file is.
    std::vector<char> probe(kKindProbeBytes);
    const ssize_t got = readFully(fd, probe.data(), probe.size());
    if (got < 0) {
        error = CsvError{kErrDataFileUnreadable, describeErrno(path, errno), std::nullopt};
        return false;
    }
    const std::string_view start(probe.data(), static_cast<std::size_t>(got));
    const FileKind kind = identifyFileKind(start);
    // With its encoding given, a regular file is read whole, zero bytes and all (UTF-16 holds
    // them); from anything else reading still stops at one, which the encoding then refuses.
    const bool wholeFile = encodingGiven && S_ISREG(info.st_mode);
    if (const int refusal = refusalOfKind(kind);
        refusal != 0 && !(kind == FileKind::Utf16Text && wholeFile)) {
        error = CsvError{refusal, path, std::nullopt};
        return false;
    }
    if (isCompressed(kind)) {
        const std::size_t bytes = S_ISREG(info.st_mode) && info.st_size > 0
                                      ? static_cast<std::size_t>(info.st_size)
                                      : 0;
        if (!decodeFile(kind, fd, start, path, bytes, spill, content, error)) return false;
        return !encodingGiven || wholeText(content, path, error);
    }
    const std::size_t fileSize = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // A large regular file is read where the page cache holds it. A NUL in it stops nothing
    // here: the parser refuses the file at the first control byte, and a regular file ends.
    if (S_ISREG(info.st_mode) && fileSize >= kMappedFileBytes && content.mapFile(fd, fileSize)) {
        if (gMappedFileHook) gMappedFileHook(path);
        return true;
    }
    if (const int code = readPlainFile(fd, start, fileSize, !wholeFile, content); code != 0) {
        error = CsvError{kErrDataFileUnreadable, describeErrno(path, code), std::nullopt};
        return false;
    }
    return wholeFile || !encodingGiven || wholeText(content, path, error);
}

TemporaryRoom::TemporaryRoom(std::string_view source, std::string_view what)
    : source_(source), what_(what) {
    std::uint64_t free = 0;
    if (temporaryFolderRoom(free))
        reserve_ = std::min(free / kRoomReserveShare, kRoomReserveAtMost);
}

void TemporaryRoom::nextScan() {
    before_ = written_;
    scan_ = 0;
}

bool TemporaryRoom::allows(std::uint64_t bytes, double doneShare, CsvError& error) {
    std::uint64_t free = 0;
    if (bytes == 0 || !temporaryFolderRoom(free)) return true;  // unknown room: the writes say
    const std::uint64_t spare = free > reserve_ ? free - reserve_ : 0;
    if (bytes <= spare) {
        written_ += bytes;
        scan_ += bytes;
        return true;
    }
    const double share = doneShare > 0 && doneShare < 1 ? doneShare : 1;
    const double need = static_cast<double>(before_) + static_cast<double>(scan_ + bytes) / share;
    const auto mebibytes = [](double b) {
        return std::to_string(static_cast<std::uint64_t>(b / kMebibyte + 0.5));
    };
    error = CsvError{
        kErrTemporaryFolderFull,
        source_ + ": " + what_ + " needs about " + mebibytes(need) +
            " MB in the temporary folder " + temporaryFolder() + ", which has " +
            mebibytes(static_cast<double>(free)) + " MB free",
        static_cast<int>(std::min<std::uint64_t>((reserve_ + kMebibyte - 1) / kMebibyte, INT_MAX))};
    return false;
}

void setSpareTemporaryRoom(std::int64_t bytes) { gSpareRoomForTesting = bytes; }

void setSpillTextBytes(std::size_t bytes) { gSpillTextBytes = bytes > 0 ? bytes : kSpillTextBytes; }

bool isCompressed(FileKind kind) {
    return kind == FileKind::Gzip || kind == FileKind::Bzip2 || kind == FileKind::Xz;
}

bool decompress(FileKind kind, std::string_view compressed, std::string_view source,
                FileContent& content, CsvError& error) {
    const std::unique_ptr<Decoder> decoder = makeDecoder(kind);
    const Decoder::Status status = decoder->feed(compressed, content);
    return decodeOutcome(status, true, *decoder, source, error);
}

}  // namespace orv::kernel
