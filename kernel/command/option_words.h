// Option words: which typed word selects which option keyword, for every command that takes
// options after a '/' (the module's commands, SAVE), and the hints after a word that selects
// none.
//
// A word selects a keyword when it is the keyword shortened to at least two letters (PA, PAIR,
// PAIRWISE) or the whole keyword followed by more letters (PROBABILITIES for PROB, ITERATIONS
// for ITER). A keyword of one or two letters is never extended, since the longer word is
// another word (EMPTY is no EM, and TOLERANCE belongs to TOLERANCE, not to T); a one-letter
// keyword (T) is selected by itself only. Letters are compared case-blind. Any other word is
// no option at all, so a slip of the keyboard is reported instead of changing the analysis.
#ifndef ORV_KERNEL_COMMAND_OPTION_WORDS_H
#define ORV_KERNEL_COMMAND_OPTION_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// The fewest letters of a keyword that select it.
inline constexpr std::size_t kShortestOptionAbbreviation = 2;

bool optionWordSelects(std::string_view word, std::string_view keyword);

// The first keyword of `keywords` that `word` selects, or -1.
int selectedOption(std::string_view word, const std::vector<std::string>& keywords);

// The option keywords of the command being parsed (declared by the command, in the order they
// are tried; forgotten with the next command line), for the hints below.
void declareOptionWords(const std::vector<std::string>& keywords);
const std::vector<std::string>& declaredOptionWords();

// Prints "Did you mean ...?" with the declared keywords closest to an unknown option word.
void printOptionHint(std::string_view word);

// Splits a blank-separated list of keywords.
std::vector<std::string> splitKeywords(std::string_view text);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_COMMAND_OPTION_WORDS_H
