// The case store: the numeric columns of an open data file in temporary files mapped into
// memory, 8 bytes a cell, one file a column (a file of more than 256 columns: 256 files, each
// holding neighbouring columns one after the other) mapped one after the other, so the page cache
// (not the heap) decides which cases are resident and a file larger than memory can be open. A
// string column keeps its values back to back in a file of its own, and where each one ends
// (8 bytes a case, so a column may pass 4 GB) in its column's file, emptied of numbers; they
// are appended to in file order and mapped once whole, and their descriptors are closed then
// (the maps keep the files). So while USE reads, a store holds one descriptor a column (at most
// 256 for the numbers) and two a string column; once open, those of the numbers and none for
// string columns.
//
// The files have no name from the start (O_TMPFILE in $TMPDIR, else /tmp; where the file
// system cannot do that, a name that is removed at once): they go when the store is dropped
// (the next USE, NEW, the end of the program) and also when the program dies, so no stale
// store is ever left behind. The map covers room for `capacity` cases, an upper bound; the
// files' room is allocated on disk before each write, as far as it goes, so a full disk is an
// error of USE (a write that fails) and never a fault of the map, which reads only what was
// written.
#ifndef ORV_KERNEL_DATA_CASE_STORE_H
#define ORV_KERNEL_DATA_CASE_STORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// The folder of the store's files: $TMPDIR when it is set and not empty, else /tmp.
std::string temporaryFolder();
// An open temporary file in that folder that has no name; -1 with errno on failure.
int openNamelessFile();

class CaseStore {
public:
    // A store of `columns` columns of room for `capacity` numbers each; null when the
    // temporary file, its room or its mapping cannot be had (`errorCode` says why).
    static std::unique_ptr<CaseStore> create(std::size_t columns, std::size_t capacity,
                                             int& errorCode);
    ~CaseStore();
    CaseStore(const CaseStore&) = delete;
    CaseStore& operator=(const CaseStore&) = delete;

    double* column(std::size_t c) { return base_ + c * capacity_; }
    const double* column(std::size_t c) const { return base_ + c * capacity_; }
    std::size_t columns() const { return columns_; }
    std::size_t capacity() const { return capacity_; }

    // Writes `count` numbers of column `c` from case `first` on, through the file rather than
    // the map, so writing neither faults the map's pages in nor keeps them resident; false
    // (errno set) when the system refuses.
    bool write(std::size_t c, std::size_t first, const double* numbers, std::size_t count);

    // Gives column `c`'s room on disk back (a column found to hold text): it is never read.
    void discard(std::size_t c);

    // Takes the pages of cases [first, last) of column `c` out of this process's memory; they
    // stay in the file (and the page cache) and come back when read.
    void release(std::size_t c, std::size_t first, std::size_t last) const;
    // The same for every column, over cases [first, last), the string columns' too.
    void releaseCases(std::size_t first, std::size_t last) const;

    // String column `c`: appends the values of `count` further cases, held back to back in
    // `text`, value k ending at ends[k] (counted from the start of `text`); false (errno set)
    // when the system refuses.
    bool appendText(std::size_t c, std::string_view text, const std::uint32_t* ends,
                    std::size_t count);
    // Maps string column `c` as written; false (errno set) when the system refuses. Its case i
    // is then textBytes(c)[textEnds(c)[i], textEnds(c)[i + 1]).
    bool finishText(std::size_t c);
    // Forgets what was appended to string column `c`, to write it again from the start.
    void clearText(std::size_t c);
    const char* textBytes(std::size_t c) const { return texts_[c].bytes; }
    const std::uint64_t* textEnds(std::size_t c) const { return texts_[c].ends; }

private:
    CaseStore() = default;
    // Allocates room on disk for the first `cases` cases of column `c`; false (errno set) when
    // the system refuses.
    bool reserve(std::size_t c, std::size_t cases);

    // One a column (writes to one file are serialised by the system), or one for every
    // columnsPerFile_ neighbouring columns; -1 once a string column's ends took it (a file of
    // one column).
    std::vector<int> files_;
    std::size_t columnsPerFile_ = 1;
    int fileOf(std::size_t c) const { return files_[c / columnsPerFile_]; }
    // Where case `cases` of column `c` lies in its file.
    off_t offsetOf(std::size_t c, std::size_t cases) const {
        return static_cast<off_t>(((c % columnsPerFile_) * capacity_ + cases) * sizeof(double));
    }
    std::vector<std::size_t> allocated_;  // cases of room on disk, by column
    // A string column's two files while it is written and, once finished, their maps.
    struct TextColumn {
        int bytesFile = -1, endsFile = -1;
        std::uint64_t size = 0;  // bytes written
        std::size_t cases = 0;   // ends written after the leading 0
        const char* bytes = nullptr;
        const std::uint64_t* ends = nullptr;
    };
    std::vector<TextColumn> texts_;  // by column; files only for string columns
    void closeText(TextColumn& text);
    void closeTextFiles(TextColumn& text);
    double* base_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t columns_ = 0;
    std::size_t capacity_ = 0;
};

// Why the store could not be had or written, for error `code` (errno) of a store's call: a
// temporary folder ($TMPDIR, else /tmp) that does not exist, is not a folder or refuses a new
// file is named, with where its name came from ("the temporary folder /nonexist (TMPDIR) does
// not exist"), so that it never reads as the data file missing; any other error is the
// system's text for it (and the file-size limit, see systemErrorText).
std::string caseStoreErrorText(int code);

// Releases pages behind a reader that walks through the cases in order: every
// kReleaseWindowCases cases it takes out of memory those more than a window behind, so reading
// a file of any size keeps a bounded part of the store resident.
inline constexpr std::size_t kReleaseWindowCases = std::size_t{1} << 18;

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_CASE_STORE_H
