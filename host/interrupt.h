// Ctrl-C handling of the host: one press asks the running command to stop (the module learns
// of it through INTCHK), two presses within a second end the program.
#ifndef ORV_HOST_INTERRUPT_H
#define ORV_HOST_INTERRUPT_H

#include <termios.h>

namespace orv::host {

// Exit status after two quick presses of Ctrl-C (128 + SIGINT, as shells report it).
inline constexpr int kExitInterrupted = 130;

// Installs the SIGINT handler (with SA_RESTART; the line reader notices Ctrl-C through poll),
// and for SIGTERM and SIGHUP one that removes the temporary file of a SAVE being written.
void installInterruptHandler();
// How many interrupts arrived so far; the host compares it before and after a command.
long interruptCount();
// A descriptor that becomes readable when an interrupt arrives (the handler writes a byte to a
// pipe), so that a wait for input cannot miss a Ctrl-C that came just before it began; -1 when
// the pipe could not be made.
int interruptWakeDescriptor();
// Empties that pipe: interrupts before this call are no longer reported by it.
void drainInterruptWakeups();
// The terminal settings the handler restores before ending the program (the line editor
// registers them while the terminal is in raw mode; null unregisters).
void setTerminalToRestore(const termios* settings);

}  // namespace orv::host

#endif  // ORV_HOST_INTERRUPT_H
