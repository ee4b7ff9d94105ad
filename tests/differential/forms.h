// The instruction forms the differential test runs, one row per form: the opcode bytes, where
// the ModRM's reg and r/m may go, the immediate, the prefixes the cases choose among, the flags
// the instruction leaves undefined (never compared) and the rule its operands must obey.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace diff {

constexpr uint32_t cf = 0x1, pf = 0x4, af = 0x10, zf = 0x40, sf = 0x80, tf = 0x100, if_ = 0x200,
                   df = 0x400, of = 0x800;
constexpr uint32_t status_flags = cf | pf | af | zf | sf | of;

// The r/m operand: none, register or memory, memory only, register only, or a register in the
// low three bits of the last opcode byte.
enum class opnd : uint8_t { none, E, M, R, O };

// The width of the r/m operand (or of the operand the rule works on): by the operand size for
// v, a far pointer (offset and selector) for p; unread for lea, whose operand is only an
// address.
enum class width : uint8_t { unread, b, w, v, p };

// Immediates in stream order: a byte, a word, a word or dword by the operand size, a word then
// a byte (enter), a direct address by the address size, a branch displacement of 8 bits or of
// the operand size, a far pointer (offset by the operand size, then selector).
enum class imm : uint8_t { none, b, w, z, wb, moffs, rel8, relz, ptr };

// Prefix combinations a form is run under.
constexpr uint8_t p_none = 1, p_66 = 2, p_67 = 4, p_6667 = 8, p_all = 15;

// The rule a form's cases follow beyond the generic ones (random registers, flags and memory,
// every memory operand inside its 64 KiB segment).
enum class rule : uint8_t {
    plain,
    div,         // no divide error: divisor non-zero, quotient in range
    idiv,
    div_fault,   // a divide error, always: the exception's entry is compared
    idiv_fault,
    interrupt,   // int n, int3, into
    shift,       // group 2; the undefined flags follow from the count
    shld,        // the undefined flags follow from the count; 16-bit counts stay at or below 16
    bitscan,     // a zero source leaves the destination undefined
    bt_reg,      // the bit offset in the reg operand also moves a memory operand
    cmpxchg,     // the accumulator equals the destination in half the cases
    sreg_read,   // mov r/m, sreg: the upper half of a 32-bit register destination is undefined
    aam,         // a non-zero base: Unicorn 2.0.1 runs aam 0 without the divide error
    ascii,       // aaa/aas: AL away from the values where the 386's manual and later ones differ
    stack,       // uses ss:sp; sp kept away from the segment's ends
    enter,
    popf,        // the popped image keeps TF clear
    branch,      // rel8/relz targets inside the code segment, off the instruction's own bytes
    branch_ind,  // the r/m operand holds the target
    call,        // branch and stack
    call_ind,
    ret,         // the stack holds the target
    far,         // a far target (cs:ip) in the code segment's hlt bytes: in the immediate, the
                 // r/m operand or on the stack (retf, iret)
    xlat,        // al indexes the table at bx or ebx
    loop,        // counts in cx or ecx
    string,      // rep counts small, si/di ranges inside their segments
    port,        // in/out through the port hooks
    port_string,
};

struct form {
    std::string name;
    std::vector<uint8_t> op;
    opnd rm;
    uint8_t regs;  // allowed ModRM reg values, bit k for /k
    width w;
    imm im;
    uint8_t prefixes;
    uint32_t undefined;
    rule r;
};

const std::vector<form>& all_forms();

}  // namespace diff
