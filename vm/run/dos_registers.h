// The caller's registers, for the glue of the interrupt tables only: an entry reads what the
// caller passed, calls a service with plain values and writes the answer back. The services
// below the glue never include this.
#pragma once

#include "dos.h"

namespace x86run::dos {

// ---- registers ----
inline uint16_t ax() { return cpuregs[0] & 0xFFFF; }
inline uint16_t cx() { return cpuregs[1] & 0xFFFF; }
inline uint16_t dx() { return cpuregs[2] & 0xFFFF; }
inline uint16_t bx() { return cpuregs[3] & 0xFFFF; }
inline uint16_t si() { return cpuregs[6] & 0xFFFF; }
inline uint16_t di() { return cpuregs[7] & 0xFFFF; }
inline uint8_t al() { return cpuregs[0] & 0xFF; }
inline uint8_t ah() { return (cpuregs[0] >> 8) & 0xFF; }
inline uint8_t dl() { return cpuregs[2] & 0xFF; }
inline uint16_t es() { return cpusregs[0]; }
inline uint16_t ds() { return cpusregs[3]; }
inline void set16(int r, uint16_t v) { cpuregs[r] = (cpuregs[r] & 0xFFFF0000u) | v; }
inline void set_ax(uint16_t v) { set16(0, v); }
inline void set_cx(uint16_t v) { set16(1, v); }
inline void set_dx(uint16_t v) { set16(2, v); }
inline void set_bx(uint16_t v) { set16(3, v); }
inline void set_al(uint8_t v) { cpuregs[0] = (cpuregs[0] & ~0xFFu) | v; }
inline void set_carry(bool on) { eflags = on ? eflags | 1u : eflags & ~1u; }
inline void set_zero(bool on) { eflags = on ? eflags | 0x40u : eflags & ~0x40u; }
// A call that failed: carry set, the error code in AX; 59h tells the last one again.
inline void fail(uint16_t error) {
    last_error = error;
    set_ax(error);
    set_carry(true);
}
inline void succeed() { set_carry(false); }

// The INT 21h table (dos_int21.cpp): the function in AH.
void dos_service();

// The answer of a service in AX with the carry clear, or its error with the carry set.
inline void answer(const Result& r) {
    if (r.error) return fail(r.error);
    set_ax(static_cast<uint16_t>(r.value));
    succeed();
}
// The same for a call whose success leaves AX as it was.
inline void answer_status(const Result& r) {
    if (r.error) return fail(r.error);
    succeed();
}

}  // namespace x86run::dos
