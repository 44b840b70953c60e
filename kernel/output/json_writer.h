// The JSON renderer: one object per line for every output item, and the string and number
// encodings it uses.
#ifndef ORV_KERNEL_JSON_WRITER_H
#define ORV_KERNEL_JSON_WRITER_H

#include <string>
#include <string_view>

#include "kernel/output/output_items.h"

namespace orv::kernel {

// A JSON string literal, quotes included: quote, backslash and control characters escaped,
// valid UTF-8 kept as it is, every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);

// A JSON number that reads back to exactly `value` (shortest form); null for the MissingCode,
// NaN and infinities, which JSON cannot hold.
std::string jsonNumber(double value);

// The item as one JSON object, without the line end.
std::string jsonLine(const OutputItem& item);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_JSON_WRITER_H
