// Edit distances and the "did you mean" hint.
#include "kernel/command/suggestions.h"

#include <algorithm>
#include <numeric>

#include "kernel/core/constants.h"
#include "kernel/output/output.h"

namespace orv::kernel {
namespace {

// Turns a mistyped word into a printed hint in three stages. closestWords drops candidates that
// fail closeEnough, ranks the rest by editDistance and copies out the best few; alternativesText
// joins them, and printDidYouMean sends the phrase out as a note. Comparisons work byte by byte
// through foldedAt, which leaves bytes outside a-z as they are, so an accented UTF-8 letter can
// count as several edits. Nothing is kept between calls.
char foldedAt(std::string_view text, std::size_t i) {
    const char c = text[i];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldedAt(a, i) != foldedAt(b, i)) return false;
    return true;
}

}  // namespace

// Dynamic programme over three rows: d[i][j] is the distance between the first i characters
// of a and the first j of b; a transposition looks two rows back.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::size_t n = b.size();
    std::vector<std::size_t> twoBack(n + 1), previous(n + 1), current(n + 1);
    // Row 0: reaching j characters from an empty prefix takes j insertions. With an empty a the
    // loop never runs and the result is n.
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const bool same = foldedAt(a, i - 1) == foldedAt(b, j - 1);
            current[j] = std::min(
                {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            // "MAEN" against "MEAN": at i = 3, j = 3 the swapped pair costs twoBack[1] + 1 = 1,
            // where two substitutions would cost 2.
            if (i > 1 && j > 1 && foldedAt(a, i - 1) == foldedAt(b, j - 2) &&
                foldedAt(a, i - 2) == foldedAt(b, j - 1))
                current[j] = std::min(current[j], twoBack[j - 2] + 1);
        }
        // After both swaps previous holds row i and twoBack row i - 1; current gets the oldest
        // row, to be overwritten. Hence the result is read from previous.
        std::swap(twoBack, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

bool closeEnough(std::string_view typed, std::string_view known) {
    // Integer division: a longer length of 5 allows 1 edit, 6 allows 2.
    const std::size_t allowed = std::max<std::size_t>(1, std::max(typed.size(), known.size()) / 3);
    return editDistance(typed, known) <= allowed;
}

std::vector<std::string> closestWords(std::string_view typed,
                                      const std::vector<SuggestionCandidate>& candidates,
                                      std::size_t limit) {
    struct Ranked {
        std::size_t distance;
        std::size_t order;
        const std::string* offered;
    };
    std::vector<Ranked> ranked;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const SuggestionCandidate& c = candidates[k];
        // Equality is tested against the offered word, not the spelling, so a header typed exactly
        // still yields its variable at distance 0.
        if (c.offered.empty() || sameFolded(typed, c.offered) || !closeEnough(typed, c.spelling))
            continue;
        ranked.push_back({editDistance(typed, c.spelling), k, &c.offered});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& x, const Ranked& y) { return x.distance < y.distance; });
    // One edit beyond the nearest: a second answer only where it is nearly as likely; a
    // spelling met exactly (a variable's header, say) is the answer alone.
    constexpr std::size_t kSlack = 1;
    // Nearest distances 1, 2, 3 give a cutoff of 2, dropping the last.
    const std::size_t furthest = ranked.empty() || ranked.front().distance == 0
                                     ? 0
                                     : ranked.front().distance + kSlack;
    std::vector<std::string> words;
    for (const Ranked& r : ranked) {
        // Stopping here relies on the ascending sort.
        if (words.size() == limit || r.distance > furthest) break;
        // Several spellings may offer one word; its nearest entry wins, and repeats don't count
        // towards limit.
        if (std::find(words.begin(), words.end(), *r.offered) == words.end())
            words.push_back(*r.offered);
    }
    return words;
}

std::vector<std::string> closestWords(std::string_view typed, const std::vector<std::string>& known,
                                      std::size_t limit) {
    std::vector<SuggestionCandidate> candidates;
    candidates.reserve(known.size());
    for (const std::string& word : known) candidates.push_back({word, word});
    return closestWords(typed, candidates, limit);
}

std::string alternativesText(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) text += k + 1 == words.size() ? " or " : ", ";
        text += words[k];
    }
    return text;
}

void printDidYouMean(const std::vector<std::string>& words) {
    if (words.empty()) return;
    MessageInserts inserts;
    inserts.text = alternativesText(words);
    printNote(kCommonCatalog, kMsgDidYouMean, inserts);
}

}  // namespace orv::kernel
