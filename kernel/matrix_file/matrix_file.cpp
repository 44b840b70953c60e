// The matrix file of a pending SAVE, written as CSV to a temporary file in the target's folder
// and renamed into place only when it is complete, so that a failure at any point leaves an
// earlier file at the target path as it was.
//
// Layout (one header line, then one line per WORV_EX call):
//   matrix types 2-6: [by variables,] ROWTYPE_, VARNAME_, the n names
//                     each row: [the group's by-values,] SSCP|COV|CORR|DISS|SIM, the name of
//                     the row's variable (the i-th name for the i-th row of a by-group), n values
//   matrix type 1 (save mode 99): [by variables,] the n names; each row one case.
// Numbers are written in their shortest exact form; a missing value is an empty field. Names
// that would repeat in the header (a BY variable that is also analysed) get a suffix _2, _3, ...
// so that the file can be read back.
#include "kernel/matrix_file/matrix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kernel/data/csv_reader.h"
#include "kernel/data/data_file.h"
#include "kernel/data/data_messages.h"
#include "kernel/core/constants.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kSaveUnit = 1;
constexpr int kNoSaveUnit = -1;
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
constexpr const char* kRowTypeWords[] = {"", "", "SSCP", "COV", "CORR", "DISS", "SIM"};

std::string withReason(const std::string& what, int code) {
    return what + " (" + std::strerror(code) + ")";
}

std::filesystem::path folderOf(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// True when the two paths name one file: the same canonical path, or the same inode.
bool sameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1);
    const auto cb = std::filesystem::weakly_canonical(b, ec2);
    if (!ec1 && !ec2 && ca == cb) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

mode_t creationMode(const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A temporary file beside the target that becomes the target on commit.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    bool isOpen() const { return fd_ >= 0; }
    const std::string& target() const { return target_; }

    // On failure `error` holds the folder and the reason.
    bool open(const std::string& target, std::string& error) {
        discard();
        const std::filesystem::path targetPath(target);
        const std::filesystem::path folder = folderOf(targetPath);
        // Keep the name within the file system's limit whatever the target's length.
        const std::string base = targetPath.filename().string().substr(0, 200);
        std::string pattern = (folder / ("." + base + ".XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            error = withReason(folder.string(), errno);
            return false;
        }
        ::fchmod(fd, creationMode(target));
        fd_ = fd;
        temporary_ = pattern;
        target_ = target;
        buffer_.clear();
        return true;
    }

    bool append(std::string_view bytes, std::string& error) {
        buffer_.append(bytes);
        return buffer_.size() < kFlushBytes || flush(error);
    }

    // Flush, fsync, close and rename into place; on any failure the temporary file is removed.
    bool commit(std::string& error) {
        if (!isOpen()) return false;
        bool ok = flush(error);
        if (ok && ::fsync(fd_) != 0) ok = fail(error, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && ok) ok = fail(error, errno);
        if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) ok = fail(error, errno);
        if (!ok) {
            ::unlink(temporary_.c_str());
            temporary_.clear();
            return false;
        }
        syncFolder();
        temporary_.clear();
        return true;
    }

    void discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
        buffer_.clear();
    }

private:
    bool fail(std::string& error, int code) {
        error = withReason(target_, code);
        return false;
    }

    bool flush(std::string& error) {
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
    void syncFolder() {
        const std::string folder = folderOf(std::filesystem::path(target_)).string();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    int fd_ = -1;
    std::string temporary_;
    std::string target_;
    std::string buffer_;
};

struct IoError {
    int number = 0;
    std::string text;
};

struct SaveState {
    bool pending = false;
    std::string path;
    bool dataMode = false;
    TemporaryFile file;
    bool failed = false;  // a write failed: the file will not be committed
    int n = 0;
    int matrixType = 0;
    int groupsExpected = 0;  // INQNRT_EX's value given to the header; not written
    std::vector<std::string> names;  // the header names of the n variables
    std::size_t byColumns = 0;
    int rowsInGroup = 0;
    int lastGroup = -1;
    IoError lastError;
    std::string lastSaved;  // the file the last successful close wrote, as the user named it
};

SaveState& save() {
    static SaveState state;
    return state;
}

void report(int number, const std::string& text, std::optional<int> integer = std::nullopt) {
    printError(kCommonCatalog, number, {integer, text.empty() ? std::nullopt : std::optional(text), {}});
}

void closeOpenFile() {
    SaveState& s = save();
    s.file.discard();
    s.failed = false;
    s.names.clear();
    s.byColumns = 0;
    s.rowsInGroup = 0;
    s.lastGroup = -1;
}

void appendNumber(std::string& line, double value) {
    if (value == kMissingCode || !std::isfinite(value)) return;  // missing: an empty field
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    line.append(buffer, result.ptr);
}

// RFC 4180: a field with a comma, quote, line break or outer blank is quoted, quotes doubled.
void appendText(std::string& line, std::string_view text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                          text.back() == ' ' || text.back() == '\t'));
    if (!quote) {
        line.append(text);
        return;
    }
    line.push_back('"');
    for (char c : text) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

void appendGroupValues(std::string& line, std::size_t columns) {
    const std::vector<GroupValue> values = currentGroupValues();
    for (std::size_t k = 0; k < columns; ++k) {
        if (k < values.size() && !values[k].missing) {
            if (values[k].numeric)
                appendNumber(line, values[k].number);
            else
                appendText(line, values[k].text);
        }
        line.push_back(',');
    }
}

// A name unique among `taken`: the name itself, or the name with _2, _3, ... in its last
// characters.
std::string uniqueName(const std::string& name, std::unordered_set<std::string>& taken) {
    std::string candidate = name;
    for (int suffix = 2; taken.count(candidate) != 0; ++suffix) {
        std::string tail(1, '_');
        tail.append(std::to_string(suffix));
        candidate.assign(name, 0, static_cast<std::size_t>(kNameWidth) - tail.size());
        candidate.append(tail);
    }
    taken.insert(candidate);
    return candidate;
}

// The header line; fills the state's names. Returns false (error printed) on a bad name.
bool buildHeader(const char* names, int n, int matrixType, std::string& line) {
    SaveState& s = save();
    std::unordered_set<std::string> taken;
    std::vector<std::string> header;
    for (int v : byVariables()) header.push_back(uniqueName(variableName(v), taken));
    s.byColumns = header.size();
    if (matrixType != kMatrixTypeCases) {
        header.push_back(uniqueName("ROWTYPE_", taken));
        header.push_back(uniqueName("VARNAME_", taken));
    }
    s.names.clear();
    for (int i = 0; i < n; ++i) {
        std::string_view slot(names + static_cast<std::size_t>(i) * kNameWidth, kNameWidth);
        while (!slot.empty() && (slot.back() == ' ' || slot.back() == '\0')) slot.remove_suffix(1);
        const std::string name = foldName(slot);
        if (!validVariableName(name)) {
            report(kErrSaveBadName, std::string(slot));
            return false;
        }
        s.names.push_back(uniqueName(name, taken));
        header.push_back(s.names.back());
    }
    line.clear();
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (k > 0) line.push_back(',');
        line.append(header[k]);
    }
    line.push_back('\n');
    return true;
}

void recordWriteFailure(const std::string& error) {
    SaveState& s = save();
    s.failed = true;
    s.lastError = IoError{kErrSaveWrite, error};
    report(kErrSaveWrite, error);
}

void writeHeader(int unit, int n, int matrixType, int groups, const char* names, int& status) {
    SaveState& s = save();
    status = 1;
    if (!s.pending || unit != kSaveUnit) {
        report(kErrSaveNotPending, "");
        return;
    }
    if (n < 1 || n > kMaxVariables || matrixType < kMatrixTypeCases ||
        matrixType > kMatrixTypeSimilarity || !names) {
        report(kErrSaveHeader, "", n);
        return;
    }
    closeOpenFile();
    // The data file may have been opened at the target since the SAVE was requested.
    if (sameFile(s.path, dataFilePath())) {
        report(kErrSaveIsDataFile, s.path);
        return;
    }
    std::string line;
    if (!buildHeader(names, n, matrixType, line)) return;
    std::string error;
    if (!s.file.open(s.path, error)) {
        s.lastError = IoError{kErrSaveCreate, error};
        report(kErrSaveCreate, error);
        return;
    }
    s.n = n;
    s.matrixType = matrixType;
    s.groupsExpected = groups;
    s.lastError = IoError{};
    if (!s.file.append(line, error)) {
        recordWriteFailure(error);
        return;
    }
    status = 0;
}

void writeRow(const double* row, int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (!s.pending || unit != kSaveUnit || !s.file.isOpen()) {
        report(kErrSaveNotOpen, "");
        return;
    }
    if (s.failed || !row) return;  // the failure was reported when it happened
    const int group = currentByGroup();
    if (group != s.lastGroup) {
        s.lastGroup = group;
        s.rowsInGroup = 0;
    }
    std::string line;
    appendGroupValues(line, s.byColumns);
    if (s.matrixType != kMatrixTypeCases) {
        if (s.rowsInGroup >= s.n) {
            report(kErrSaveTooManyRows, "", s.n);
            return;
        }
        line.append(kRowTypeWords[s.matrixType]);
        line.push_back(',');
        line.append(s.names[static_cast<std::size_t>(s.rowsInGroup)]);
        line.push_back(',');
    }
    for (int j = 0; j < s.n; ++j) {
        if (j > 0) line.push_back(',');
        appendNumber(line, row[j]);
    }
    line.push_back('\n');
    std::string error;
    if (!s.file.append(line, error)) {
        recordWriteFailure(error);
        return;
    }
    ++s.rowsInGroup;
    status = 0;
}

void closeFile(int unit, int& status) {
    SaveState& s = save();
    status = 1;
    if (unit != kSaveUnit || !s.file.isOpen()) {
        if (s.lastError.number == 0) s.lastError = IoError{kErrSaveNotOpen, ""};
        return;
    }
    if (s.failed) {
        closeOpenFile();
        return;
    }
    std::string error;
    if (!s.file.commit(error)) {
        s.lastError = IoError{kErrSaveWrite, error};
        closeOpenFile();
        return;
    }
    s.lastSaved = s.file.target();
    closeOpenFile();
    status = 0;
}

}  // namespace

bool requestSave(const std::string& path, bool dataMode) {
    try {
        if (path.empty() || path.find_first_not_of(" \t") == std::string::npos) {
            report(kErrSaveNoName, "");
            return false;
        }
        const std::filesystem::path target(path);
        const std::string folder = folderOf(target).string();
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            report(kErrSaveNoFolder, path);
            return false;
        }
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            report(kErrSaveIsFolder, path);
            return false;
        }
        if (sameFile(path, dataFilePath())) {
            report(kErrSaveIsDataFile, path);
            return false;
        }
        // The one reliable test of a writable folder (permissions, read-only mounts, and
        // privileged users alike) is to create a file in it.
        std::string probe = (std::filesystem::path(folder) / ".orv-probe.XXXXXX").string();
        const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
        if (fd < 0) {
            report(kErrSaveFolderNotWritable, path);
            return false;
        }
        ::close(fd);
        ::unlink(probe.c_str());
        cancelSave();
        SaveState& s = save();
        s.pending = true;
        s.path = path;
        s.dataMode = dataMode;
        s.lastError = IoError{};
        return true;
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        return false;
    }
}

void cancelSave() {
    SaveState& s = save();
    closeOpenFile();
    s.pending = false;
    s.dataMode = false;
    s.path.clear();
}

bool savePending() { return save().pending; }

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

int INQKZ_EX(void) { return save().pending ? kSaveUnit : kNoSaveUnit; }

int INQSAV_EX(void) { return save().pending && save().dataMode ? kSaveModeCases : 0; }

// The number of by-groups in force: how many matrices the file will hold at most. The CSV
// layout needs no count, so SAVEHEADER_EX keeps it without writing it.
int INQNRT_EX(const int* /*saveUnit*/) { return byGroupCount(); }

void SAVEHEADER_EX(const int* saveUnit, const int* n, const int* matrixType, const int* nrt,
                   const char* names, int* status) {
    int result = 1;
    try {
        writeHeader(saveUnit ? *saveUnit : 0, n ? *n : 0, matrixType ? *matrixType : 0,
                    nrt ? *nrt : 0, names, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        result = 1;
    }
    if (status) *status = result;
}

void WORV_EX(const char* /*names*/, const double* row, const int* saveUnit, int* status) {
    int result = 1;
    try {
        writeRow(row, saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        report(kErrDataOutOfMemory, "");
        save().failed = true;
        result = 1;
    }
    if (status) *status = result;
}

void SCLOSE_EX(const int* saveUnit, int* status) {
    int result = 1;
    try {
        closeFile(saveUnit ? *saveUnit : 0, result);
    } catch (const std::bad_alloc&) {
        closeOpenFile();
        result = 1;
    }
    if (status) *status = result;
}

void INQSAVED_EX(char* text, const int* capacity) {
    if (!text || !capacity || *capacity <= 0) return;
    const std::string& path = save().lastSaved;
    const std::size_t room = static_cast<std::size_t>(*capacity) - 1;
    const std::size_t length = std::min(path.size(), room);
    std::memcpy(text, path.data(), length);
    text[length] = '\0';
}

void IOERR_EX(void) {
    const IoError& error = save().lastError;
    if (error.number != 0) report(error.number, error.text);
}

void SETKZ_EX(const int* saveUnit) {
    if (saveUnit && *saveUnit <= 0) cancelSave();
}

void SETSAV_EX(const int* mode) {
    if (!mode) return;
    if (*mode == 0)
        cancelSave();
    else if (*mode == kSaveModeCases && save().pending)
        save().dataMode = true;
}

}  // extern "C"
