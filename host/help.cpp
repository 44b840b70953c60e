// The HELP texts, read from the catalogues.
#include "host/help.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/host_messages.h"
#include "kernel/command/command_lexer.h"
#include "kernel/command/option_words.h"
#include "kernel/command/suggestions.h"
#include "kernel/core/constants.h"
#include "kernel/messages/catalog.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::host {
namespace {

using orv::kernel::HelpTopic;
using orv::kernel::kCommonCatalog;

// The command list: two blanks, the word, and its description from this column on (one blank
// at least after a longer word).
constexpr std::size_t kListIndent = 2;
// Counted from 0, as the number of characters in front of the description.
constexpr std::size_t kDescriptionColumn = 15;
// A word of the descriptions is looked up (KENDALL finds TAU) when it has this many letters.
constexpr std::size_t kShortestDescribedWord = 4;

// USE takes 2 + 3 = 5 characters and gets 10 blanks, so its description starts at 15. A word of 13
// letters already takes 15 and gets the single blank, which moves its description to 16.
std::string padded(const std::string& word) {
    const std::size_t used = kListIndent + word.size();
    return std::string(kListIndent, ' ') + word +
           std::string(used < kDescriptionColumn ? kDescriptionColumn - used : 1, ' ');
}

// Whether a word of `text` begins with `typed` (letters compared case-blind).
bool describes(const std::string& text, const std::string& typed) {
    // Only the text is raised here; typed must arrive in upper case, as commandsDescribedBy passes
    // it.
    const std::string upper = orv::kernel::toUpperAscii(text);
    // A hit inside a word does not end the search: for RANK in "Frank rank" the hit at 1 follows a
    // letter and is passed over, and the one at 6 follows a blank and counts.
    for (std::size_t at = upper.find(typed); at != std::string::npos;
         at = upper.find(typed, at + 1)) {
        // isalnum is undefined for negative values, which a plain char above 127 can have, hence
        // the cast.
        const bool wordStart = at == 0 || !std::isalnum(static_cast<unsigned char>(upper[at - 1]));
        if (wordStart) return true;
    }
    return false;
}

bool enabledModuleCommand(const std::string& word, const std::vector<ModuleCommand>& commands) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const ModuleCommand& c) { return c.enabled && c.name == word; });
}

// The topics that may be shown: the host's, and the module's for the commands it offers.
std::vector<const HelpTopic*> shownTopics(const std::vector<ModuleCommand>& commands) {
    // The pointers refer to the catalogues' own topics and may be used only while those lists stay
    // in place.
    std::vector<const HelpTopic*> topics;
    for (const HelpTopic& t : orv::kernel::helpTopics(kCommonCatalog)) topics.push_back(&t);
    // Module options are shown whichever commands are enabled, since an option topic is not tied
    // to one command here.
    for (const HelpTopic& t : orv::kernel::helpTopics(kModuleCatalog))
        if (t.isOption() || enabledModuleCommand(t.word, commands)) topics.push_back(&t);
    return topics;
}

// A command by its whole word; an option by the option-word rule, with or without its '/'.
const HelpTopic* findTopic(std::string_view typed, const std::vector<ModuleCommand>& commands) {
    const std::string word = orv::kernel::toUpperAscii(std::string(typed));
    const std::vector<const HelpTopic*> topics = shownTopics(commands);
    // Commands are tried before options, so a word that is a whole command is never taken for an
    // option. Among options the first match wins, with the common catalogue ahead of the module's.
    for (const HelpTopic* t : topics)
        if (!t->isOption() && t->word == word) return t;
    const std::string option = !word.empty() && word.front() == '/' ? word.substr(1) : word;
    for (const HelpTopic* t : topics)
        if (t->isOption() && orv::kernel::optionWordSelects(option, t->word.substr(1))) return t;
    return nullptr;
}

}  // namespace

void printCommandList(const std::vector<ModuleCommand>& moduleCommands) {
    orv::kernel::printMessage(kCommonCatalog, kMsgHelpHostCommands);
    for (const HelpTopic& t : orv::kernel::helpTopics(kCommonCatalog))
        if (!t.isOption()) orv::kernel::printText(padded(t.word) + t.description);
    orv::kernel::printMessage(kCommonCatalog, kMsgHelpModuleCommands);
    const auto& moduleTopics = orv::kernel::helpTopics(kModuleCatalog);
    // The loop runs over the commands and not the topics, so an enabled command without a help
    // text is still listed, with an empty description.
    for (const ModuleCommand& command : moduleCommands) {
        if (!command.enabled) continue;
        const auto topic = std::find_if(moduleTopics.begin(), moduleTopics.end(),
                                        [&](const HelpTopic& t) { return t.word == command.name; });
        orv::kernel::printText(padded(command.name) +
                               (topic == moduleTopics.end() ? std::string() : topic->description));
    }
    for (const int number : kMsgHelpFoot) orv::kernel::printMessage(kCommonCatalog, number);
}

void printHelpTopic(std::string_view word, const std::vector<ModuleCommand>& moduleCommands) {
    const HelpTopic* topic = findTopic(word, moduleCommands);
    if (!topic) {
        orv::kernel::MessageInserts inserts;
        inserts.text = std::string(word);
        orv::kernel::printError(kCommonCatalog, kErrNoHelp, inserts);
        // Words close in spelling come first; the descriptions are searched only when there are
        // none, so the two kinds of suggestion never mix.
        std::vector<std::string> near = orv::kernel::closestWords(word, helpWords(moduleCommands));
        if (near.empty()) near = commandsDescribedBy(word, moduleCommands);
        orv::kernel::printDidYouMean(near);
        return;
    }
    orv::kernel::printText(topic->word + ": " + topic->description);
    for (const std::string& line : topic->lines) orv::kernel::printText(line);
}

std::vector<std::string> commandsDescribedBy(std::string_view typed,
                                             const std::vector<ModuleCommand>& moduleCommands) {
    std::vector<std::string> found;
    const std::string word = orv::kernel::toUpperAscii(std::string(typed));
    // Short beginnings would match too many descriptions: TAU finds nothing here, while KEND is
    // looked up.
    if (word.size() < kShortestDescribedWord) return found;
    // Once the limit is reached the remaining topics add nothing, so the earliest matches in
    // shownTopics order are kept, host commands before module commands.
    for (const HelpTopic* t : shownTopics(moduleCommands))
        if (!t->isOption() && describes(t->description, word) &&
            found.size() < orv::kernel::kMaxSuggestions)
            found.push_back(t->word);
    return found;
}

std::vector<std::string> commandWords(const std::vector<ModuleCommand>& moduleCommands) {
    std::vector<std::string> words;
    for (const HelpTopic& t : orv::kernel::helpTopics(kCommonCatalog))
        if (!t.isOption()) words.push_back(t.word);
    // EXIT is added by hand, apart from the words taken from the help topics. The list is neither
    // sorted nor cleared of duplicates here; completeWord does both for its candidates.
    words.emplace_back("EXIT");
    for (const ModuleCommand& c : moduleCommands)
        if (c.enabled) words.push_back(c.name);
    return words;
}

// Options lose their slash here and commands stay as they are, so closestWords compares a mistyped
// option with the bare word. The order is that of shownTopics, the common catalogue's topics
// first.
std::vector<std::string> helpWords(const std::vector<ModuleCommand>& moduleCommands) {
    std::vector<std::string> words;
    for (const HelpTopic* t : shownTopics(moduleCommands))
        words.push_back(t->isOption() ? t->word.substr(1) : t->word);
    return words;
}

}  // namespace orv::host
