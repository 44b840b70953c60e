// The sums of one EM pass (the E-step over the cases) as a state that adds cases, merges with
// the state of other cases and travels as bytes: W (the sum of the case weights), l (the
// log-likelihood), w x̂_j (the weighted completed values) and w E[x_i x_j] (the weighted second
// moments, packed lower triangle). Every case's terms are rounded doubles as the E-step makes
// them; their sums are kept exactly, in long fixed-point accumulators that span the whole range
// of a double (Kulisch's exact accumulator, in 32-bit digits held in 64-bit words so that
// carries wait), and rounded to a double once, correctly, by finish(). So a merge never rounds:
// the sums of a pass are the same bits whichever way its cases are split into parts, threads or
// processes, and in whatever order the parts come.
#ifndef ORV_ESTIMATION_EM_STATE_H
#define ORV_ESTIMATION_EM_STATE_H

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

class EmPassState {
public:
    // Digits of one accumulator: bit 0 of digit 0 is 2^-1074, the last place of the smallest
    // double; a term reaches digit 65 at most, and the top digit takes the carries.
    static constexpr int kDigits = 68;

    // An empty state of n variables; false when memory ran out.
    bool reset(int n);
    // An empty state of `count` plain sums, added with addTerms (the present values of a
    // missing-data pattern, for Little's test); variables() is then -1.
    bool resetPlain(int count);
    int variables() const { return n_; }
    std::int64_t cases() const { return cases_; }
    // Bytes of one state of n variables while it adds and merges.
    static std::size_t bytesFor(int n);

    // Adds the terms of one case: its weight, its log-likelihood contribution, w x̂ (n values)
    // and w E[x x'] (n (n + 1) / 2 values, packed).
    void addCase(double weight, double logLikelihood, const double* meanTerms,
                 const double* momentTerms);
    // Adds one term to each plain sum (a state made by resetPlain): terms[s], s < count.
    void addTerms(const double* terms);
    // Sum s, rounded once from its exact value (of a plain state: s < count).
    double value(int s);
    // this += other (the same variables; false, unchanged, otherwise).
    bool merge(EmPassState& other);
    void clear();

    // The sums, each rounded once from its exact value (a term that is not finite makes its sum
    // that term, or NaN for terms of both signs).
    void finish(double& weightSum, double& logLikelihood, double* meanSums, double* momentSums);

    // Little-endian, versioned byte form ("ORVE"); deserialise is false, the state unchanged,
    // when the bytes are not a well-formed state.
    std::vector<unsigned char> serialise();
    bool deserialise(const unsigned char* bytes, std::size_t size);

private:
    // Accumulators in order: W, l, the n mean sums, the p moment sums.
    int n_ = 0;
    int sums_ = 0;
    std::int64_t cases_ = 0;
    std::int64_t sinceCarry_ = 0;       // terms added to each accumulator since the last carry
    std::vector<std::int64_t> digits_;  // sums_ x kDigits
    std::vector<double> special_;       // per accumulator: the sum of its non-finite terms
    std::vector<unsigned char> hasSpecial_;

    // The fast path of a sum: the terms near its largest ones, added as 128-bit integers in
    // units 2^base (counted from 2^-1074) while their last bit lies from base to
    // base + kWindowTop, so below 2^(kWindowTop + 53) each: 2^28 of them stay below 2^127.
    // Smaller terms go straight to the digits; a larger one moves the window up to it.
    static constexpr int kWindowTop = 42;
    static constexpr int kWindowBelow = 20;
    struct Window {
        unsigned __int128 sum[2] = {0, 0};  // the positive terms and the magnitudes of the negative
        int base = -1;                      // -1: no window yet
    };
    std::vector<Window> window_;

    // value 2^position (counted from 2^-1074, value below 2^127 in magnitude) into the digits.
    static void addToDigits(std::int64_t* digits, __int128 value, int position);
    static void flushWindow(Window& w, std::int64_t* digits);
    void flushWindows();
    void addSpecial(int s, double x);
    std::int64_t* accumulator(int s) {
        return digits_.data() + static_cast<std::size_t>(s) * kDigits;
    }
    const std::int64_t* accumulator(int s) const {
        return digits_.data() + static_cast<std::size_t>(s) * kDigits;
    }
    // The terms into the sums first, first + 1, ... (count of them).
    void addTerms(Window* windows, std::int64_t* digits, const double* terms, int count, int first);
    // Sizes the state for `sums` accumulators, all 0, n its variables (-1: plain sums).
    bool allocate(int n, std::size_t sums);
    // Every digit but the top into [0, 2^32), the carries moved up.
    void carry();
};

// The correctly rounded double of an accumulator in carried form (digits 0 .. kDigits-2 in
// [0, 2^32), the top one signed). Exposed for its tests.
double RoundAccumulator(const std::int64_t* digits);

inline void EmPassState::addTerms(Window* windows, std::int64_t* digits, const double* terms,
                                  int count, int first) {
    for (int t = 0; t < count; ++t) {
        const double x = terms[t];
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        if ((bits << 1) == 0) continue;  // +0 or -0
        const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
        const int s = first + t;
        if (exponent == 0x7ff) {
            addSpecial(s, x);
            continue;
        }
        // The mantissa as an integer and the position of its last bit, counted from 2^-1074.
        const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) |
                                       (static_cast<std::uint64_t>(exponent != 0) << 52);
        const int position = exponent - (exponent != 0 ? 1 : 0);
        Window& w = windows[s];
        std::int64_t* d = digits + static_cast<std::size_t>(s) * kDigits;
        int offset = position - w.base;
        if (offset > kWindowTop || w.base < 0) {
            // Above the window (or none yet): the window moves up to this term.
            flushWindow(w, d);
            w.base = std::max(position - kWindowBelow, 0);
            offset = position - w.base;
        }
        if (offset >= 0) {
            // mantissa 2^offset (offset <= kWindowTop < 63) as two words, without a 128-bit
            // shift, into the window of its sign.
            const std::uint64_t low = mantissa << offset;
            const std::uint64_t high = (mantissa >> 1) >> (63 - offset);
            w.sum[bits >> 63] += (static_cast<unsigned __int128>(high) << 64) | low;
            continue;
        }
        const auto m = static_cast<std::int64_t>(mantissa);
        addToDigits(d, (bits >> 63) != 0 ? -m : m, position);
    }
}

#endif  // ORV_ESTIMATION_EM_STATE_H
