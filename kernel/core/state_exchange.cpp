/*
 * Keeps one process-wide exchange record, which the begin and end functions set up and clear and
 * the C entry points fill or read. Going out, states gather in call order until endStateExchange
 * moves them to its caller; coming in, INQSTATESIZE_EX gives the capacity that GETSTATE_EX needs.
 */
#include "kernel/core/state_exchange.h"

#include <cstring>
#include <new>

#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

struct Exchange {
    StateExchange mode = StateExchange::Off;
    std::vector<GroupState> out;
    std::vector<StateBytes> in;
};

Exchange& exchange() {
    static Exchange e;
    return e;
}

// Ordinals start at 1, so group 3 reads in[2]; an empty entry counts as no state.
const StateBytes* stateIn(const int* group) {
    const Exchange& e = exchange();
    if (e.mode != StateExchange::In || !group || *group < 1) return nullptr;
    const auto g = static_cast<std::size_t>(*group);
    if (g > e.in.size() || e.in[g - 1].empty()) return nullptr;
    return &e.in[g - 1];
}

}  // namespace

void beginStatesOut() {
    Exchange& e = exchange();
    e = Exchange{};
    e.mode = StateExchange::Out;
}

void beginStatesIn(std::vector<StateBytes> states) {
    Exchange& e = exchange();
    e = Exchange{};
    e.mode = StateExchange::In;
    e.in = std::move(states);
}

std::vector<GroupState> endStateExchange() {
    Exchange& e = exchange();
    std::vector<GroupState> out = std::move(e.out);
    // Also turns the mode Off and drops the states handed in.
    e = Exchange{};
    return out;
}

StateExchange stateExchange() { return exchange().mode; }

}  // namespace orv::kernel

using orv::kernel::StateExchange;

extern "C" {

int INQSTATEIO_EX(void) { return static_cast<int>(orv::kernel::stateExchange()); }

int PUTSTATE_EX(const int* group, const unsigned char* bytes, const std::int64_t* size) {
    auto& e = orv::kernel::exchange();
    // Null bytes pass only with size 0, which records an empty state.
    if (e.mode != StateExchange::Out || !group || !size || *size < 0 || (*size > 0 && !bytes))
        return 0;
    try {
        e.out.emplace_back(*group, orv::kernel::StateBytes(bytes, bytes + *size));
    } catch (const std::bad_alloc&) {
        // The exception must not cross the C interface; states already collected stay.
        return 0;
    }
    return 1;
}

std::int64_t INQSTATESIZE_EX(const int* group) {
    const orv::kernel::StateBytes* state = orv::kernel::stateIn(group);
    // Never 0, since stateIn gives null for empty states.
    return state ? static_cast<std::int64_t>(state->size()) : -1;
}

int GETSTATE_EX(const int* group, unsigned char* bytes, const std::int64_t* capacity) {
    const orv::kernel::StateBytes* state = orv::kernel::stateIn(group);
    // A 12-byte state with capacity 8 copies nothing.
    if (!state || !bytes || !capacity || *capacity < static_cast<std::int64_t>(state->size()))
        return 0;
    std::memcpy(bytes, state->data(), state->size());
    return 1;
}

}  // extern "C"
