// UTF-8 validation shared by the writers of text meant for other programs (JSON, SVG), and
// cutting a UTF-8 text between characters.
#ifndef ORV_KERNEL_CORE_UTF8_H
#define ORV_KERNEL_CORE_UTF8_H

#include <cstddef>
#include <string_view>

namespace orv::kernel {

// U+FFFD REPLACEMENT CHARACTER, written in place of a byte that starts no valid sequence.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed UTF-8 sequence at text[at], or 0 when the bytes there
// are not one: a stray continuation byte, a lead byte C0, C1 or F5-FF, a truncated sequence, an
// overlong form, a surrogate (U+D800-U+DFFF) or a value above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// The characters of a UTF-8 text, as a terminal shows them one column each: every byte but a
// continuation byte (10xxxxxx) starts one.
std::size_t utf8Characters(std::string_view text);

// The longest start of a UTF-8 text of at most maxBytes bytes that ends between characters.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_UTF8_H
