// The 72 effective-address calculators of addrcalltab, one per ModRM form and addressing mode.
// Each reads its registers, fetches its SIB and displacement bytes from the instruction stream
// (advancing eip) and returns the linear guest address.
#include "address.h"

#include "core.h"

uint8_t addrtabs[65];
// Set by addr_seg to the linear base of the segment used by the latest calculation.
uint32_t ea_base;
// Offset of the latest calculation within its segment. The block 1 forms store it before cutting
// it to 16 bits, so there it can exceed 0xFFFF.
uint32_t ea_offset;
// Base field of the last SIB byte decoded. Forms without a SIB byte leave the old value, so it
// means something only after a SIB form.
uint32_t ea_sib_base;
uint8_t ea_segment = 3;

// Lets operand_segment settle the segment from the form's default, then records its number and
// base for later users of the operand. The calculators call it last, once their instruction bytes
// are fetched and the default is known.
uint32_t addr_seg(uint32_t default_seg) {
    const unsigned n = operand_segment(default_seg);
    ea_segment = static_cast<uint8_t>(n);
    ea_base = selector_base_n(n);
    return ea_base;
}

namespace {

// The order is the register numbering of the instruction encoding, and the values index cpuregs
// directly. NONE is 8, one past EDI, and must never be used as an index.
enum Reg : int { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, NONE };
enum Seg : uint32_t { SS = 2, DS = 3 };
enum class Disp { none, d8, d16, d32 };

template <Disp D>
uint32_t displacement() {
    // The signed cast extends the byte: 0xFE becomes 0xFFFFFFFE, so adding it subtracts 2 modulo
    // 2^32.
    if constexpr (D == Disp::d8) return static_cast<uint32_t>(static_cast<int8_t>(mem_code_b()));
    if constexpr (D == Disp::d16) return mem_code_w();
    if constexpr (D == Disp::d32) return mem_code_d();
    return 0;
}

template <Reg R>
uint32_t reg() {
    // Resolved at compile time, so the NONE case never forms an access to cpuregs[8].
    if constexpr (R == NONE) return 0;
    else return cpuregs[R];
}

// Block 0: 16-bit registers and displacement, offset modulo 0x10000, plus the segment base.
template <Reg Base, Reg Index, Disp D, Seg S>
uint32_t ea16() {
    // Whole 32-bit registers are added, and the mask discards their upper halves along with any
    // carry. With bx = 0xFFF0 and si = 0x0020 the offset wraps to 0x0010. The mask comes before
    // the base is added, so the wrap stays inside the segment.
    const uint32_t offset = (reg<Base>() + reg<Index>() + displacement<D>()) & 0xFFFF;
    ea_offset = offset;
    return addr_seg(S) + offset;
}

// The SIB byte and its displacement. Without a base (mod 0, base 5) the form takes a disp32.
// The default segment is decided from the SIB byte, before the displacement is fetched.
template <unsigned Mod>
uint32_t sib_offset(uint32_t& default_seg) {
    // The SIB byte precedes any displacement in the stream, so it has to be fetched first.
    const uint32_t s = mem_code_b();
    // 0x4B splits into scale 1, index 1 and base 3, which is ebx + ecx * 2.
    const uint32_t scale = s >> 6, index = (s >> 3) & 7, base = s & 7;
    ea_sib_base = base;
    // Index 4 means no index, so esp can't be scaled; the scale bits are then ignored.
    const uint32_t scaled = index == 4 ? 0 : cpuregs[index] << scale;
    if constexpr (Mod == 0) {
        // Here base 5 does not read ebp: a disp32 takes its place, and the default segment is DS
        // rather than the stack.
        if (base == 5) {
            default_seg = DS;
            return mem_code_d() + scaled;
        }
        // Only the base register selects the stack segment; ebp used as an index leaves the
        // default at DS.
        default_seg = base == 4 ? SS : DS;
        return cpuregs[base] + scaled;
    } else {
        // With a displacement, base 5 really is ebp, so it joins esp in defaulting to SS.
        default_seg = (base == 4 || base == 5) ? SS : DS;
        // Mod 1 carries a sign-extended byte, while the only other instantiation, mod 2, carries
        // four bytes.
        return cpuregs[base] + scaled + displacement<Mod == 1 ? Disp::d8 : Disp::d32>();
    }
}

// Block 1: 32-bit registers and displacement, offset modulo 0x10000, plus the segment base.
template <Reg Base, Disp D, Seg S>
uint32_t ea32in16() {
    const uint32_t full = reg<Base>() + displacement<D>();
    // Stores the uncut sum, while the address uses its low 16 bits: for eax = 0x12345 and no
    // displacement, ea_offset is 0x12345 but the address is the base plus 0x2345.
    ea_offset = full;
    return addr_seg(S) + (full & 0xFFFF);
}
template <unsigned Mod>
uint32_t sib32in16() {
    // sib_offset overwrites this through its reference parameter, so it must run before addr_seg
    // reads seg.
    uint32_t seg = DS;
    const uint32_t full = sib_offset<Mod>(seg);
    ea_offset = full;
    return addr_seg(seg) + (full & 0xFFFF);
}

// Block 2: the 32-bit offset modulo 2^32, plus the segment base (in a flat segment, 0).
template <Reg Base, Disp D, Seg S>
uint32_t ea32() {
    // The unsigned sum wraps: eax = 4 with displacement 0xF8 (-8) gives 0xFFFFFFFC. Adding the
    // segment base wraps in the same way.
    ea_offset = reg<Base>() + displacement<D>();
    return addr_seg(S) + ea_offset;
}
template <unsigned Mod>
uint32_t sib32() {
    uint32_t seg = DS;
    // As in sib32in16, this call also settles seg, so it can't be merged into the addr_seg
    // expression below, where the evaluation order is not fixed.
    ea_offset = sib_offset<Mod>(seg);
    return addr_seg(seg) + ea_offset;
}

}  // namespace

// Block 0.
uint32_t addr_bx_si() { return ea16<EBX, ESI, Disp::none, DS>(); }
uint32_t addr_bx_di() { return ea16<EBX, EDI, Disp::none, DS>(); }
uint32_t addr_bp_si() { return ea16<EBP, ESI, Disp::none, SS>(); }
uint32_t addr_bp_di() { return ea16<EBP, EDI, Disp::none, SS>(); }
uint32_t addr_si() { return ea16<ESI, NONE, Disp::none, DS>(); }
uint32_t addr_di() { return ea16<EDI, NONE, Disp::none, DS>(); }
// Mod 0 with r/m 6 is a bare disp16 with DS as default; bp alone exists only with a displacement,
// in addr_bp_imm8 and addr_bp_imm16.
uint32_t addr_imm16() { return ea16<NONE, NONE, Disp::d16, DS>(); }
uint32_t addr_bx() { return ea16<EBX, NONE, Disp::none, DS>(); }
uint32_t addr_bx_si_imm8() { return ea16<EBX, ESI, Disp::d8, DS>(); }
uint32_t addr_bx_di_imm8() { return ea16<EBX, EDI, Disp::d8, DS>(); }
uint32_t addr_bp_si_imm8() { return ea16<EBP, ESI, Disp::d8, SS>(); }
uint32_t addr_bp_di_imm8() { return ea16<EBP, EDI, Disp::d8, SS>(); }
uint32_t addr_si_imm8() { return ea16<ESI, NONE, Disp::d8, DS>(); }
uint32_t addr_di_imm8() { return ea16<EDI, NONE, Disp::d8, DS>(); }
uint32_t addr_bp_imm8() { return ea16<EBP, NONE, Disp::d8, SS>(); }
uint32_t addr_bx_imm8() { return ea16<EBX, NONE, Disp::d8, DS>(); }
uint32_t addr_bx_si_imm16() { return ea16<EBX, ESI, Disp::d16, DS>(); }
uint32_t addr_bx_di_imm16() { return ea16<EBX, EDI, Disp::d16, DS>(); }
uint32_t addr_bp_si_imm16() { return ea16<EBP, ESI, Disp::d16, SS>(); }
uint32_t addr_bp_di_imm16() { return ea16<EBP, EDI, Disp::d16, SS>(); }
uint32_t addr_si_imm16() { return ea16<ESI, NONE, Disp::d16, DS>(); }
uint32_t addr_di_imm16() { return ea16<EDI, NONE, Disp::d16, DS>(); }
uint32_t addr_bp_imm16() { return ea16<EBP, NONE, Disp::d16, SS>(); }
uint32_t addr_bx_imm16() { return ea16<EBX, NONE, Disp::d16, DS>(); }

// Block 1.
uint32_t addr_eax16() { return ea32in16<EAX, Disp::none, DS>(); }
uint32_t addr_ecx16() { return ea32in16<ECX, Disp::none, DS>(); }
uint32_t addr_edx16() { return ea32in16<EDX, Disp::none, DS>(); }
uint32_t addr_ebx16() { return ea32in16<EBX, Disp::none, DS>(); }
uint32_t addr_sib16() { return sib32in16<0>(); }
// Mod 0 with r/m 5 has no ebp base. All four displacement bytes are consumed even though only the
// low 16 bits reach the address.
uint32_t addr_imm3216() { return ea32in16<NONE, Disp::d32, DS>(); }
uint32_t addr_esi16() { return ea32in16<ESI, Disp::none, DS>(); }
uint32_t addr_edi16() { return ea32in16<EDI, Disp::none, DS>(); }
uint32_t addr_eax_imm816() { return ea32in16<EAX, Disp::d8, DS>(); }
uint32_t addr_ecx_imm816() { return ea32in16<ECX, Disp::d8, DS>(); }
uint32_t addr_edx_imm816() { return ea32in16<EDX, Disp::d8, DS>(); }
uint32_t addr_ebx_imm816() { return ea32in16<EBX, Disp::d8, DS>(); }
uint32_t addr_sib_imm816() { return sib32in16<1>(); }
uint32_t addr_ebp_imm816() { return ea32in16<EBP, Disp::d8, SS>(); }
uint32_t addr_esi_imm816() { return ea32in16<ESI, Disp::d8, DS>(); }
uint32_t addr_edi_imm816() { return ea32in16<EDI, Disp::d8, DS>(); }
uint32_t addr_eax_imm3216() { return ea32in16<EAX, Disp::d32, DS>(); }
uint32_t addr_ecx_imm3216() { return ea32in16<ECX, Disp::d32, DS>(); }
uint32_t addr_edx_imm3216() { return ea32in16<EDX, Disp::d32, DS>(); }
uint32_t addr_ebx_imm3216() { return ea32in16<EBX, Disp::d32, DS>(); }
uint32_t addr_sib_imm3216() { return sib32in16<2>(); }
uint32_t addr_ebp_imm3216() { return ea32in16<EBP, Disp::d32, SS>(); }
uint32_t addr_esi_imm3216() { return ea32in16<ESI, Disp::d32, DS>(); }
uint32_t addr_edi_imm3216() { return ea32in16<EDI, Disp::d32, DS>(); }

// Block 2.
uint32_t addr_eax() { return ea32<EAX, Disp::none, DS>(); }
uint32_t addr_ecx() { return ea32<ECX, Disp::none, DS>(); }
uint32_t addr_edx() { return ea32<EDX, Disp::none, DS>(); }
uint32_t addr_ebx() { return ea32<EBX, Disp::none, DS>(); }
uint32_t addr_sib() { return sib32<0>(); }
// The bare disp32 form holds the slot ebp would have, so its default is DS, unlike addr_ebp_imm8
// and addr_ebp_imm32.
uint32_t addr_imm32() { return ea32<NONE, Disp::d32, DS>(); }
uint32_t addr_esi() { return ea32<ESI, Disp::none, DS>(); }
uint32_t addr_edi() { return ea32<EDI, Disp::none, DS>(); }
uint32_t addr_eax_imm8() { return ea32<EAX, Disp::d8, DS>(); }
uint32_t addr_ecx_imm8() { return ea32<ECX, Disp::d8, DS>(); }
uint32_t addr_edx_imm8() { return ea32<EDX, Disp::d8, DS>(); }
uint32_t addr_ebx_imm8() { return ea32<EBX, Disp::d8, DS>(); }
uint32_t addr_sib_imm8() { return sib32<1>(); }
uint32_t addr_ebp_imm8() { return ea32<EBP, Disp::d8, SS>(); }
uint32_t addr_esi_imm8() { return ea32<ESI, Disp::d8, DS>(); }
uint32_t addr_edi_imm8() { return ea32<EDI, Disp::d8, DS>(); }
uint32_t addr_eax_imm32() { return ea32<EAX, Disp::d32, DS>(); }
uint32_t addr_ecx_imm32() { return ea32<ECX, Disp::d32, DS>(); }
uint32_t addr_edx_imm32() { return ea32<EDX, Disp::d32, DS>(); }
uint32_t addr_ebx_imm32() { return ea32<EBX, Disp::d32, DS>(); }
uint32_t addr_sib_imm32() { return sib32<2>(); }
uint32_t addr_ebp_imm32() { return ea32<EBP, Disp::d32, SS>(); }
uint32_t addr_esi_imm32() { return ea32<ESI, Disp::d32, DS>(); }
uint32_t addr_edi_imm32() { return ea32<EDI, Disp::d32, DS>(); }

// The position is block * 24 + mod * 8 + r/m, with mod 0 to 2, since mod 3 names a register and
// has no address. Block 2, mod 1, r/m 5 gives 48 + 8 + 5 = 61, addr_ebp_imm8. Moving an entry
// changes what an encoding means. constinit has the table filled before any dynamic initialiser
// runs.
constinit const std::array<AddrCalc, 72> addrcalltab = {
    // Block 0: 16-bit addressing.
    addr_bx_si, addr_bx_di, addr_bp_si, addr_bp_di, addr_si, addr_di, addr_imm16, addr_bx,
    addr_bx_si_imm8, addr_bx_di_imm8, addr_bp_si_imm8, addr_bp_di_imm8,
    addr_si_imm8, addr_di_imm8, addr_bp_imm8, addr_bx_imm8,
    addr_bx_si_imm16, addr_bx_di_imm16, addr_bp_si_imm16, addr_bp_di_imm16,
    addr_si_imm16, addr_di_imm16, addr_bp_imm16, addr_bx_imm16,
    // Block 1: 32-bit addressing in 16-bit mode.
    addr_eax16, addr_ecx16, addr_edx16, addr_ebx16, addr_sib16, addr_imm3216, addr_esi16, addr_edi16,
    addr_eax_imm816, addr_ecx_imm816, addr_edx_imm816, addr_ebx_imm816,
    addr_sib_imm816, addr_ebp_imm816, addr_esi_imm816, addr_edi_imm816,
    addr_eax_imm3216, addr_ecx_imm3216, addr_edx_imm3216, addr_ebx_imm3216,
    addr_sib_imm3216, addr_ebp_imm3216, addr_esi_imm3216, addr_edi_imm3216,
    // Block 2: 32-bit addressing in 32-bit mode.
    addr_eax, addr_ecx, addr_edx, addr_ebx, addr_sib, addr_imm32, addr_esi, addr_edi,
    addr_eax_imm8, addr_ecx_imm8, addr_edx_imm8, addr_ebx_imm8,
    addr_sib_imm8, addr_ebp_imm8, addr_esi_imm8, addr_edi_imm8,
    addr_eax_imm32, addr_ecx_imm32, addr_edx_imm32, addr_ebx_imm32,
    addr_sib_imm32, addr_ebp_imm32, addr_esi_imm32, addr_edi_imm32,
};
