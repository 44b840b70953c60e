// Sample selection of the data file: which cases (0-based positions in file order) a command
// reads. The selection is made by parse_sample from the command line and lasts until
// clear_sample; it applies to every by-group.
//
// Syntax after the word SAMPLE (keywords may be shortened to their first two letters):
//   first-last | first TO last      cases first to last of the file, counted from 1 in file
//                                   order (last is cut to the number of cases)
//   RANDOM k [SEED s]               k cases drawn at random without replacement (all cases
//                                   when the file has no more than k)
//   FRACTION f [SEED s]             every case independently with probability f, 0 < f <= 1
// The random forms are reproducible: the same file, k or f and seed give the same cases
// whatever the compiler or standard library. Without SEED the seed is kDefaultSampleSeed.
#ifndef ORV_KERNEL_DATA_SAMPLE_H
#define ORV_KERNEL_DATA_SAMPLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::kernel {

inline constexpr std::uint64_t kDefaultSampleSeed = 20250101;

// The selection algorithms; the results are ascending positions.
// Cases first..last (1-based, first <= last, both within the file).
std::vector<std::uint32_t> selectCaseRange(std::size_t first, std::size_t last);
// Selection sampling (Knuth, TAOCP vol. 2, 3.4.2, Algorithm S): exactly min(k, fileCases)
// cases, every subset of that size equally likely.
std::vector<std::uint32_t> selectRandomCases(std::size_t fileCases, std::size_t k,
                                             std::uint64_t seed);
// Bernoulli sampling: each case independently with probability fraction.
std::vector<std::uint32_t> selectCaseFraction(std::size_t fileCases, double fraction,
                                              std::uint64_t seed);
// A uniform number in [0, 1) from the top 53 bits of one std::mt19937_64 output (the engine's
// sequence is fixed by the C++ standard; its distributions are not, so none is used).
double uniformFromBits(std::uint64_t bits);

// ----- hooks into the open data file (data_file.cpp) -----
std::size_t dataFileCaseCount();  // cases of the whole file, 0 without a file
// Restricts the file to `cases` (ascending) and rebuilds the by-groups (the first is current).
// False (the error reported, no selection in force) when memory ran out.
bool applySampleSelection(std::vector<std::uint32_t> cases);
// Removes the selection and rebuilds the by-groups; nothing when no selection is in force.
void clearSampleSelection();
bool sampleSelectionActive();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_SAMPLE_H
