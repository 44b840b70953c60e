// "Did you mean ...?": the words of a known list that lie closest to a word the user typed, for
// the hints that follow an unknown command word, option or variable name.
//
// Closeness is the optimal string alignment distance (Levenshtein distance with transpositions
// of two adjacent characters counted as one edit; Damerau 1964), over ASCII letters folded to
// upper case, since command words and variable names are case-blind. A known word is offered
// only when that distance is at most a third of the longer of the two words (and at least 1),
// so a short typo finds its word and an unrelated name is never offered; and, of those, only
// the nearest and the ones a single edit further away, so a clear slip gets one answer (and a
// spelling met exactly, a variable's header, say, is the only answer).
#ifndef ORV_KERNEL_SUGGESTIONS_H
#define ORV_KERNEL_SUGGESTIONS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::kernel {

// At most this many words are offered in one hint.
inline constexpr std::size_t kMaxSuggestions = 3;

// Message of catalogue 1 (message space) that carries the hint: "Did you mean {s}?".
inline constexpr int kMsgDidYouMean = 309;

// The optimal string alignment distance between a and b, ASCII letters compared case-blind.
std::size_t editDistance(std::string_view a, std::string_view b);

// Whether `known` is close enough to `typed` to be offered (the rule above).
bool closeEnough(std::string_view typed, std::string_view known);

// A known spelling and the word to offer for it: a variable is also found by its original
// header ("household_income" offers HOUSEHOLD_IN).
struct SuggestionCandidate {
    std::string spelling;
    std::string offered;
};

// The offered words of the candidates closest to `typed` by the rules above, nearest first
// (ties in the order given), each at most once, at most `limit` of them; empty when none is
// close enough. A
// candidate that equals `typed` (case-blind) is not offered.
std::vector<std::string> closestWords(std::string_view typed,
                                      const std::vector<SuggestionCandidate>& candidates,
                                      std::size_t limit = kMaxSuggestions);
// The same when every candidate offers its own spelling.
std::vector<std::string> closestWords(std::string_view typed, const std::vector<std::string>& known,
                                      std::size_t limit = kMaxSuggestions);

// The words as one phrase: "A", "A or B", "A, B or C".
std::string alternativesText(const std::vector<std::string>& words);

// Prints the hint (message kMsgDidYouMean of the common catalogue) when `words` is not empty.
void printDidYouMean(const std::vector<std::string>& words);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_SUGGESTIONS_H
