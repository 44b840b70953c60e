// Option words and their hints, with their C entry points.
#include "kernel/command/option_words.h"

#include <algorithm>
#include <cstring>

#include "kernel/command/suggestions.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithFolded(std::string_view text, std::string_view start) {
    // Without this length check the loop would index past the end of the shorter text.
    if (start.size() > text.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i)
        if (folded(text[i]) != folded(start[i])) return false;
    return true;
}

// Holds the single list that declaring replaces and the hints read; it is created empty on first
// use.
std::vector<std::string>& declared() {
    static std::vector<std::string> words;
    return words;
}

// A blank-padded word of a fixed-width slot, without its padding.
std::string_view slotWord(const char* word, const int* width) {
    if (!word || !width || *width <= 0) return {};
    // The scan stops at a NUL or at the slot width, whichever comes first, so a full slot needs no
    // terminator. The result is a view into the caller's buffer and lives no longer than that
    // buffer.
    std::string_view text(word, strnlen(word, static_cast<std::size_t>(*width)));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

bool optionWordSelects(std::string_view word, std::string_view keyword) {
    if (word.empty() || keyword.empty()) return false;
    // For a one-letter keyword the minimum drops to 1, since two letters could never fit it: T is
    // selected by "T".
    const std::size_t shortest = std::min(kShortestOptionAbbreviation, keyword.size());
    // A word no longer than the keyword must be its beginning, so the keyword is the text
    // searched; below, the roles are swapped. PROBABILITIES (13 letters) extends PROB because 4
    // exceeds 2, while EMPTY fails against EM because 2 does not.
    if (word.size() <= keyword.size())
        return word.size() >= shortest && startsWithFolded(keyword, word);
    return keyword.size() > kShortestOptionAbbreviation && startsWithFolded(word, keyword);
}

// Order decides between keywords sharing a beginning: with PAIRWISE before PARTIAL, "PA" returns
// 0.
int selectedOption(std::string_view word, const std::vector<std::string>& keywords) {
    for (std::size_t k = 0; k < keywords.size(); ++k)
        if (optionWordSelects(word, keywords[k])) return static_cast<int>(k);
    return -1;
}

void declareOptionWords(const std::vector<std::string>& keywords) { declared() = keywords; }
const std::vector<std::string>& declaredOptionWords() { return declared(); }

void printOptionHint(std::string_view word) { printDidYouMean(closestWords(word, declared())); }

std::vector<std::string> splitKeywords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t begin = i;
        while (i < text.size() && text[i] != ' ') ++i;
        // Trailing blanks leave an empty stretch at the end, which must not become a word. Only
        // the space character separates keywords.
        if (i > begin) words.emplace_back(text.substr(begin, i - begin));
    }
    return words;
}

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

int OPTMATCH_EX(const char* word, const int* width, const char* keyword) {
    if (!keyword) return 0;
    return optionWordSelects(slotWord(word, width), keyword) ? 1 : 0;
}

void OPTWORDS_EX(const char* keywords) {
    try {
        declareOptionWords(splitKeywords(keywords ? keywords : ""));
    } catch (...) {
        // If building the list fails, the declared words are emptied, so hints cannot offer the
        // keywords of an earlier command.
        declared().clear();
    }
}

// A failure while making the hint is dropped, because no exception may cross the C interface and
// the caller gets no status.
void OPTHINT_EX(const char* word, const int* width) {
    try {
        printOptionHint(slotWord(word, width));
    } catch (...) {
    }
}

}  // extern "C"
