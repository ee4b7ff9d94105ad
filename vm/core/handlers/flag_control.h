// Flag control: clc, stc, cmc, cld, std, cli, sti, lahf, sahf.
#pragma once

#include <array>

#include "exec.h"

namespace handlers {
using namespace exec;

template <uint32_t Flag, bool Value>
void set_flag() {
    if constexpr (Value) eflags |= Flag;
    else eflags &= ~Flag;
}
inline void cmc() { eflags ^= CF; }
// sti from IF clear: the next instruction runs before an interrupt request is taken.
inline void sti() {
    if (!(eflags & IF)) begin_interrupt_shadow();
    eflags |= IF;
}

// lahf: ah = SF ZF 0 AF 0 PF 1 CF; sahf loads those five flags from ah.
inline constexpr uint32_t LAHF_FLAGS = SF | ZF | AF | PF | CF;
inline void lahf() { set_reg<0>(4, (eflags & LAHF_FLAGS) | ALWAYS_ONE); }
inline void sahf() { set_flags(LAHF_FLAGS, reg<0>(4)); }

inline constexpr auto flag_control = std::to_array<exec::Body>({
    all_sizes(CLC, set_flag<CF, false>),
    all_sizes(STC, set_flag<CF, true>),
    all_sizes(CMC, cmc),
    all_sizes(CLD, set_flag<DF, false>),
    all_sizes(STD, set_flag<DF, true>),
    all_sizes(CLI, set_flag<IF, false>),
    all_sizes(STI, sti),
    all_sizes(LAHF, lahf),
    all_sizes(SAHF, sahf),
});

}  // namespace handlers
