// System: hlt, wait, and the system instructions a 386 accepts in real mode.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

// hlt: eip is already past it; the machine executes nothing more until told otherwise, and
// the loop ends its stretch so that VMn_Start returns.
inline void hlt() {
    vmhalted = 1;
    loop_resync();
}

// wait: no coprocessor to wait for.
inline void wait_op() {}

inline constexpr auto system = std::to_array<exec::Body>({
    all_sizes(HLT, hlt),
    all_sizes(WAIT, wait_op),
});

}  // namespace handlers
