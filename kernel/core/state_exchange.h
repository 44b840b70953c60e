// The states a command hands to, or takes from, another process in a distributed run: with the
// exchange out, the module hands over the byte form of each by-group's pass state instead of
// finishing it; with the exchange in, it finishes each by-group from a state handed in (the merge
// of the states of every part of the data) instead of reading its cases. The module sees this
// through INQSTATEIO_EX, PUTSTATE_EX, INQSTATESIZE_EX and GETSTATE_EX (platform/kernel_services.h).
#ifndef ORV_KERNEL_CORE_STATE_EXCHANGE_H
#define ORV_KERNEL_CORE_STATE_EXCHANGE_H

#include <utility>
#include <vector>

namespace orv::kernel {

enum class StateExchange { Off = 0, Out = 1, In = 2 };

using StateBytes = std::vector<unsigned char>;
// A state handed out: the by-group's ordinal in the command (1 the first) and its bytes.
using GroupState = std::pair<int, StateBytes>;

// The exchange of the next commands: Out collects states from now on; In hands `states[g - 1]`
// to by-group g (an empty one: none for that group).
void beginStatesOut();
void beginStatesIn(std::vector<StateBytes> states);
// Ends the exchange and returns the states handed out since it began.
std::vector<GroupState> endStateExchange();
StateExchange stateExchange();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_STATE_EXCHANGE_H
