// A data file's text as UTF-8: a check of the whole text in parallel, the Windows-1252 table,
// and iconv for a named encoding, converting as the text is read with the converted text
// spilled to a temporary file when it is large.
#include "kernel/data/text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "kernel/core/thread_pool.h"
#include "kernel/core/utf8.h"
#include "kernel/data/data_messages.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// The check runs in parts of at least this many bytes, each let go (when mapped) behind it.
constexpr std::int64_t kCheckPartBytes = std::int64_t{1} << 22;
// The text is converted this many input bytes at a time.
constexpr std::size_t kConvertChunkBytes = std::size_t{1} << 16;

bool isAscii8(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// Whether the sequences that start in [first, last) are well formed; the last one may run past
// `last`. A part that starts inside a sequence leaves it to the part before (which checks it
// whole), after making sure a lead byte at most 3 bytes back covers the start.
bool checkPart(std::string_view text, std::size_t first, std::size_t last) {
    std::size_t at = first;
    if (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        std::size_t lead = at;
        while (lead + 3 > at && lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        const std::size_t length = utf8SequenceLength(text, lead);
        if (length == 0 || lead + length <= at) return false;  // a stray continuation byte
        at = lead + length;
    }
    while (at < last) {
        if (at + 8 <= last && isAscii8(text.data() + at)) {
            at += 8;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

struct Utf8Check {
    std::string_view text;
    bool mapped;              // its pages go behind the check
    std::vector<char> valid;  // one a part
};

void checkParts(void* context, int part, std::int64_t first, std::int64_t last) {
    auto& check = *static_cast<Utf8Check*>(context);
    bool valid = true;
    for (std::int64_t at = first; at < last && valid; at += kCheckPartBytes) {
        const auto end = std::min(last, at + kCheckPartBytes);
        valid = checkPart(check.text, static_cast<std::size_t>(at), static_cast<std::size_t>(end));
        if (check.mapped)
            releaseMappedText(check.text.substr(static_cast<std::size_t>(at),
                                                static_cast<std::size_t>(end - at)));
    }
    check.valid[static_cast<std::size_t>(part)] = valid ? 1 : 0;
}

// Windows-1252's bytes 80-9F (the rest of the upper half is Latin-1, U+00A0-U+00FF). The five
// bytes it leaves undefined (81, 8D, 8F, 90, 9D) read as Latin-1's control characters there,
// as Windows itself reads them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// One Windows-1252 byte as UTF-8 at `out` (room for 3 bytes); returns the bytes written.
std::size_t windows1252ToUtf8(unsigned char byte, char* out) {
    if (byte < 0x80) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    const char16_t code = byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte};
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
}

// Converts one chunk of input into `out`; the input it could not take yet (the start of a
// character cut by the chunk's end) stays in `in`. False at a byte that is no text of the
// encoding, which `in` then starts at.
class Converter {
public:
    virtual ~Converter() = default;
    virtual bool convert(std::string_view& in, FileContent& out) = 0;
};

class Windows1252Converter final : public Converter {
public:
    bool convert(std::string_view& in, FileContent& out) override {
        if (!out.makeRoom(in.size() * 3)) throw std::bad_alloc();
        char* end = out.end();
        std::size_t made = 0;
        const char* p = in.data();
        const char* stop = p + in.size();
        while (p < stop) {
            if (stop - p >= 8 && isAscii8(p)) {  // runs of ASCII, the most of a data file
                std::memcpy(end + made, p, 8);
                made += 8;
                p += 8;
                continue;
            }
            made += windows1252ToUtf8(static_cast<unsigned char>(*p++), end + made);
        }
        out.grow(made);
        in.remove_prefix(in.size());  // keeps its place: the caller lets the pages before it go
        return true;
    }
};

class IconvConverter final : public Converter {
public:
    explicit IconvConverter(iconv_t cd) : cd_(cd) {}
    ~IconvConverter() override { iconv_close(cd_); }
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    bool convert(std::string_view& in, FileContent& out) override {
        while (!in.empty()) {
            // UTF-8 takes at most 4 bytes a character and 3 for each of UTF-16's 2-byte units.
            if (!out.makeRoom(in.size() * 4 + 16)) throw std::bad_alloc();
            char* from = const_cast<char*>(in.data());
            std::size_t left = in.size();
            char* to = out.end();
            std::size_t room = out.room();
            const std::size_t done = iconv(cd_, &from, &left, &to, &room);
            out.grow(out.room() - room);
            in.remove_prefix(in.size() - left);
            if (done != static_cast<std::size_t>(-1)) return true;
            if (errno == EINVAL) return true;  // a character cut at the chunk's end
            if (errno != E2BIG) return false;  // EILSEQ: no character of the encoding
        }
        return true;
    }

private:
    iconv_t cd_;
};

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// The whole text through the converter, chunk by chunk; Ctrl-C is looked at for each chunk.
bool convertText(std::string_view text, bool mapped, Converter& converter,
                 const std::string& encoding, std::string_view source, bool spill, FileContent& out,
                 CsvError& error) {
    const std::string path(source);
    std::optional<TextSpill> spilled;
    if (spill) spilled.emplace(path, text.size(), "its text in UTF-8");
    std::size_t at = 0;
    std::string_view pending;
    const char* released = text.data();
    while (at < text.size() || !pending.empty()) {
        if (INTCHK() == 1) {
            error = CsvError{kErrUseInterrupted, std::string(), std::nullopt};
            return false;
        }
        const std::size_t take = std::min(kConvertChunkBytes, text.size() - at);
        std::string_view in(text.data() + at - pending.size(), pending.size() + take);
        at += take;
        if (!converter.convert(in, out)) {
            const auto offset = static_cast<std::size_t>(in.data() - text.data()) + 1;
            error = CsvError{kErrNotInEncoding, path,
                             static_cast<int>(std::min<std::size_t>(offset, INT_MAX)), encoding};
            return false;
        }
        if (take == 0 && !in.empty()) {  // the text ends inside a character
            const auto offset = static_cast<std::size_t>(in.data() - text.data()) + 1;
            error = CsvError{kErrNotInEncoding, path,
                             static_cast<int>(std::min<std::size_t>(offset, INT_MAX)), encoding};
            return false;
        }
        pending = in;
        if (mapped && in.data() - released >= static_cast<std::ptrdiff_t>(kCheckPartBytes)) {
            releaseMappedText(
                std::string_view(released, static_cast<std::size_t>(in.data() - released)));
            released = in.data();
        }
        if (spilled && !spilled->flush(out, at, false, error)) return false;
    }
    if (!spilled) return true;
    return spilled->flush(out, text.size(), true, error) && spilled->finish(out, error);
}

}  // namespace

bool isUtf8(std::string_view text, bool mapped) {
    Utf8Check check{text, mapped, {}};
    const auto bytes = static_cast<std::int64_t>(text.size());
    const int parts = partsFor(bytes, kCheckPartBytes);
    check.valid.assign(static_cast<std::size_t>(parts), 1);
    parallelFor(bytes, parts, checkParts, &check);
    return std::all_of(check.valid.begin(), check.valid.end(), [](char v) { return v != 0; });
}

bool namesUtf8(std::string_view encoding) {
    const std::string upper = upperAscii(encoding);
    return upper == "UTF-8" || upper == "UTF8";
}

bool textAsUtf8(std::string_view text, bool mapped, const std::string& encoding,
                std::string_view source, bool spill, FileContent& converted, bool& used,
                CsvError& error) {
    used = false;
    if (namesUtf8(encoding)) return true;
    if (encoding.empty()) {
        Windows1252Converter converter;
        used = true;
        return convertText(text, mapped, converter, std::string(kWindows1252), source, spill,
                           converted, error);
    }
    const iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        error = CsvError{kErrUnknownEncoding, std::string(source), std::nullopt, encoding};
        return false;
    }
    IconvConverter converter(cd);
    used = true;
    return convertText(text, mapped, converter, encoding, source, spill, converted, error);
}

}  // namespace orv::kernel
