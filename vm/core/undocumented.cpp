// The forms a 386 executes that the decode tables leave undefined: F6/F7 with reg 1 run as
// test with an immediate, the shift and rotate groups with reg 6 as shl, and D6 as salc. The
// tables (and so the listing) keep them undefined; the machine's walks read them through
// executed_row, which gives each the row of the form the processor runs.
#include "core.h"
#include "handlers/exec.h"

namespace {

// salc: al = FFh with the carry set, 00h without; no flag changes.
void x86_SALC() { exec::set_reg<0>(0, (eflags & exec::CF) ? 0xFF : 0); }

constexpr OpEntry kSalcRow = {nullptr, 0, 0, SALC_OP, nullptr};

}  // namespace

const OpEntry& undocumented_row(const OpEntry* table, uint32_t b) {
    const uint32_t reg = (b >> 3) & 7;
    if (table == gF6F7 && reg == 1) return gF6F7[b & ~0x08u];
    if (table == gD0D3C0C1 && reg == 6) return gD0D3C0C1[b & ~0x10u];
    if (table == mainoptab && b == 0xD6) return kSalcRow;
    return table[b];
}

Handler machine_only_handler(uint32_t op) {
    return op == SALC_OP ? x86_SALC : x86_NOP;
}
