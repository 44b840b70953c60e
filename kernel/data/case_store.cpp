// The case store's temporary file and its mapping.
#include "kernel/data/case_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/process_limits.h"
#include "kernel/core/thread_pool.h"
#include "kernel/messages/catalog.h"

namespace orv::kernel {

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? std::string(folder) : std::string("/tmp");
}

namespace {
// Common messages: the reasons a case store could not be had.
constexpr int kMsgTemporaryFolderMissing = 501;
constexpr int kMsgTemporaryFolderNotAFolder = 502;
constexpr int kMsgTemporaryFolderRefuses = 503;
constexpr int kMsgCaseStoreError = 504;

// Errors that say a file could not be made in the folder.
bool refusesFiles(int code) {
    return code == EACCES || code == EPERM || code == EROFS || code == ENOENT || code == ENOTDIR;
}

}  // namespace

int openNamelessFile() {
    const std::string folder = temporaryFolder();
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    std::string name = folder + "/orv-cases-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

namespace {

// The most files the numeric columns are kept in: a file of more columns keeps several
// neighbouring columns in each file, one after the other, so that a file of 100,000 columns
// needs no more descriptors (and map areas) than this; up to this many columns, each column
// has a file of its own, so that writes to different columns never wait for one another.
constexpr std::size_t kMaxStoreFiles = 256;
// Room is taken on disk at least this many cases (4 MB) of a column at a time.
constexpr std::size_t kAllocationCases = std::size_t{1} << 19;

// A store below this size is closed on the calling thread alone.
constexpr std::size_t kParallelCloseBytes = std::size_t{64} << 20;

// Writes `count` bytes at `at` of a file; false (errno set) when the system refuses.
bool writeAll(int fd, const char* bytes, std::size_t count, off_t at) {
    while (count > 0) {
        const ssize_t done = ::pwrite(fd, bytes, count, at);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

// A string column's ends are widened and written this many at a time.
constexpr std::size_t kEndsBatch = std::size_t{1} << 13;

// Maps the first `bytes` bytes of a file for reading; null when there are none, MAP_FAILED
// when the system refuses.
const void* mapForReading(int fd, std::size_t bytes) {
    if (bytes == 0) return nullptr;
    return ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
}

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

std::unique_ptr<CaseStore> CaseStore::create(std::size_t columns, std::size_t capacity,
                                             int& errorCode) {
    std::unique_ptr<CaseStore> store(new CaseStore);
    // Each column starts on a page, so each can be mapped from a file of its own.
    const std::size_t perPage = pageSize() / sizeof(double);
    store->columns_ = columns;
    store->capacity_ = (capacity + perPage - 1) / perPage * perPage;
    const std::size_t columnBytes = store->capacity_ * sizeof(double);
    store->bytes_ = columns * columnBytes;
    store->texts_.resize(columns);
    store->allocated_.assign(columns, 0);
    store->columnsPerFile_ = std::max<std::size_t>(1,
                                                   (columns + kMaxStoreFiles - 1) / kMaxStoreFiles);
    if (store->bytes_ == 0) return store;  // nothing to hold: no file
    // One stretch of addresses for all columns, then each file mapped over its columns' part.
    void* map = ::mmap(nullptr, store->bytes_, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        errorCode = errno;
        return nullptr;
    }
    store->base_ = static_cast<double*>(map);
    for (std::size_t first = 0; first < columns; first += store->columnsPerFile_) {
        const int fd = openNamelessFile();
        if (fd < 0) {
            errorCode = errno;
            return nullptr;
        }
        store->files_.push_back(fd);
        const std::size_t held = std::min(store->columnsPerFile_, columns - first);
        if (::mmap(store->column(first), held * columnBytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
            errorCode = errno;
            return nullptr;
        }
    }
    return store;
}

CaseStore::~CaseStore() {
    for (TextColumn& text : texts_) closeText(text);
    if (base_) ::munmap(base_, bytes_);
    // Closing a column's file gives its pages in the page cache back, which takes the system a
    // while (about 7 ms for 80 MB): the files are emptied side by side before they are closed,
    // on threads of their own (the store may go while the pool does), as many as the pool's
    // thread count allows, each taking every so many columns.
    const std::size_t threads = std::min(files_.size(),
                                         static_cast<std::size_t>(std::max(1, poolThreads())));
    if (threads > 1 && bytes_ >= kParallelCloseBytes) {
        std::vector<std::thread> emptying;
        try {
            for (std::size_t t = 0; t < threads; ++t)
                emptying.emplace_back([this, t, threads] {
                    for (std::size_t f = t; f < files_.size(); f += threads)
                        if (files_[f] >= 0) [[maybe_unused]]
                            const int done = ::ftruncate(files_[f], 0);
                });
        } catch (...) {
            // Without threads the files are simply closed below.
        }
        for (std::thread& t : emptying) t.join();
    }
    for (int fd : files_)
        if (fd >= 0) ::close(fd);
}

bool CaseStore::reserve(std::size_t c, std::size_t cases) {
    if (cases <= allocated_[c]) return true;
    if (cases > capacity_) {
        errno = EFBIG;
        return false;
    }
    // In steps of at least kAllocationCases, so that a file read in small stretches is not
    // allocated a page at a time.
    std::size_t until = std::min(capacity_, std::max(cases, allocated_[c] + kAllocationCases));
    auto allocate = [&] {
        return ::posix_fallocate(fileOf(c), offsetOf(c, allocated_[c]),
                                 static_cast<off_t>((until - allocated_[c]) * sizeof(double)));
    };
    int code = allocate();
    // The step may pass a file-size limit (ulimit -f) that the cases themselves do not.
    if (code == EFBIG && until > cases) {
        until = cases;
        code = allocate();
    }
    if (code != 0) {
        errno = code;
        return false;
    }
    allocated_[c] = until;
    return true;
}

bool CaseStore::write(std::size_t c, std::size_t first, const double* numbers, std::size_t count) {
    if (!reserve(c, first + count)) return false;
    return writeAll(fileOf(c), reinterpret_cast<const char*>(numbers), count * sizeof(double),
                    offsetOf(c, first));
}

bool CaseStore::appendText(std::size_t c, std::string_view text, const std::uint32_t* ends,
                           std::size_t count) {
    TextColumn& column = texts_[c];
    if (column.bytesFile < 0) {
        column.bytesFile = openNamelessFile();
        if (column.bytesFile < 0) return false;
        // The ends go into the column's own file, emptied of its numbers; a store without
        // room for cases has none, and a column that shares its file with others neither:
        // such a column takes one of its own.
        if (columnsPerFile_ == 1 && c < files_.size() && files_[c] >= 0) {
            discard(c);
            column.endsFile = files_[c];
            files_[c] = -1;
        } else {
            discard(c);
            column.endsFile = openNamelessFile();
            if (column.endsFile < 0) return false;
        }
        const std::uint64_t start = 0;  // case 0 starts at byte 0
        if (!writeAll(column.endsFile, reinterpret_cast<const char*>(&start), sizeof start, 0))
            return false;
    }
    if (!writeAll(column.bytesFile, text.data(), text.size(), static_cast<off_t>(column.size)))
        return false;
    std::uint64_t widened[kEndsBatch];
    for (std::size_t done = 0; done < count;) {
        const std::size_t batch = std::min(kEndsBatch, count - done);
        for (std::size_t k = 0; k < batch; ++k) widened[k] = column.size + ends[done + k];
        const auto at = static_cast<off_t>((1 + column.cases + done) * sizeof(std::uint64_t));
        if (!writeAll(column.endsFile, reinterpret_cast<const char*>(widened),
                      batch * sizeof(std::uint64_t), at))
            return false;
        done += batch;
    }
    column.size += text.size();
    column.cases += count;
    return true;
}

bool CaseStore::finishText(std::size_t c) {
    TextColumn& column = texts_[c];
    if (column.bytesFile < 0 && !appendText(c, {}, nullptr, 0)) return false;  // no cases
    const void* bytes = mapForReading(column.bytesFile, column.size);
    if (bytes == MAP_FAILED) return false;
    column.bytes = static_cast<const char*>(bytes);
    const void* ends = mapForReading(column.endsFile, (column.cases + 1) * sizeof(std::uint64_t));
    if (ends == MAP_FAILED) return false;
    column.ends = static_cast<const std::uint64_t*>(ends);
    // The maps keep the files: their descriptors are not needed once the column is written, so
    // an open store of any number of string columns holds none for them.
    closeTextFiles(column);
    return true;
}

void CaseStore::clearText(std::size_t c) { closeText(texts_[c]); }

void CaseStore::closeTextFiles(TextColumn& column) {
    if (column.bytesFile >= 0) ::close(column.bytesFile);
    if (column.endsFile >= 0) ::close(column.endsFile);
    column.bytesFile = column.endsFile = -1;
}

void CaseStore::closeText(TextColumn& column) {
    if (column.bytes) ::munmap(const_cast<char*>(column.bytes), column.size);
    if (column.ends)
        ::munmap(const_cast<std::uint64_t*>(column.ends),
                 (column.cases + 1) * sizeof(std::uint64_t));
    closeTextFiles(column);
    column = TextColumn{};
}

void CaseStore::discard(std::size_t c) {
    if (c >= columns_ || !base_ || fileOf(c) < 0) return;
    // Its part of the map becomes inaccessible, so no read can fault on the emptied file.
    ::mmap(column(c), capacity_ * sizeof(double), PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    // Should the system refuse, the room is only taken until the store goes. A file of one
    // column is emptied; in a shared file the column's part becomes a hole.
    if (columnsPerFile_ == 1) {
        [[maybe_unused]] const int emptied = ::ftruncate(fileOf(c), 0);
        return;
    }
    [[maybe_unused]] const int punched = ::fallocate(
        fileOf(c), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offsetOf(c, 0),
        static_cast<off_t>(capacity_ * sizeof(double)));
    allocated_[c] = 0;
}

namespace {

// Takes the mapped pages of [from, until) out of this process's memory. Dropping a page loses
// none of its bytes (they are in the file), so the range widens to whole pages.
void releaseMapped(const void* from, const void* until) {
    const std::size_t page = pageSize();
    auto begin = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(until) + page - 1) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

void CaseStore::release(std::size_t c, std::size_t first, std::size_t last) const {
    if (first >= last) return;
    const TextColumn& text = texts_[c];
    if (text.ends) {
        last = std::min(last, text.cases);
        if (first >= last) return;
        releaseMapped(text.ends + first, text.ends + last);
        releaseMapped(text.bytes + text.ends[first], text.bytes + text.ends[last]);
        return;
    }
    if (base_) releaseMapped(column(c) + first, column(c) + last);
}

void CaseStore::releaseCases(std::size_t first, std::size_t last) const {
    for (std::size_t c = 0; c < columns_; ++c) release(c, first, last);
}

std::string caseStoreErrorText(int code) {
    auto message = [](int number, const std::string& text, const std::string& second = {}) {
        MessageInserts inserts;
        inserts.text = text;
        if (!second.empty()) inserts.secondText = second;
        return messageText(kCommonCatalog, MessageSpace::Message, number, inserts);
    };
    if (refusesFiles(code)) {
        const char* variable = std::getenv("TMPDIR");
        const std::string folder = temporaryFolder();
        const std::string named = variable && *variable ? folder + " (TMPDIR)" : folder;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return message(kMsgTemporaryFolderMissing, named);
        if (!S_ISDIR(info.st_mode)) return message(kMsgTemporaryFolderNotAFolder, named);
        return message(kMsgTemporaryFolderRefuses, named, systemErrorText(code));
    }
    return message(kMsgCaseStoreError, systemErrorText(code));
}

}  // namespace orv::kernel
