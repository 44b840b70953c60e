// The encoding of a data file's text. The reader works on UTF-8: a file that is valid UTF-8
// (ASCII included) is read as it is; any other is taken for Windows-1252, the encoding
// spreadsheets and older Windows programs write (a superset of Latin-1), converted to UTF-8
// and read again (csv_reader.cpp), so that headers, text cells and the messages that show them
// are UTF-8. USE ... / ENCODING name converts from any encoding the C library's iconv knows.
#ifndef ORV_KERNEL_DATA_TEXT_ENCODING_H
#define ORV_KERNEL_DATA_TEXT_ENCODING_H

#include <string>
#include <string_view>

#include "kernel/data/csv_reader.h"
#include "kernel/data/file_content.h"

namespace orv::kernel {

// The name the reading note gives a text that was not UTF-8.
inline constexpr std::string_view kWindows1252 = "Windows-1252";

// Whether the whole text is well-formed UTF-8 (core/utf8.h); checked in parallel, the pages of a
// mapped text let go behind the check.
bool isUtf8(std::string_view text, bool mapped = false);

// Whether an encoding name means UTF-8 itself ("UTF-8", "utf8"), which needs no conversion.
bool namesUtf8(std::string_view encoding);

// The file's text as UTF-8: from `encoding` through iconv (kErrUnknownEncoding when iconv knows
// no such name, kErrNotInEncoding at the first byte that is no character of it), from
// Windows-1252 when `encoding` is empty; a name of UTF-8 itself leaves the text as it is
// (`used` false). The converted text goes into `converted`, beyond kSpillTextBytes into a
// temporary file when `spill` (a case store's reading), so memory stays flat; a mapped input's
// pages are let go behind the conversion.
bool textAsUtf8(std::string_view text, bool mapped, const std::string& encoding,
                std::string_view source, bool spill, FileContent& converted, bool& used,
                CsvError& error);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_TEXT_ENCODING_H
