// The pieces the exact moment states share (measures/moment_state.h,
// measures/pairwise_moment_state.h): a chunk's values as integers in a unit of the chunk, their
// products summed in 128-bit runs that never carry and 192-bit totals, and the rounding of a
// correlation from exact numerators.
#ifndef ORV_MEASURES_EXACT_CHUNK_H
#define ORV_MEASURES_EXACT_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/exact_sums.h"

namespace exact_chunk {

// Cases of one chunk, and the widest integer (bits) a value takes in it.
inline constexpr int kChunkCases = 256;
inline constexpr int kNarrowBits = 63;
// The most cases exact sums hold (their counts divide them once, below 2^64).
inline constexpr std::int64_t kMaxCases = std::int64_t{1} << 31;

// Element (i, j), j <= i, 0-based, of a packed lower triangle.
inline std::size_t packedAt(int i, int j) {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2 +
           static_cast<std::size_t>(j);
}

// The unit of sums of values with this range (their last place; any unit when all are 0).
inline int unitOfRange(const exact_sums::Range& r) { return r.any ? r.lowest : 0; }

// The frequencies of n cases as integers (into times), their sum and the bits of the largest;
// false when one is not a whole number from 1 to 2^20.
bool frequenciesOf(const double* frequency, int n, std::int64_t* times, std::int64_t& total,
                   int& bits);

// The binary range of n values: every nonzero value is an integer multiple of 2^lowest, the
// last place of the mantissa of the smallest nonzero magnitude (exponents are monotone in the
// magnitude), and below 2^highest. A deterministic function of the values whatever their order.
exact_sums::Range rangeOfColumn(const double* x, int n);
exact_sums::Range mergedRange(const exact_sums::Range& a, const exact_sums::Range& b);

// The values as integers in the unit 2^unit (those below 2^63 that are integer multiples of
// it); a nonzero value whose last place lies below the unit is marked small and taken as 0.
// True when one is.
// Their sum into `sum`.
bool toUnit(const double* x, int n, int unit, std::int64_t* q, unsigned char* small, __int128& sum);

// A sum over at most 256 cases of products of integers below 2^63: 192 bits, two's complement.
struct Sum192 {
    unsigned __int128 low = 0;
    std::int64_t high = 0;
    void add(__int128 p) {
        const unsigned __int128 before = low;
        low += static_cast<unsigned __int128>(p);
        high += static_cast<std::int64_t>(low < before) - static_cast<std::int64_t>(p < 0);
    }
};

// Sum of a_k b_k over n <= 256 cases, |a| < 2^bitsA, |b| < 2^bitsB.
Sum192 dot(const std::int64_t* a, const std::int64_t* b, int n, int bitsA, int bitsB);
// The sums of a b and of a c at once (b and c below 2^bitsB).
void dot2(const std::int64_t* a, const std::int64_t* b, const std::int64_t* c, int n, int bitsA,
          int bitsB, Sum192& ab, Sum192& ac);
__int128 total(const std::int64_t* a, int n);
// sum += value 2^shift.
void addSum192(exact_sums::Sum& sum, const Sum192& value, int shift);

// r = A / sqrt(B C) from exact numerators: missing when B or C is not positive, 0 when A is 0,
// exactly +-1 when A^2 = B C, else within 2.25 ulp and never outside [-1, 1].
double correlationOf(const exact_sums::Sum& a, const exact_sums::Sum& b, const exact_sums::Sum& c,
                     double missing);

// The byte form of the states: little-endian integers, a head of magic, version, variables,
// exactness and cases, then each variable's range and the sums' limbs.
struct StateHead {
    std::uint32_t variables = 0;
    bool exact = true;
    std::int64_t cases = 0;
};
inline constexpr std::size_t kHeadBytes = 21;
inline constexpr std::size_t kRangeBytes = 9;
inline constexpr std::size_t kSumBytes = 8 * exact_sums::kSumLimbs;
void putHead(std::vector<unsigned char>& out, std::uint32_t magic, const StateHead& head);
void putRange(std::vector<unsigned char>& out, const exact_sums::Range& r);
void putSum(std::vector<unsigned char>& out, const exact_sums::Sum& s);
void putInteger(std::vector<unsigned char>& out, std::uint64_t value, int bytes);
// Readers that advance p; false when the bytes are not well formed (the head: of this magic and
// version, 1 to maxVariables variables, at most kMaxCases cases; a range of an exact state: one
// the sums can hold).
bool getHead(const unsigned char*& p, std::size_t size, std::uint32_t magic,
             std::uint32_t maxVariables, StateHead& head);
// The head of a state that comes plain (magic `plain`) or weighted (magic `weighted`): which, in
// `isWeighted`; false as getHead when it is neither.
bool getPlainOrWeightedHead(const unsigned char*& p, std::size_t size, std::uint32_t plain,
                            std::uint32_t weighted, std::uint32_t maxVariables, StateHead& head,
                            bool& isWeighted);
bool getRange(const unsigned char*& p, bool exact, exact_sums::Range& r);
void getSum(const unsigned char*& p, exact_sums::Sum& s);
std::uint64_t getInteger(const unsigned char*& p, int bytes);

}  // namespace exact_chunk

#endif  // ORV_MEASURES_EXACT_CHUNK_H
