// Writing completed cases as an SPSS or Stata file through ReadStat.
#include "kernel/matrix_file/stat_data_writer.h"

#include <readstat.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "kernel/core/constants.h"

namespace orv::kernel {
namespace {

// Stata's fixed-width strings hold at most this many bytes.
constexpr std::size_t kStataStringBytes = 2045;
// Stata 118: UTF-8 text, what Stata 14 and later read.
constexpr long kStataRelease = 118;

// Only `text` is folded to lower case, so `tail` has to be given in lower case: "RUN.SAV" matches
// ".sav", but nothing would match ".SAV". The folding covers the ASCII letters alone and ignores
// the locale.
bool endsWith(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t k = 0; k < tail.size(); ++k) {
        char c = text[text.size() - tail.size() + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[k]) return false;
    }
    return true;
}

// ReadStat hands the file's bytes over piece by piece.
struct Output {
    ReplacingFile* file;
    std::string error;
};

// ReadStat calls this with the `context` given to readstat_begin_writing_*. A count other than
// `length` makes it stop with a write error, so -1 is the failure signal.
ssize_t writeBytes(const void* bytes, size_t length, void* context) {
    auto& out = *static_cast<Output*>(context);
    // After a failed append nothing more is written, and the first cause stays in `error` for
    // writeTo to report.
    if (!out.error.empty()) return -1;
    if (!out.file->append(std::string_view(static_cast<const char*>(bytes), length), out.error))
        return -1;
    return static_cast<ssize_t>(length);
}

}  // namespace

StatSaveFormat statSaveFormatOf(const std::string& path) {
    if (endsWith(path, ".sav")) return StatSaveFormat::Spss;
    if (endsWith(path, ".dta")) return StatSaveFormat::Stata;
    return StatSaveFormat::None;
}

StatDataWriter::StatDataWriter(StatSaveFormat format, std::vector<Column> columns,
                               std::size_t byColumns)
    : format_(format), columns_(std::move(columns)), byColumns_(byColumns) {}

// Keeps the two stores in step with the columns: `numbers_` gets one entry per column, `texts_`
// one per text column. Only by-columns may have `text` set, because a text is stored only for them
// while writeTo counts on one for each text column.
void StatDataWriter::addCase(const std::vector<GroupValue>& group, const double* values) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        double number = kMissingCode;
        if (c < byColumns_) {
            // A group shorter than the by-columns counts as missing there: an empty text or the
            // missing-value code.
            const bool known = c < group.size() && !group[c].missing;
            if (columns_[c].text)
                texts_.push_back(known ? group[c].text : std::string());
            else if (known)
                number = group[c].number;
        } else {
            // `values` starts after the by-columns: with byColumns_ 2, column 3 reads values[1].
            number = values[c - byColumns_];
        }
        // A text column stores the missing-value code here as a placeholder, since writeTo finds
        // case i, column c at i * columns + c.
        numbers_.push_back(number);
    }
    ++cases_;
}

// Everything ReadStat puts in the header (widths, labels, number of cases) is settled before the
// first row, hence a pass over all the texts first and a second pass that writes.
bool StatDataWriter::writeTo(ReplacingFile& file, std::string& error) const {
    std::unique_ptr<readstat_writer_t, void (*)(readstat_writer_t*)> writer(readstat_writer_init(),
                                                                            readstat_writer_free);
    if (!writer) {
        error = "not enough memory";
        return false;
    }
    readstat_writer_t* w = writer.get();
    Output out{&file, {}};
    readstat_set_data_writer(w, writeBytes);
    // The widest text of each text column sets its width (at least 1 byte); the texts are held
    // case by case, one per text column.
    std::vector<std::size_t> textColumns;
    for (std::size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c].text) textColumns.push_back(c);
    std::vector<std::size_t> widths(columns_.size(), 1);
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        // With text columns 0 and 2, texts_[3] gives 3 % 2 = 1, so it belongs to column 2 (of the
        // second case). Without text columns `texts_` is empty and the modulo is never reached.
        const std::size_t c = textColumns[i % textColumns.size()];
        widths[c] = std::max(widths[c], texts_[i].size());
    }
    std::vector<readstat_variable_t*> variables;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const Column& column = columns_[c];
        if (column.text && format_ == StatSaveFormat::Stata && widths[c] > kStataStringBytes) {
            error = column.name + " holds a text of more than 2045 bytes";
            return false;
        }
        readstat_variable_t* v = readstat_add_variable(
            w, column.name.c_str(), column.text ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE,
            column.text ? widths[c] : 0);
        if (!column.label.empty()) readstat_variable_set_label(v, column.label.c_str());
        variables.push_back(v);
    }
    const long rows = static_cast<long>(cases_);
    readstat_error_t result = READSTAT_OK;
    if (format_ == StatSaveFormat::Stata) {
        readstat_writer_set_file_format_version(w, kStataRelease);
        result = readstat_begin_writing_dta(w, &out, rows);
    } else {
        readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
        result = readstat_begin_writing_sav(w, &out, rows);
    }
    // Runs through `texts_` in the order addCase filled it; it must advance once for each text
    // column of each row.
    std::size_t text = 0;
    for (std::size_t i = 0; i < cases_ && result == READSTAT_OK; ++i) {
        result = readstat_begin_row(w);
        for (std::size_t c = 0; c < columns_.size() && result == READSTAT_OK; ++c) {
            const double x = numbers_[i * columns_.size() + c];
            if (columns_[c].text)
                result = readstat_insert_string_value(w, variables[c], texts_[text++].c_str());
            else if (x == kMissingCode || !std::isfinite(x))
                result = readstat_insert_missing_value(w, variables[c]);
            else
                result = readstat_insert_double_value(w, variables[c], x);
        }
        if (result == READSTAT_OK) result = readstat_end_row(w);
    }
    // Ends the file after the last row; it is skipped once a step has failed.
    if (result == READSTAT_OK) result = readstat_end_writing(w);
    if (result == READSTAT_OK && out.error.empty()) return true;
    // The file's own error names the cause, where ReadStat would only report that writing failed,
    // so it comes first.
    error = !out.error.empty() ? out.error : readstat_error_message(result);
    return false;
}

}  // namespace orv::kernel
