// Flag control: clc, stc, cmc, cld, std, cli, sti, lahf, sahf.
#pragma once

#include <array>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

// The five forms that only set or clear one flag, each a type so that its handler carries
// its name (set_flag<Cld>).
template <uint32_t Flag, bool Value>
struct FlagSetting {
    static constexpr uint32_t flag = Flag;
    static constexpr bool value = Value;
};
struct Clc : FlagSetting<CF, false> {};
struct Stc : FlagSetting<CF, true> {};
struct Cld : FlagSetting<DF, false> {};
struct Std : FlagSetting<DF, true> {};
struct Cli : FlagSetting<IF, false> {};

template <class Setting>
void set_flag() {
    if constexpr (Setting::value) eflags |= Setting::flag;
    else eflags &= ~Setting::flag;
}
inline void cmc() { eflags ^= CF; }

// cli and sti in protected mode at CPL > IOPL, and in virtual-8086 mode below IOPL 3: #GP(0).
inline void check_interrupt_flag_access() {
    if (protected_mode() && (v86_mode() ? iopl() != 3 : cpl > iopl())) raise_fault_code(GENERAL_PROTECTION, 0);
}
inline void cli() {
    check_interrupt_flag_access();
    eflags &= ~IF;
}
// sti from IF clear: the next instruction runs before an interrupt request is taken.
inline void sti() {
    check_interrupt_flag_access();
    if (!(eflags & IF)) begin_interrupt_shadow();
    eflags |= IF;
}

// lahf: ah = SF ZF 0 AF 0 PF 1 CF; sahf loads those five flags from ah.
inline constexpr uint32_t LAHF_FLAGS = SF | ZF | AF | PF | CF;
inline void lahf() { set_reg<0>(4, (eflags & LAHF_FLAGS) | ALWAYS_ONE); }
inline void sahf() { set_flags(LAHF_FLAGS, reg<0>(4)); }

inline constexpr auto flag_control_rows = std::to_array<exec::Body>({
    all_sizes(CLC, set_flag<Clc>),
    all_sizes(STC, set_flag<Stc>),
    all_sizes(CMC, cmc),
    all_sizes(CLD, set_flag<Cld>),
    all_sizes(STD, set_flag<Std>),
    all_sizes(CLI, cli),
    all_sizes(STI, sti),
    all_sizes(LAHF, lahf),
    all_sizes(SAHF, sahf),
});

}  // namespace handlers
