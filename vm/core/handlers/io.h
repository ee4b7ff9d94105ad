// The port instructions in and out: the accumulator from or to a port named by an 8-bit
// immediate (E4-E7) or by dx (EC-EF), through the machine's one port path. ins and outs, the
// string forms, are in strings.h.
#pragma once

#include <array>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

namespace port_forms {

// The immediate port is a byte, zero-extended: read as a code byte, since the word and dword
// rows carry F_IMM8, which imm<S>() would sign-extend.
inline uint32_t port_number() { return (flags & F_IMM) ? mem_code_b() : cpuregs[2] & 0xFFFF; }

template <unsigned S>
void in_port() {
    const uint32_t port = port_number();
    if (protected_mode()) [[unlikely]] check_io_permission(port, Size<S>::bytes);
    set_reg<S>(0, port_read(port, Size<S>::bytes));
}

template <unsigned S>
void out_port() {
    const uint32_t port = port_number();
    if (protected_mode()) [[unlikely]] check_io_permission(port, Size<S>::bytes);
    port_write(port, Size<S>::bytes, reg<S>(0));
}

}  // namespace port_forms

inline constexpr auto io_rows = std::to_array<exec::Body>({
    {INP, {port_forms::in_port<0>, port_forms::in_port<1>, port_forms::in_port<2>}},
    {OUTP, {port_forms::out_port<0>, port_forms::out_port<1>, port_forms::out_port<2>}},
});

}  // namespace handlers
