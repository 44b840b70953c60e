// The options of USE after the file name:
//   / DELIMITER COMMA | TAB | SEMICOLON | PIPE | 'c'   the field delimiter (else detected)
//   / DECIMAL COMMA | POINT                            the decimal mark (else detected)
//   / MISSING code ...                                 further missing-value codes of the file
//   / ENCODING name                                    the file's encoding, as iconv names it
// in any order; a code is a quoted text, a number or a word, kept as written.
#ifndef ORV_HOST_USE_OPTIONS_H
#define ORV_HOST_USE_OPTIONS_H

#include <optional>
#include <string_view>

#include "kernel/data/csv_reader.h"

namespace orv::host {

// The options in `rest` (the text after the path); nullopt after an error (printed).
std::optional<orv::kernel::CsvOptions> parseUseOptions(std::string_view rest);

}  // namespace orv::host

#endif  // ORV_HOST_USE_OPTIONS_H
