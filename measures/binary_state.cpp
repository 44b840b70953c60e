/*
 * Moves the pair tables between the running arrays of doubles and whole 64-bit counts, adds two
 * such states, and writes or reads them as bytes. A state is filled by take or deserialise, grows
 * by merge, and leaves through give or serialise. The three that change a state test everything
 * before they touch it, so a false return leaves it as it was.
 */
#include "measures/binary_state.h"

#include <utility>

#include "measures/exact_chunk.h"

namespace {

constexpr std::uint32_t kMagic = 0x4256524Fu;  // "ORVB" read little-endian
constexpr std::uint32_t kMaxSerialVariables = 1 << 16;
constexpr auto kMaxWhole = static_cast<std::uint64_t>(BinaryTablesState::kMaxCount);

// The pairs include each variable with itself: 3 variables make 6 pairs, so 30 counts, 24 cells
// and then 6 totals.
std::size_t countsOf(std::size_t nvar) { return 5 * (nvar * (nvar + 1) / 2); }

}  // namespace

bool BinaryTablesState::take(const double* tables, const double* totals, int nvar,
                             std::int64_t casesRead) {
    if (nvar < 1 || casesRead < 0 || casesRead > exact_chunk::kMaxCases) return false;
    const std::size_t n = countsOf(static_cast<std::size_t>(nvar));
    const std::size_t cells = n / 5 * 4;
    std::vector<std::uint64_t> counts;
    try {
        counts.resize(n);
    } catch (...) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double x = k < cells ? tables[k] : totals[k - cells];
        // Written as a negated range test so that NaN fails too; it also comes first because
        // casting a double outside the integer's range is undefined. A count of 2.5 casts to 2 and
        // is refused.
        if (!(x >= 0.0 && x <= kMaxCount) ||
            x != static_cast<double>(static_cast<std::uint64_t>(x)))
            return false;
        counts[k] = static_cast<std::uint64_t>(x);
    }
    nvar_ = nvar;
    cases_ = casesRead;
    counts_.swap(counts);
    return true;
}

void BinaryTablesState::give(double* tables, double* totals) const {
    const std::size_t cells = counts_.size() / 5 * 4;
    for (std::size_t k = 0; k < counts_.size(); ++k)
        (k < cells ? tables[k] : totals[k - cells]) = static_cast<double>(counts_[k]);
}

bool BinaryTablesState::merge(const BinaryTablesState& other) {
    if (other.nvar_ != nvar_ || cases_ > exact_chunk::kMaxCases - other.cases_) return false;
    // All sums are tested before one is added, or a refusal would leave the tables half merged.
    // Subtracting from the limit cannot wrap, as no held count exceeds it.
    for (std::size_t k = 0; k < counts_.size(); ++k)
        if (counts_[k] > kMaxWhole - other.counts_[k]) return false;
    for (std::size_t k = 0; k < counts_.size(); ++k) counts_[k] += other.counts_[k];
    cases_ += other.cases_;
    return true;
}

std::vector<unsigned char> BinaryTablesState::serialise() const {
    std::vector<unsigned char> out;
    try {
        out.reserve(exact_chunk::kHeadBytes + 8 * counts_.size());
        exact_chunk::putHead(
            out, kMagic, exact_chunk::StateHead{static_cast<std::uint32_t>(nvar_), true, cases_});
        for (const std::uint64_t c : counts_) exact_chunk::putInteger(out, c, 8);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool BinaryTablesState::deserialise(const unsigned char* bytes, std::size_t size) {
    const unsigned char* p = bytes;
    exact_chunk::StateHead head;
    if (!exact_chunk::getHead(p, size, kMagic, kMaxSerialVariables, head) || !head.exact)
        return false;
    const std::size_t n = countsOf(head.variables);
    // The exact length is settled before the loop reads 8 bytes per count.
    if (size != exact_chunk::kHeadBytes + 8 * n) return false;
    BinaryTablesState read;
    try {
        read.counts_.resize(n);
    } catch (...) {
        return false;
    }
    for (std::uint64_t& c : read.counts_) {
        c = exact_chunk::getInteger(p, 8);
        // This bound also keeps the four-cell sum below within 64 bits (at most 2^55).
        if (c > kMaxWhole) return false;
    }
    // Each pair's total is the sum of its cells.
    const std::size_t npack = n / 5;
    // With 6 pairs, pair 2 has its cells at 2, 8, 14 and 20 and its total at 26.
    for (std::size_t k = 0; k < npack; ++k) {
        const std::uint64_t* c = read.counts_.data();
        if (c[k] + c[k + npack] + c[k + 2 * npack] + c[k + 3 * npack] != c[k + 4 * npack])
            return false;
    }
    read.nvar_ = static_cast<int>(head.variables);
    read.cases_ = head.cases;
    *this = std::move(read);
    return true;
}
