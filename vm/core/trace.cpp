// The length and bytes of an instruction without executing it, for the trace hook: the walk
// over its prefixes and opcode bytes, then what its flags and ModRM operand say follows.
#include "core.h"

namespace {

// The SIB and displacement bytes of a ModRM memory operand `desc` at the address size.
uint32_t operand_bytes(uint32_t desc, bool address32, uint8_t sib) {
    const uint32_t mod = desc & 3, rm = (desc >> 8) & 7;
    if (!address32) {
        if (mod == 0) return rm == 6 ? 2 : 0;
        return mod == 1 ? 1 : 2;
    }
    uint32_t n = rm == 4 ? 1 : 0;  // the SIB byte
    if (mod == 0) {
        if (rm == 5 || (rm == 4 && (sib & 7) == 5)) n += 4;
    } else {
        n += mod == 1 ? 1 : 4;
    }
    return n;
}

}  // namespace

uint32_t instruction_bytes(uint16_t cs, uint32_t ip, uint8_t* bytes) {
    const uint32_t base = uint32_t{cs} * 16;
    auto byte_at = [base, ip](uint32_t k) {
        return static_cast<uint8_t>(guest_read<1>(base + ((ip + k) & 0xFFFF)));
    };
    constexpr uint32_t kLimit = 15;
    uint32_t used = 0;
    Gathered g;
    const OpEntry* table = nullptr;
    while (g.op == 0 && used < kLimit) {
        table = mainoptab;
        g.params = 0;
        do table = walk_step<false>(g, table[byte_at(used++)]);
        while (table && used < kLimit);
    }
    const uint32_t f = g.flags, p = g.params, op = g.op;
    uint32_t length = used;
    if (op != 0 && !table) {
        const DecodeSizes s{operand_size_of(f, wordsize), vm_address_size_of(f, wordsize)};
        const bool a32 = s.address != 0;
        if ((p & 0xF0) == OPD_MEMORY) length += operand_bytes(p & 0xFFFF, a32, byte_at(used));
        else if (f & F_MOFFS) length += a32 ? 4 : 2;
        if (f & F_IMM) {
            if (f & F_ONE) {
            } else if (op == RETN || op == RETF) {
                length += 2;  // ret n: always a word
            } else if (f & F_IMM8) {
                length += 1;
            } else {
                length += 1u << s.operand;
            }
        } else if (f & F_FARPTR) {
            length += (s.operand == 2 ? 4 : 2) + 2;
        } else if (f & F_IMM2) {
            length += 3;
        }
    }
    if (length > kLimit) length = kLimit;
    for (uint32_t k = 0; k < length; ++k) bytes[k] = byte_at(k);
    return length;
}
