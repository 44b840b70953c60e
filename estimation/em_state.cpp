// The exact sums of one EM pass. A finite double is m 2^(e - 1075) with m an integer below 2^53
// (e the biased exponent, m 2^-1074 for a subnormal): shifted to the accumulator's fixed point
// it covers at most three 32-bit digits, each added to its 64-bit word. A word takes 2^31 such
// additions before it could overflow, so the carries are moved up only every 2^30 cases (and
// before a merge, a finish or the byte form). Nothing is rounded until finish.
#include "estimation/em_state.h"

#include <cmath>
#include <limits>
#include <utility>
#include <algorithm>

namespace {

constexpr std::uint32_t kMagic = 0x4556524Fu;  // "ORVE" read little-endian: the EM pass state
constexpr unsigned char kVersion = 2;
// A term adds below 2^32 to a digit's word, a window's flush below 2^34: 2^28 of either keep
// the words below 2^62.
constexpr std::int64_t kTermsBeforeCarry = std::int64_t{1} << 28;
constexpr int kMaxSerialVariables = 1 << 16;
constexpr int kMaxPlainSums = 1 << 20;
constexpr std::int64_t kDigitBase = std::int64_t{1} << 32;

void carryDigits(std::int64_t* d) {
    std::int64_t carry = 0;
    for (int k = 0; k < EmPassState::kDigits - 1; ++k) {
        const std::int64_t v = d[k] + carry;
        carry = v >> 32;  // floor: the digit left is v - 2^32 floor(v / 2^32), in [0, 2^32)
        d[k] = v - carry * kDigitBase;
    }
    d[EmPassState::kDigits - 1] += carry;
}

bool bitAt(const std::int64_t* d, int k) { return ((d[k >> 5] >> (k & 31)) & 1) != 0; }

// Any bit below position k (exclusive) set.
bool anyBitBelow(const std::int64_t* d, int k) {
    for (int digit = 0; digit < (k >> 5); ++digit)
        if (d[digit] != 0) return true;
    const int within = k & 31;
    return within > 0 && (d[k >> 5] & ((std::int64_t{1} << within) - 1)) != 0;
}

void putBytes(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

struct Reader {
    const unsigned char* at;
    std::size_t left;
    bool take(std::uint64_t& value, int bytes) {
        if (left < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        for (int k = 0; k < bytes; ++k) value |= static_cast<std::uint64_t>(at[k]) << (8 * k);
        at += bytes;
        left -= static_cast<std::size_t>(bytes);
        return true;
    }
};

}  // namespace

double RoundAccumulator(const std::int64_t* carried) {
    constexpr int kTop = EmPassState::kDigits - 1;
    std::int64_t d[EmPassState::kDigits];
    for (int k = 0; k <= kTop; ++k) d[k] = carried[k];
    const bool negative = d[kTop] < 0;
    if (negative) {
        // -v in carried form: every word negated, then carried again (the top becomes >= 0).
        for (int k = 0; k <= kTop; ++k) d[k] = -d[k];
        carryDigits(d);
    }
    int top = kTop;
    while (top >= 0 && d[top] == 0) --top;
    if (top < 0) return 0.0;
    // The top word holds carries only: a few bits above 2^2176, far beyond any double.
    if (top == kTop)
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    const int highest = 32 * top + (63 - __builtin_clzll(static_cast<std::uint64_t>(d[top])));
    double magnitude = 0.0;
    if (highest < 53) {
        // Below 2^53 units of 2^-1074: a subnormal or small normal double holds it exactly.
        const std::uint64_t units = static_cast<std::uint64_t>(d[0]) |
                                    (top >= 1 ? static_cast<std::uint64_t>(d[1]) << 32 : 0);
        magnitude = std::ldexp(static_cast<double>(units), -1074);
    } else {
        // The 53 bits from the highest, rounded to nearest, ties to even, on the bits below.
        const int last = highest - 52;
        std::uint64_t mantissa = 0;
        for (int k = highest; k >= last; --k) mantissa = (mantissa << 1) | (bitAt(d, k) ? 1 : 0);
        const bool half = bitAt(d, last - 1);
        const bool rest = anyBitBelow(d, last - 1);
        int exponent = last - 1074;
        if (half && (rest || (mantissa & 1) != 0)) {
            ++mantissa;
            if (mantissa == (std::uint64_t{1} << 53)) {
                mantissa >>= 1;
                ++exponent;
            }
        }
        // The value is at least 2^(53 - 1074): a normal double, or beyond the largest (inf).
        magnitude = std::ldexp(static_cast<double>(mantissa), exponent);
    }
    return negative ? -magnitude : magnitude;
}

std::size_t EmPassState::bytesFor(int n) {
    const std::size_t sums = 2 + static_cast<std::size_t>(n) +
                             static_cast<std::size_t>(n) * (n + 1) / 2;
    return sums * (kDigits * sizeof(std::int64_t) + sizeof(double) + 1);
}

bool EmPassState::allocate(int n, std::size_t sums) {
    n_ = 0;
    sums_ = 0;
    try {
        digits_.assign(sums * kDigits, 0);
        special_.assign(sums, 0.0);
        hasSpecial_.assign(sums, 0);
        window_.assign(sums, Window{});
    } catch (...) {
        return false;
    }
    n_ = n;
    sums_ = static_cast<int>(sums);
    cases_ = 0;
    sinceCarry_ = 0;
    return true;
}

bool EmPassState::reset(int n) {
    if (n < 0 || n > kMaxSerialVariables) return false;
    const auto un = static_cast<std::size_t>(n);
    return allocate(n, 2 + un + un * (un + 1) / 2);
}

bool EmPassState::resetPlain(int count) {
    if (count < 0 || count > kMaxPlainSums) return false;
    return allocate(-1, static_cast<std::size_t>(count));
}

void EmPassState::addTerms(const double* terms) {
    if (sinceCarry_ >= kTermsBeforeCarry) carry();
    addTerms(window_.data(), digits_.data(), terms, sums_, 0);
    ++cases_;
    ++sinceCarry_;
}

double EmPassState::value(int s) {
    flushWindow(window_[static_cast<std::size_t>(s)], accumulator(s));
    const auto ss = static_cast<std::size_t>(s);
    if (hasSpecial_[ss]) return special_[ss];
    std::int64_t d[kDigits];
    std::memcpy(d, accumulator(s), sizeof d);
    carryDigits(d);
    return RoundAccumulator(d);
}

void EmPassState::clear() {
    std::fill(digits_.begin(), digits_.end(), 0);
    std::fill(special_.begin(), special_.end(), 0.0);
    std::fill(hasSpecial_.begin(), hasSpecial_.end(), 0);
    std::fill(window_.begin(), window_.end(), Window{});
    cases_ = 0;
    sinceCarry_ = 0;
}

void EmPassState::addToDigits(std::int64_t* digits, __int128 value, int position) {
    // value = high 2^64 + low (low unsigned, high signed), shifted by position mod 32 and added
    // in 32-bit pieces from digit position / 32 up: unsigned pieces and a signed top one.
    const int shift = position & 31;
    std::int64_t* d = digits + (position >> 5);
    const auto low = static_cast<unsigned __int128>(static_cast<std::uint64_t>(value)) << shift;
    const __int128 high = static_cast<__int128>(static_cast<std::int64_t>(value >> 64)) << shift;
    d[0] += static_cast<std::int64_t>(static_cast<std::uint32_t>(low));
    d[1] += static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 32));
    d[2] += static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 64)) +
            static_cast<std::int64_t>(static_cast<std::uint32_t>(high));
    d[3] += static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 32));
    d[4] += static_cast<std::int64_t>(high >> 64);
}

void EmPassState::flushWindow(Window& w, std::int64_t* digits) {
    // Each of the two sums is below 2^123 (2^28 terms below 2^95): their difference fits.
    const __int128 sum = static_cast<__int128>(w.sum[0]) - static_cast<__int128>(w.sum[1]);
    if (sum != 0) addToDigits(digits, sum, w.base);
    w.sum[0] = 0;
    w.sum[1] = 0;
}

void EmPassState::flushWindows() {
    for (int s = 0; s < sums_; ++s)
        flushWindow(window_[static_cast<std::size_t>(s)], accumulator(s));
}

void EmPassState::addSpecial(int s, double x) {
    special_[static_cast<std::size_t>(s)] += x;
    hasSpecial_[static_cast<std::size_t>(s)] = 1;
}

void EmPassState::carry() {
    flushWindows();
    for (int s = 0; s < sums_; ++s) carryDigits(accumulator(s));
    sinceCarry_ = 0;
}

void EmPassState::addCase(double weight, double logLikelihood, const double* meanTerms,
                          const double* momentTerms) {
    if (sinceCarry_ >= kTermsBeforeCarry) carry();
    const double first[2] = {weight, logLikelihood};
    Window* windows = window_.data();
    std::int64_t* digits = digits_.data();
    addTerms(windows, digits, first, 2, 0);
    addTerms(windows, digits, meanTerms, n_, 2);
    addTerms(windows, digits, momentTerms, sums_ - 2 - n_, 2 + n_);
    ++cases_;
    ++sinceCarry_;
}

bool EmPassState::merge(EmPassState& other) {
    if (other.n_ != n_ || other.sums_ != sums_) return false;  // also plain against not
    carry();
    other.carry();
    std::int64_t theirs[kDigits];
    for (int s = 0; s < sums_; ++s) {
        std::memcpy(theirs, other.accumulator(s), sizeof theirs);
        carryDigits(theirs);
        std::int64_t* mine = accumulator(s);
        for (int k = 0; k < kDigits; ++k) mine[k] += theirs[k];
        carryDigits(mine);
        const auto ss = static_cast<std::size_t>(s);
        if (other.hasSpecial_[ss]) {
            special_[ss] += other.special_[ss];
            hasSpecial_[ss] = 1;
        }
    }
    cases_ += other.cases_;
    return true;
}

void EmPassState::finish(double& weightSum, double& logLikelihood, double* meanSums,
                         double* momentSums) {
    weightSum = value(0);
    logLikelihood = value(1);
    for (int j = 0; j < n_; ++j) meanSums[j] = value(2 + j);
    const int p = sums_ - 2 - n_;
    for (int e = 0; e < p; ++e) momentSums[e] = value(2 + n_ + e);
}

// Header: magic (4), version (1), variables (4, two's complement: -1 for plain sums), sums (4),
// cases (8). Then per accumulator: a flag byte
// (bit 0: a non-finite sum follows as 8 bytes), the first digit that is not zero and the number
// of digits (1 byte each), and those digits in carried form, 8 bytes each.
std::vector<unsigned char> EmPassState::serialise() {
    flushWindows();
    std::vector<unsigned char> out;
    putBytes(out, kMagic, 4);
    out.push_back(kVersion);
    putBytes(out, static_cast<std::uint32_t>(n_), 4);
    putBytes(out, static_cast<std::uint32_t>(sums_), 4);
    putBytes(out, static_cast<std::uint64_t>(cases_), 8);
    std::int64_t d[kDigits];
    for (int s = 0; s < sums_; ++s) {
        const auto ss = static_cast<std::size_t>(s);
        out.push_back(hasSpecial_[ss] ? 1 : 0);
        if (hasSpecial_[ss]) {
            std::uint64_t bits;
            std::memcpy(&bits, &special_[ss], sizeof bits);
            putBytes(out, bits, 8);
        }
        std::memcpy(d, accumulator(s), sizeof d);
        carryDigits(d);
        int first = 0;
        while (first < kDigits && d[first] == 0) ++first;
        int last = kDigits - 1;
        while (last >= first && d[last] == 0) --last;
        const int count = last >= first ? last - first + 1 : 0;
        out.push_back(static_cast<unsigned char>(count > 0 ? first : 0));
        out.push_back(static_cast<unsigned char>(count));
        for (int k = 0; k < count; ++k) putBytes(out, static_cast<std::uint64_t>(d[first + k]), 8);
    }
    return out;
}

bool EmPassState::deserialise(const unsigned char* bytes, std::size_t size) {
    if (!bytes) return false;
    Reader r{bytes, size};
    std::uint64_t magic = 0, version = 0, variables = 0, sums = 0, cases = 0;
    if (!r.take(magic, 4) || magic != kMagic || !r.take(version, 1) || version != kVersion ||
        !r.take(variables, 4) || !r.take(sums, 4) || !r.take(cases, 8) ||
        static_cast<std::int64_t>(cases) < 0)
        return false;
    EmPassState read;
    const bool plain = variables == 0xFFFFFFFFu;
    if (plain ? !read.resetPlain(static_cast<int>(std::min<std::uint64_t>(sums, kMaxPlainSums + 1)))
              : variables > kMaxSerialVariables || !read.reset(static_cast<int>(variables)))
        return false;
    if (static_cast<std::uint64_t>(read.sums_) != sums) return false;
    read.cases_ = static_cast<std::int64_t>(cases);
    for (int s = 0; s < read.sums_; ++s) {
        const auto ss = static_cast<std::size_t>(s);
        std::uint64_t flag = 0, first = 0, count = 0;
        if (!r.take(flag, 1) || flag > 1) return false;
        if (flag == 1) {
            std::uint64_t bits = 0;
            if (!r.take(bits, 8)) return false;
            double special;
            std::memcpy(&special, &bits, sizeof special);
            if (std::isfinite(special)) return false;
            read.special_[ss] = special;
            read.hasSpecial_[ss] = 1;
        }
        if (!r.take(first, 1) || !r.take(count, 1) || first + count > kDigits) return false;
        std::int64_t* d = read.accumulator(s);
        for (std::uint64_t k = 0; k < count; ++k) {
            std::uint64_t word = 0;
            if (!r.take(word, 8)) return false;
            const auto digit = static_cast<std::int64_t>(word);
            // Carried form: every digit but the top one in [0, 2^32).
            if (first + k < kDigits - 1 && (digit < 0 || digit >= kDigitBase)) return false;
            d[first + k] = digit;
        }
    }
    if (r.left != 0) return false;
    *this = std::move(read);
    return true;
}
