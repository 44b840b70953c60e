// HELP: the list of commands with one line each, and the explanation of one command word or
// option. Every text comes from the help texts of the catalogues (H lines): the host's commands
// and options from the common catalogue, the module's from the module's catalogue.
#ifndef ORV_HOST_HELP_H
#define ORV_HOST_HELP_H

#include <string>
#include <string_view>
#include <vector>

#include "host/module_library.h"

namespace orv::host {

// HELP alone: every host command and every enabled module command with its description.
void printCommandList(const std::vector<ModuleCommand>& moduleCommands);

// HELP word: the explanation of a command word or an option (HELP PAIRWISE, HELP /PA); an
// unknown word is an error with the closest topics offered.
void printHelpTopic(std::string_view word, const std::vector<ModuleCommand>& moduleCommands);

// The commands whose description holds a word that begins with `typed` (KENDALL: TAU), for
// the hint after a word that is no command; at most three, none for a word shorter than four.
std::vector<std::string> commandsDescribedBy(std::string_view typed,
                                             const std::vector<ModuleCommand>& moduleCommands);

// The command words: the host's (its help texts, and EXIT beside QUIT) and the module's that
// are enabled, for completion and the hint after an unknown word.
std::vector<std::string> commandWords(const std::vector<ModuleCommand>& moduleCommands);

// Every help topic word (commands, then options with their '/'), for completion and hints.
std::vector<std::string> helpWords(const std::vector<ModuleCommand>& moduleCommands);

}  // namespace orv::host

#endif  // ORV_HOST_HELP_H
