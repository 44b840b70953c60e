// UTF-8 validation (Unicode 15, table 3-7: the well-formed byte sequences).
#include "kernel/core/utf8.h"

#include <cstdint>

namespace orv::kernel {

// The lead byte fixes the length, the smallest code allowed and the first payload bits; each
// continuation byte then adds six. `at` must be below text.size(), as the lead is read before any
// bounds check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to text[at + length - 1].
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(k) & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::size_t utf8Characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    // Past this return text[maxBytes] exists, so the loop may read it. With bytes 61 C3 A9 and
    // maxBytes 2, cut steps from A9 back to C3 and leaves 61.
    if (text.size() <= maxBytes) return text;
    // Cut before a UTF-8 continuation byte (10xxxxxx), never inside a character.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace orv::kernel
