// The command line being parsed: the host hands it over after it recognised the command word,
// and the parsing entry points (IREAD_EX, WORD_ORV_EX, INUM_EX, ...) read the rest of it.
#ifndef ORV_KERNEL_COMMAND_LINE_H
#define ORV_KERNEL_COMMAND_LINE_H

#include <string>
#include <string_view>

namespace orv::kernel {

// Makes `rest` (the text after the command word) the line the parsing routines read; the
// command word is kept for the hints that show the command as it should have been written.
// The option words declared for the previous command are forgotten.
void setCommandLine(std::string_view rest, std::string_view commandWord = {});
// What is left unread of it.
std::string remainingCommandLine();
// The command word of that line, as the host recognised it (empty before the first).
std::string commandWordOfLine();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_COMMAND_LINE_H
