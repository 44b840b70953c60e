// The candidates of Tab completion, from the command words, the options of the help texts and
// the variables of the open data file.
#include "host/completion.h"

#include <algorithm>

#include "host/help.h"
#include "kernel/command/command_lexer.h"
#include "kernel/core/constants.h"
#include "kernel/data/data_file.h"
#include "kernel/messages/catalog.h"
#include "platform/kernel_services.h"

namespace orv::host {
namespace {

using orv::kernel::HelpTopic;
using orv::kernel::toUpperAscii;

// The host commands whose first argument is a path, and those whose arguments are variables.
constexpr const char* kPathCommands[] = {"USE", "SAVE", "GRAPH"};
// Entries must be upper case and complete, because completeWord compares them with a first word
// that wordsOf has already raised to upper case.
constexpr const char* kVariableCommands[] = {"BY", "FREQUENCY", "WEIGHT", "ID"};

template <std::size_t N>
bool oneOf(const std::string& word, const char* const (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// A word shorter than start fails the comparison, and an empty start matches every word, so Tab
// with nothing typed yet offers the whole list.
bool startsWith(const std::string& word, const std::string& start) {
    return word.compare(0, start.size(), start) == 0;
}

// The words of `before`, split at blanks, with each '/' a word of its own.
std::vector<std::string> wordsOf(std::string_view before) {
    std::vector<std::string> words;
    std::string current;
    const auto finish = [&] {
        if (!current.empty()) words.push_back(toUpperAscii(current));
        current.clear();
    };
    for (const char c : before) {
        if (c == ' ' || c == '\t') {
            finish();
        } else if (c == '/') {
            // The slash ends the word in front of it even without a blank: "corr a b/pair " gives
            // CORR, A, B, / and PAIR.
            finish();
            words.emplace_back("/");
        } else {
            current.push_back(c);
        }
    }
    // The last word has no blank or slash behind it to close it, so it is added here.
    finish();
    return words;
}

// The options of the help texts of one catalogue, without their slash.
std::vector<std::string> optionWords(int catalog) {
    std::vector<std::string> words;
    for (const HelpTopic& t : orv::kernel::helpTopics(catalog))
        if (t.isOption()) words.push_back(t.word.substr(1));
    return words;
}

std::vector<std::string> variableNames() {
    std::vector<std::string> names;
    if (!orv::kernel::dataFileOpen()) return names;
    // Variable numbers run from 1 up to and including the count.
    for (int v = 1; v <= orv::kernel::variableCount(); ++v)
        names.push_back(orv::kernel::variableName(v));
    return names;
}

}  // namespace

Completions completeWord(const CompletionRequest& request,
                         const std::vector<ModuleCommand>& moduleCommands) {
    Completions found;
    const std::vector<std::string> before = wordsOf(request.before);
    std::vector<std::string> known;
    if (before.empty()) {
        known = commandWords(moduleCommands);
    } else {
        const std::string& command = before.front();
        // One slash anywhere earlier on the line is enough, so every later word still counts as an
        // option.
        const bool afterSlash = std::find(before.begin(), before.end(), "/") != before.end();
        if (oneOf(command, kPathCommands)) {
            // Only the command stands before the word, so this is the first argument. A later
            // argument without a slash leaves known empty and gets no candidates.
            if (!afterSlash && before.size() == 1) {
                found.pathWanted = true;
                return found;
            }
            if (afterSlash) known = optionWords(orv::kernel::kCommonCatalog);
        } else if (oneOf(command, kVariableCommands)) {
            known = variableNames();
        } else if (command == "HELP") {
            known = commandWords(moduleCommands);
            for (const std::string& w : optionWords(orv::kernel::kCommonCatalog))
                known.push_back(w);
            for (const std::string& w : optionWords(kModuleCatalog)) known.push_back(w);
        } else if (afterSlash) {
            known = optionWords(kModuleCatalog);
        } else {
            known = variableNames();
        }
    }
    // startsWith compares letters exactly, so the typed part is raised to upper case first.
    const std::string typed = toUpperAscii(std::string(request.word));
    for (const std::string& word : known)
        if (startsWith(word, typed)) found.words.push_back(word);
    // unique drops only neighbouring duplicates, so the sort has to come first. Under HELP, an
    // option found in both catalogues would otherwise appear twice.
    std::sort(found.words.begin(), found.words.end());
    found.words.erase(std::unique(found.words.begin(), found.words.end()), found.words.end());
    return found;
}

}  // namespace orv::host
