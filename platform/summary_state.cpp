/*
 * Turns the summaries of a group's variables into a byte string of fixed-width fields and back,
 * and folds the summaries of later cases into those of earlier ones. The writer and the reader
 * walk the same field order, so a change to one needs the same change to the other, to the size
 * constants and to the version byte. Reading and merging build their result in a local object that
 * is moved into the caller's only at the end, so a failure leaves the caller's state as it was.
 */
#include "platform/summary_state.h"

#include <bit>
#include <cstring>

namespace summary_state {
namespace {

constexpr unsigned char kMagic[4] = {'O', 'R', 'V', 'D'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeadBytes = 4 + 1 + 4;             // magic, version, variables
// Comes to 54 bytes plus 16 per limb. deserialise demands a total size that matches exactly, so a
// field added to the loops must be counted here too.
constexpr std::size_t kColumnBytes = 1 + 8 + 8 + 8 + 8    // type, valid, missing, extremes
                                     + 1 + 4 + 4 + 4 + 8  // range, unit, count
                                     + 2 * 8 * exact_sums::kSumLimbs;
constexpr std::uint32_t kMaxVariables = 1u << 20;

// Writes the least significant byte first whatever the machine's own order: put(out, 0x0102, 2)
// appends 02, then 01. Bits above the given width are dropped.
void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

// Moves p past the bytes read, so consecutive calls walk the fields. It checks no bound: the
// caller must have compared the size first.
std::uint64_t get(const unsigned char*& p, int bytes) {
    std::uint64_t value = 0;
    for (int k = 0; k < bytes; ++k) value |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    p += bytes;
    return value;
}

void putSum(std::vector<unsigned char>& out, const exact_sums::Sum& s) {
    for (const std::uint64_t limb : s.limb) put(out, limb, 8);
}

void getSum(const unsigned char*& p, exact_sums::Sum& s) {
    for (std::uint64_t& limb : s.limb) limb = get(p, 8);
}

}  // namespace

std::vector<unsigned char> serialise(const GroupState& state) {
    std::vector<unsigned char> out;
    try {
        out.reserve(kHeadBytes + state.size() * kColumnBytes);
        out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
        out.push_back(kVersion);
        put(out, state.size(), 4);
        for (const ColumnState& c : state) {
            put(out, c.isText ? 1 : 0, 1);
            put(out, c.valid, 8);
            put(out, c.missing, 8);
            // The bit pattern is stored rather than a decimal text, so an extreme comes back to
            // the last bit, the sign of a zero included.
            put(out, std::bit_cast<std::uint64_t>(c.minimum), 8);
            put(out, std::bit_cast<std::uint64_t>(c.maximum), 8);
            const exact_sums::Range& r = c.sums.range;
            put(out, (r.finite ? 1u : 0u) | (r.any ? 2u : 0u), 1);
            // A negative exponent or unit travels in two's complement, -1 as FF FF FF FF, and the
            // int32 cast in deserialise restores the sign.
            put(out, static_cast<std::uint32_t>(r.lowest), 4);
            put(out, static_cast<std::uint32_t>(r.highest), 4);
            put(out, static_cast<std::uint32_t>(c.sums.unit), 4);
            put(out, static_cast<std::uint64_t>(c.sums.count), 8);
            putSum(out, c.sums.sum);
            putSum(out, c.sums.squares);
        }
    } catch (...) {
        // An empty result can only mean failure, since even a state of no variables has its nine
        // head bytes.
        out.clear();
    }
    return out;
}

bool deserialise(const unsigned char* bytes, std::size_t size, GroupState& state) {
    if (!bytes || size < kHeadBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        bytes[4] != kVersion)
        return false;
    const unsigned char* p = bytes + 5;
    const std::uint64_t n = get(p, 4);
    // Both tests come before the resize: the cap on n keeps the product small, and the size match
    // means memory is requested only for columns whose bytes are really there.
    if (n > kMaxVariables || size != kHeadBytes + n * kColumnBytes) return false;
    GroupState read;
    try {
        read.resize(n);
    } catch (...) {
        return false;
    }
    for (ColumnState& c : read) {
        const std::uint64_t type = get(p, 1);
        c.isText = type == 1;
        c.valid = get(p, 8);
        c.missing = get(p, 8);
        c.minimum = std::bit_cast<double>(get(p, 8));
        c.maximum = std::bit_cast<double>(get(p, 8));
        const std::uint64_t flags = get(p, 1);
        exact_sums::Range& r = c.sums.range;
        r.finite = (flags & 1u) != 0;
        r.any = (flags & 2u) != 0;
        r.lowest = static_cast<std::int32_t>(get(p, 4));
        r.highest = static_cast<std::int32_t>(get(p, 4));
        c.sums.unit = static_cast<std::int32_t>(get(p, 4));
        c.sums.count = static_cast<std::int64_t>(get(p, 8));
        getSum(p, c.sums.sum);
        getSum(p, c.sums.squares);
        // The sums are those of the valid values, in the unit their range gives.
        int unit = 0;
        // Text columns skip the comparison of count and unit, as their sums are not used. The sign
        // of count is tested first, before its cast to unsigned.
        if (type > 1 || flags > 3 || c.sums.count < 0 ||
            (!c.isText && (static_cast<std::uint64_t>(c.sums.count) != c.valid ||
                           !exact_sums::unitOf(r, unit) || unit != c.sums.unit)))
            return false;
    }
    state = std::move(read);
    return true;
}

MergeOutcome merge(GroupState& into, const GroupState& later) {
    if (into.size() != later.size()) return MergeOutcome::Mismatch;
    // A variable without a value in one part (a text column of missing values only reads as
    // numeric) takes the type of the other.
    for (std::size_t v = 0; v < into.size(); ++v)
        if (into[v].isText != later[v].isText && into[v].valid > 0 && later[v].valid > 0)
            return MergeOutcome::Mismatch;
    // Changes go into a copy, because mergeColumnSums may refuse a later variable after earlier
    // ones have already been merged.
    GroupState merged;
    try {
        merged = into;
    } catch (...) {
        return MergeOutcome::NoMemory;
    }
    for (std::size_t v = 0; v < merged.size(); ++v) {
        ColumnState& a = merged[v];
        const ColumnState& b = later[v];
        // With no values so far there is nothing to add to: type, sums and extremes are taken over
        // whole, and only the counts are added.
        if (a.valid == 0 && b.valid > 0) {
            a.isText = b.isText;
            a.sums = b.sums;
            a.minimum = b.minimum;
            a.maximum = b.maximum;
            a.valid += b.valid;
            a.missing += b.missing;
            continue;
        }
        if (!a.isText && b.valid > 0) {
            if (!exact_sums::mergeColumnSums(a.sums, b.sums)) return MergeOutcome::NotExact;
            // The strict comparison keeps the earlier value on a tie, which shows when 0.0 meets
            // -0.0.
            if (a.valid == 0 || b.minimum < a.minimum) a.minimum = b.minimum;
            if (a.valid == 0 || b.maximum > a.maximum) a.maximum = b.maximum;
        }
        a.valid += b.valid;
        a.missing += b.missing;
    }
    into = std::move(merged);
    return MergeOutcome::Merged;
}

}  // namespace summary_state
