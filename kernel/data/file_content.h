// The bytes of a data file, ready for the parser: a plain file is read in one go (a large one
// mapped), a compressed file (gzip, bzip2 or xz, known by its magic bytes whatever its name) is
// decompressed as it is read, chunk by chunk, into memory or, for a case store, beyond
// kSpillTextBytes into a nameless temporary file that is then mapped. A file whose first bytes
// say it is no text at all (a workbook, a Parquet file, a zip archive, UTF-16 text) is refused
// with a message that says what it is.
#ifndef ORV_KERNEL_FILE_CONTENT_H
#define ORV_KERNEL_FILE_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/data/csv_reader.h"

namespace orv::kernel {

// How many bytes of the start of a file identifyFileKind looks at.
inline constexpr std::size_t kKindProbeBytes = std::size_t{1} << 16;

enum class FileKind {
    Text,
    Gzip,              // 1f 8b
    Bzip2,             // "BZh", the block size and a block's magic
    Xz,                // fd 37 7a 58 5a 00
    ExcelWorkbook,     // a zip archive holding xl/ (xlsx)
    OldExcelWorkbook,  // an OLE2 compound file (xls, and the other Office 97-2003 files)
    Parquet,           // PAR1
    ZipArchive,        // PK\3\4 or an empty archive PK\5\6
    Utf16Text,         // a UTF-16 byte-order mark
};

// What the start of a file (up to kKindProbeBytes of it) says it is.
FileKind identifyFileKind(std::string_view start);
// The error that refuses a file of that kind (0 for text and gzip).
int refusalOfKind(FileKind kind);

// Large buffers are filled once, page by page; huge pages save most of the page faults.
void adviseHugePages(void* data, std::size_t bytes);

// A file's bytes in one anonymous mapping that grows by doubling, or a regular file's own pages
// mapped read-only.
class FileContent {
public:
    FileContent() = default;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;
    ~FileContent();

    // Makes room for `capacity` bytes in all, keeping the bytes held; false when memory ran out.
    bool reserve(std::size_t capacity);
    // Room for at least `bytes` more, doubling the capacity as often as needed.
    bool makeRoom(std::size_t bytes);
    char* end() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    std::size_t capacity() const { return capacity_; }
    void grow(std::size_t bytes) { size_ += bytes; }
    void clear() { size_ = 0; }           // the room stays
    void append(std::string_view bytes);  // room must have been made
    // Maps the first `bytes` of a regular file read-only in place of a buffer: the page cache
    // holds the text, so neither a copy nor memory of its own is needed. False when the
    // system refuses the mapping.
    bool mapFile(int fd, std::size_t bytes);
    bool mapped() const { return mapped_; }
    // Whether the mapped file became shorter than its mapping while it was read: a read past
    // its new end (a SIGBUS, which the guard turns into zero bytes) or its size now.
    bool shrankWhileRead() const;
    std::string_view view() const { return std::string_view(data_, size_); }

private:
    void release();
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
    int guard_ = -1;     // the mapping's slot among the guarded ranges
    int mappedFd_ = -1;  // the mapped file, kept open to see its size at the end
};

// Test hook: called with the path once a file is mapped, before its text is read (null: none).
void setMappedFileHook(void (*hook)(const std::string& path));

// The room USE takes in the temporary folder ($TMPDIR, else /tmp) as it writes there: the case
// store's files and a compressed file's inflated text. Before each write the room is looked
// at: one that would leave less free than a reserve (a tenth of the room free when the
// reading began, at most 1 GiB) is refused with kErrTemporaryFolderFull, which says about how
// much room the whole file needs (the writes so far, scaled by the share of the input read).
class TemporaryRoom {
public:
    // `what` names what is written in the message ("its case store").
    TemporaryRoom(std::string_view source, std::string_view what);
    // A further scan's writes (the string columns) are scaled on their own.
    void nextScan();
    // Whether `bytes` more may be written once `doneShare` (0 to 1) of the input is read.
    bool allows(std::uint64_t bytes, double doneShare, CsvError& error);
    const std::string& source() const { return source_; }

private:
    std::string source_;
    std::string what_;
    std::uint64_t reserve_ = 0;
    std::uint64_t written_ = 0;  // bytes of all scans
    std::uint64_t before_ = 0;   // bytes of the scans before this one
    std::uint64_t scan_ = 0;     // bytes of this scan
};

// Text made as a file is read (inflated, or converted to UTF-8) that goes into a nameless
// temporary file: what was made since the last write is written out whenever it passes
// kSpillTextBytes (setSpillTextBytes), and the file is mapped at the end. `what` names the
// text in messages ("its inflated text").
class TextSpill {
public:
    TextSpill(const std::string& path, std::size_t inputBytes, std::string_view what);
    ~TextSpill();
    TextSpill(const TextSpill&) = delete;
    TextSpill& operator=(const TextSpill&) = delete;

    // Writes the text held out when there is enough of it (`atEnd`: whatever there is, once a
    // file was started); `inputRead` of the input has been read.
    bool flush(FileContent& content, std::size_t inputRead, bool atEnd, CsvError& error);
    // Maps the file in place of the buffer once everything is written.
    bool finish(FileContent& content, CsvError& error);

private:
    bool failed(int code, CsvError& error);

    TemporaryRoom room_;
    std::string what_;
    std::size_t inputBytes_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

// Takes the pages of a stretch of a mapped file's text out of this process's memory (they
// stay in the page cache); the text reads the same when it is read again.
void releaseMappedText(std::string_view text);

// Reads the file at `path` (decompressing a compressed file). Reading stops at the first chunk
// that holds a NUL byte: that is never text, the parser refuses the file there, and reading on
// from an endless device (/dev/zero) would only exhaust memory. On failure `error` says why.
// With `spill`, a compressed file's text beyond kSpillTextBytes goes into a nameless file in
// the temporary folder as it is inflated, which is then mapped as a large plain file is: the
// memory of the reading does not grow with the text. With `encodingGiven` (USE ... / ENCODING),
// a regular file is read whole although it holds zero bytes, and UTF-16 text is not refused.
bool readFileContent(const std::string& path, FileContent& content, CsvError& error,
                     bool spill = false, bool encodingGiven = false);
// Inflated text is held in memory up to this many bytes before it goes to a temporary file.
inline constexpr std::size_t kSpillTextBytes = std::size_t{16} << 20;
// Test hook: the bytes held before the text goes to a file (0 restores kSpillTextBytes).
void setSpillTextBytes(std::size_t bytes);
// Whether a file of that kind is decompressed (gzip, bzip2, xz) rather than read as it is.
bool isCompressed(FileKind kind);
// Decompresses bytes of such a kind held in memory (`source` names them in errors).
bool decompress(FileKind kind, std::string_view compressed, std::string_view source,
                FileContent& content, CsvError& error);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_FILE_CONTENT_H
