/*
 * Builds the table of instruction forms and hands it out read-only through one accessor. The
 * irregular instructions are written out row by row; the families whose opcodes follow a pattern
 * (the eight arithmetic operations, the shifts and rotates, the sixteen conditions) are appended
 * by loops that compute opcode bytes and reg masks from an index. A row holds no operands or
 * expected results, only the encoding, the flags to ignore and the rule that the operand values
 * must satisfy. Flag masks that several rows share are constants at the top, so a change to one of
 * them affects each instruction that uses it.
 */
#include "forms.h"

namespace diff {

namespace {

// All eight reg values allowed, one bit for each of /0 to /7. It suits forms whose reg field names
// an operand rather than selecting the operation.
constexpr uint8_t any = 0xFF;
// Mask that allows a single reg value, for opcodes that use the reg field to choose the operation:
// slash(4) is 10h and makes F6 a mul, slash(6) is 40h and makes it a div. k must be 0 to 7, since
// slash(8) would be 100h, which the cast cuts to 0, leaving no reg value allowed.
constexpr uint8_t slash(int k) { return uint8_t(1u << k); }

// Works out to D4h. A bit set in these masks takes that flag out of the comparison, so a flag the
// instruction does define must stay out of the mask or a wrong result in it would go unnoticed.
constexpr uint32_t mul_undefined = sf | zf | af | pf;          // mul, imul: CF and OF only
// bt*: CF only. Later manuals keep ZF; the 386's names CF alone, so ZF is not held to either.
constexpr uint32_t bt_undefined = of | sf | zf | af | pf;
// All of status_flags but ZF: 8D5h without 40h is 895h. ZF has to stay compared because it reports
// whether the source was zero.
constexpr uint32_t bitscan_undefined = cf | of | sf | af | pf; // bsf, bsr: ZF only

// The index is the condition number, which is also the low four bits of the opcode, so the order
// is fixed by the encoding: entry 4, "e", goes with 74h, 0F 84h, 0F 94h and 0F 44h. Each odd entry
// is the negation of the even one before it. Swapping two names would mislabel forms while the
// opcodes stayed as they were.
const char* const ccnames[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                 "s", "ns", "p", "np", "l", "ge", "le", "g"};

// The enumerators of opnd, width and rule are brought into scope so that rows stay short. Inside
// this function, names such as div, string, loop and stack therefore mean rules. Letter case
// matters too: O is the operand kind for a register in the opcode, while the o in the arithmetic
// loop is an opcode byte.
std::vector<form> build() {
    using enum opnd;
    using enum width;
    using enum rule;
    // imm cannot be opened with using enum as the others are: its none, b and w would clash with
    // opnd::none, width::b and width::w. The frequent values get short local names instead, and
    // the rest are written with their imm:: prefix.
    const imm no = imm::none, ib = imm::b, iw = imm::w, iz = imm::z;
    // Rows are initialised by position, in the order of form's members, so two neighbouring
    // numbers swapped may still compile. The reg mask is 0 in rows without a ModRM byte (none and
    // O). O rows give the opcode for register 0, whose low three bits are clear: B8h plus register
    // 3 is BBh. The width is that of the r/m operand, hence b for movzx_Gv_Eb although its
    // destination is wider. Opcode bytes alone do not identify a row: div_Eb and div_Eb_fault
    // share F6 /6 and differ in their rule.
    std::vector<form> t = {
        // data transfer
        {"mov_Eb_Gb", {0x88}, E, any, b, no, p_all, 0, plain},
        {"mov_Ev_Gv", {0x89}, E, any, v, no, p_all, 0, plain},
        {"mov_Gb_Eb", {0x8A}, E, any, b, no, p_all, 0, plain},
        {"mov_Gv_Ev", {0x8B}, E, any, v, no, p_all, 0, plain},
        {"mov_Ew_Sw", {0x8C}, E, 0x3F, w, no, p_all, 0, sreg_read},
        {"mov_Sw_Ew", {0x8E}, E, 0x3D, w, no, p_all, 0, plain},  // cs is no destination
        {"mov_AL_Ob", {0xA0}, none, 0, b, imm::moffs, p_all, 0, plain},
        {"mov_eAX_Ov", {0xA1}, none, 0, v, imm::moffs, p_all, 0, plain},
        {"mov_Ob_AL", {0xA2}, none, 0, b, imm::moffs, p_all, 0, plain},
        {"mov_Ov_eAX", {0xA3}, none, 0, v, imm::moffs, p_all, 0, plain},
        {"mov_Eb_Ib", {0xC6}, E, slash(0), b, ib, p_all, 0, plain},
        {"mov_Ev_Iz", {0xC7}, E, slash(0), v, iz, p_all, 0, plain},
        {"mov_Zb_Ib", {0xB0}, O, 0, b, ib, p_all, 0, plain},
        {"mov_Zv_Iz", {0xB8}, O, 0, v, iz, p_all, 0, plain},
        {"movzx_Gv_Eb", {0x0F, 0xB6}, E, any, b, no, p_all, 0, plain},
        {"movzx_Gv_Ew", {0x0F, 0xB7}, E, any, w, no, p_all, 0, plain},
        {"movsx_Gv_Eb", {0x0F, 0xBE}, E, any, b, no, p_all, 0, plain},
        {"movsx_Gv_Ew", {0x0F, 0xBF}, E, any, w, no, p_all, 0, plain},
        {"xchg_Eb_Gb", {0x86}, E, any, b, no, p_all, 0, plain},
        {"xchg_Ev_Gv", {0x87}, E, any, v, no, p_all, 0, plain},
        {"xchg_eAX_Zv", {0x90}, O, 0, v, no, p_all, 0, plain},
        {"lea_Gv_M", {0x8D}, M, any, unread, no, p_all, 0, plain},
        {"les_Gv_Mp", {0xC4}, M, any, p, no, p_all, 0, plain},
        {"lds_Gv_Mp", {0xC5}, M, any, p, no, p_all, 0, plain},
        {"lss_Gv_Mp", {0x0F, 0xB2}, M, any, p, no, p_all, 0, plain},
        {"lfs_Gv_Mp", {0x0F, 0xB4}, M, any, p, no, p_all, 0, plain},
        {"lgs_Gv_Mp", {0x0F, 0xB5}, M, any, p, no, p_all, 0, plain},
        {"cbw_cwde", {0x98}, none, 0, v, no, p_all, 0, plain},
        {"cwd_cdq", {0x99}, none, 0, v, no, p_all, 0, plain},
        // A 16-bit bswap leaves its register undefined.
        {"bswap_Zd", {0x0F, 0xC8}, O, 0, v, no, p_66 | p_6667, 0, plain},
        {"xadd_Eb_Gb", {0x0F, 0xC0}, E, any, b, no, p_all, 0, plain},
        {"xadd_Ev_Gv", {0x0F, 0xC1}, E, any, v, no, p_all, 0, plain},
        {"cmpxchg_Eb_Gb", {0x0F, 0xB0}, E, any, b, no, p_all, 0, cmpxchg},
        {"cmpxchg_Ev_Gv", {0x0F, 0xB1}, E, any, v, no, p_all, 0, cmpxchg},

        // stack
        {"push_Zv", {0x50}, O, 0, v, no, p_all, 0, stack},
        {"pop_Zv", {0x58}, O, 0, v, no, p_all, 0, stack},
        {"push_Ev", {0xFF}, E, slash(6), v, no, p_all, 0, stack},
        {"pop_Ev", {0x8F}, E, slash(0), v, no, p_all, 0, stack},
        {"push_Iz", {0x68}, none, 0, v, iz, p_all, 0, stack},
        {"push_Ib", {0x6A}, none, 0, v, ib, p_all, 0, stack},
        // With a 32-bit operand size a segment register is pushed either zero-extended or as
        // a word into the dword slot, by processor: the slot's upper half is not compared.
        {"push_ES", {0x06}, none, 0, v, no, p_all, 0, stack},
        {"push_CS", {0x0E}, none, 0, v, no, p_all, 0, stack},
        {"push_SS", {0x16}, none, 0, v, no, p_all, 0, stack},
        {"push_DS", {0x1E}, none, 0, v, no, p_all, 0, stack},
        {"push_FS", {0x0F, 0xA0}, none, 0, v, no, p_all, 0, stack},
        {"push_GS", {0x0F, 0xA8}, none, 0, v, no, p_all, 0, stack},
        {"pop_ES", {0x07}, none, 0, v, no, p_all, 0, stack},
        {"pop_SS", {0x17}, none, 0, v, no, p_all, 0, stack},
        {"pop_DS", {0x1F}, none, 0, v, no, p_all, 0, stack},
        {"pop_FS", {0x0F, 0xA1}, none, 0, v, no, p_all, 0, stack},
        {"pop_GS", {0x0F, 0xA9}, none, 0, v, no, p_all, 0, stack},
        {"pushf", {0x9C}, none, 0, v, no, p_all, 0, stack},
        // The 386 has no AC or ID flag (bits 18 and 21); Unicorn models a later processor
        // whose popfd sets them, so they are not compared after a pop into the flags.
        {"popf", {0x9D}, none, 0, v, no, p_all, (1u << 18) | (1u << 21), popf},
        {"pusha", {0x60}, none, 0, v, no, p_all, 0, stack},
        {"popa", {0x61}, none, 0, v, no, p_all, 0, stack},
        {"enter_Iw_Ib", {0xC8}, none, 0, v, imm::wb, p_all, 0, enter},
        {"leave", {0xC9}, none, 0, v, no, p_all, 0, stack},

        // arithmetic beyond the eight-operation blocks
        {"inc_Eb", {0xFE}, E, slash(0), b, no, p_all, 0, plain},
        {"dec_Eb", {0xFE}, E, slash(1), b, no, p_all, 0, plain},
        {"inc_Ev", {0xFF}, E, slash(0), v, no, p_all, 0, plain},
        {"dec_Ev", {0xFF}, E, slash(1), v, no, p_all, 0, plain},
        {"inc_Zv", {0x40}, O, 0, v, no, p_all, 0, plain},
        {"dec_Zv", {0x48}, O, 0, v, no, p_all, 0, plain},
        {"neg_Eb", {0xF6}, E, slash(3), b, no, p_all, 0, plain},
        {"neg_Ev", {0xF7}, E, slash(3), v, no, p_all, 0, plain},
        {"not_Eb", {0xF6}, E, slash(2), b, no, p_all, 0, plain},
        {"not_Ev", {0xF7}, E, slash(2), v, no, p_all, 0, plain},
        {"test_Eb_Ib", {0xF6}, E, slash(0), b, ib, p_all, af, plain},
        {"test_Ev_Iz", {0xF7}, E, slash(0), v, iz, p_all, af, plain},
        {"test_Eb_Gb", {0x84}, E, any, b, no, p_all, af, plain},
        {"test_Ev_Gv", {0x85}, E, any, v, no, p_all, af, plain},
        {"test_AL_Ib", {0xA8}, none, 0, b, ib, p_all, af, plain},
        {"test_eAX_Iz", {0xA9}, none, 0, v, iz, p_all, af, plain},
        {"mul_Eb", {0xF6}, E, slash(4), b, no, p_all, mul_undefined, plain},
        {"mul_Ev", {0xF7}, E, slash(4), v, no, p_all, mul_undefined, plain},
        {"imul_Eb", {0xF6}, E, slash(5), b, no, p_all, mul_undefined, plain},
        {"imul_Ev", {0xF7}, E, slash(5), v, no, p_all, mul_undefined, plain},
        {"imul_Gv_Ev", {0x0F, 0xAF}, E, any, v, no, p_all, mul_undefined, plain},
        {"imul_Gv_Ev_Iz", {0x69}, E, any, v, iz, p_all, mul_undefined, plain},
        {"imul_Gv_Ev_Ib", {0x6B}, E, any, v, ib, p_all, mul_undefined, plain},
        {"div_Eb", {0xF6}, E, slash(6), b, no, p_all, status_flags, div},
        {"div_Ev", {0xF7}, E, slash(6), v, no, p_all, status_flags, div},
        {"idiv_Eb", {0xF6}, E, slash(7), b, no, p_all, status_flags, idiv},
        {"idiv_Ev", {0xF7}, E, slash(7), v, no, p_all, status_flags, idiv},
        {"div_Eb_fault", {0xF6}, E, slash(6), b, no, p_all, status_flags, div_fault},
        {"div_Ev_fault", {0xF7}, E, slash(6), v, no, p_all, status_flags, div_fault},
        {"idiv_Eb_fault", {0xF6}, E, slash(7), b, no, p_all, status_flags, idiv_fault},
        {"idiv_Ev_fault", {0xF7}, E, slash(7), v, no, p_all, status_flags, idiv_fault},
        {"int_Ib", {0xCD}, none, 0, v, ib, p_all, 0, interrupt},
        {"int3", {0xCC}, none, 0, v, no, p_all, 0, interrupt},
        {"into", {0xCE}, none, 0, v, no, p_all, 0, interrupt},

        // double shifts and bits
        {"shld_Ev_Gv_Ib", {0x0F, 0xA4}, E, any, v, ib, p_all, 0, shld},
        {"shld_Ev_Gv_CL", {0x0F, 0xA5}, E, any, v, no, p_all, 0, shld},
        {"shrd_Ev_Gv_Ib", {0x0F, 0xAC}, E, any, v, ib, p_all, 0, shld},
        {"shrd_Ev_Gv_CL", {0x0F, 0xAD}, E, any, v, no, p_all, 0, shld},
        {"bt_Ev_Gv", {0x0F, 0xA3}, E, any, v, no, p_all, bt_undefined, bt_reg},
        {"bts_Ev_Gv", {0x0F, 0xAB}, E, any, v, no, p_all, bt_undefined, bt_reg},
        {"btr_Ev_Gv", {0x0F, 0xB3}, E, any, v, no, p_all, bt_undefined, bt_reg},
        {"btc_Ev_Gv", {0x0F, 0xBB}, E, any, v, no, p_all, bt_undefined, bt_reg},
        {"bt_Ev_Ib", {0x0F, 0xBA}, E, slash(4), v, ib, p_all, bt_undefined, plain},
        {"bts_Ev_Ib", {0x0F, 0xBA}, E, slash(5), v, ib, p_all, bt_undefined, plain},
        {"btr_Ev_Ib", {0x0F, 0xBA}, E, slash(6), v, ib, p_all, bt_undefined, plain},
        {"btc_Ev_Ib", {0x0F, 0xBA}, E, slash(7), v, ib, p_all, bt_undefined, plain},
        {"bsf_Gv_Ev", {0x0F, 0xBC}, E, any, v, no, p_all, bitscan_undefined, bitscan},
        {"bsr_Gv_Ev", {0x0F, 0xBD}, E, any, v, no, p_all, bitscan_undefined, bitscan},

        // control transfer
        {"jmp_Jb", {0xEB}, none, 0, v, imm::rel8, p_all, 0, branch},
        {"jmp_Jz", {0xE9}, none, 0, v, imm::relz, p_all, 0, branch},
        {"call_Jz", {0xE8}, none, 0, v, imm::relz, p_all, 0, call},
        {"jmp_Ev", {0xFF}, E, slash(4), v, no, p_all, 0, branch_ind},
        {"call_Ev", {0xFF}, E, slash(2), v, no, p_all, 0, call_ind},
        {"jmp_Ap", {0xEA}, none, 0, v, imm::ptr, p_all, 0, far},
        {"call_Ap", {0x9A}, none, 0, v, imm::ptr, p_all, 0, far},
        {"jmp_Mp", {0xFF}, M, slash(5), p, no, p_all, 0, far},
        {"call_Mp", {0xFF}, M, slash(3), p, no, p_all, 0, far},
        {"retf", {0xCB}, none, 0, v, no, p_all, 0, far},
        {"retf_Iw", {0xCA}, none, 0, v, iw, p_all, 0, far},
        // iret loads the flags as popf does (the 386 has no AC or ID).
        {"iret", {0xCF}, none, 0, v, no, p_all, (1u << 18) | (1u << 21), far},
        {"xlat", {0xD7}, none, 0, b, no, p_all, 0, xlat},
        {"ret", {0xC3}, none, 0, v, no, p_all, 0, ret},
        {"ret_Iw", {0xC2}, none, 0, v, iw, p_all, 0, ret},
        {"loopne_Jb", {0xE0}, none, 0, v, imm::rel8, p_all, 0, loop},
        {"loope_Jb", {0xE1}, none, 0, v, imm::rel8, p_all, 0, loop},
        {"loop_Jb", {0xE2}, none, 0, v, imm::rel8, p_all, 0, loop},
        {"jcxz_Jb", {0xE3}, none, 0, v, imm::rel8, p_all, 0, loop},

        // strings
        {"movsb", {0xA4}, none, 0, b, no, p_all, 0, string},
        {"movs", {0xA5}, none, 0, v, no, p_all, 0, string},
        {"cmpsb", {0xA6}, none, 0, b, no, p_all, 0, string},
        {"cmps", {0xA7}, none, 0, v, no, p_all, 0, string},
        {"stosb", {0xAA}, none, 0, b, no, p_all, 0, string},
        {"stos", {0xAB}, none, 0, v, no, p_all, 0, string},
        {"lodsb", {0xAC}, none, 0, b, no, p_all, 0, string},
        {"lods", {0xAD}, none, 0, v, no, p_all, 0, string},
        {"scasb", {0xAE}, none, 0, b, no, p_all, 0, string},
        {"scas", {0xAF}, none, 0, v, no, p_all, 0, string},

        // ports
        {"in_AL_Ib", {0xE4}, none, 0, b, ib, p_all, 0, port},
        {"in_eAX_Ib", {0xE5}, none, 0, v, ib, p_all, 0, port},
        {"out_Ib_AL", {0xE6}, none, 0, b, ib, p_all, 0, port},
        {"out_Ib_eAX", {0xE7}, none, 0, v, ib, p_all, 0, port},
        {"in_AL_DX", {0xEC}, none, 0, b, no, p_all, 0, port},
        {"in_eAX_DX", {0xED}, none, 0, v, no, p_all, 0, port},
        {"out_DX_AL", {0xEE}, none, 0, b, no, p_all, 0, port},
        {"out_DX_eAX", {0xEF}, none, 0, v, no, p_all, 0, port},
        {"insb", {0x6C}, none, 0, b, no, p_all, 0, port_string},
        {"ins", {0x6D}, none, 0, v, no, p_all, 0, port_string},
        {"outsb", {0x6E}, none, 0, b, no, p_all, 0, port_string},
        {"outs", {0x6F}, none, 0, v, no, p_all, 0, port_string},

        // decimal adjust and flag moves: the prefixes change nothing, and must not
        {"daa", {0x27}, none, 0, b, no, p_all, of, plain},
        {"das", {0x2F}, none, 0, b, no, p_all, of, plain},
        {"aaa", {0x37}, none, 0, b, no, p_all, of | sf | zf | pf, ascii},
        {"aas", {0x3F}, none, 0, b, no, p_all, of | sf | zf | pf, ascii},
        {"aam_Ib", {0xD4}, none, 0, b, ib, p_all, cf | of | af, aam},
        {"aad_Ib", {0xD5}, none, 0, b, ib, p_all, cf | of | af, plain},
        {"sahf", {0x9E}, none, 0, b, no, p_all, 0, plain},
        {"lahf", {0x9F}, none, 0, b, no, p_all, 0, plain},
        {"cmc", {0xF5}, none, 0, b, no, p_all, 0, plain},
        {"clc", {0xF8}, none, 0, b, no, p_all, 0, plain},
        {"stc", {0xF9}, none, 0, b, no, p_all, 0, plain},
        {"cli", {0xFA}, none, 0, b, no, p_all, 0, plain},
        {"sti", {0xFB}, none, 0, b, no, p_all, 0, plain},
        {"cld", {0xFC}, none, 0, b, no, p_all, 0, plain},
        {"std", {0xFD}, none, 0, b, no, p_all, 0, plain},
        {"nop", {0x90}, none, 0, b, no, p_all, 0, plain},
        {"wait", {0x9B}, none, 0, b, no, p_all, 0, plain},

        // Codes the tables leave undefined that a 386 executes: D6 as salc, group 2 /6 as shl
        // (below). F6/F7 /1, test with an immediate on a 386, is no form here: Unicorn
        // rejects it as invalid; the recorded tests hold it.
        {"salc", {0xD6}, none, 0, b, no, p_all, 0, plain},
    };

    // The eight operations of 00-3F and of group 1 share their shapes; or, and, xor leave AF
    // undefined.
    const char* const alu[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    // k serves twice: as the number of the eight-byte opcode block and as the reg value that
    // selects the same operation in group 1. For sbb, k is 3, so its block starts at 18h,
    // sbb_Gv_Ev is 1Bh, and the group 1 rows get slash(3), which is 08h. The order of the names
    // above must therefore follow the encoding.
    for (int k = 0; k < 8; ++k) {
        // A std::string is needed here because + cannot join two C strings; the suffixes below are
        // appended to it.
        const std::string n = alu[k];
        // At most 38h, for cmp, so the largest opcode formed from it is 3Dh. The casts here and in
        // the rows are required: arithmetic on uint8_t gives int, and a brace list of bytes does
        // not accept a narrowing conversion.
        const uint8_t o = uint8_t(8 * k);
        // The indices 1, 4 and 6 are or, and, xor. The other five, cmp included, define all six
        // status flags, so nothing is masked for them.
        const uint32_t u = (k == 1 || k == 4 || k == 6) ? af : 0;
        t.push_back({n + "_Eb_Gb", {o}, E, any, b, no, p_all, u, plain});
        t.push_back({n + "_Ev_Gv", {uint8_t(o + 1)}, E, any, v, no, p_all, u, plain});
        t.push_back({n + "_Gb_Eb", {uint8_t(o + 2)}, E, any, b, no, p_all, u, plain});
        t.push_back({n + "_Gv_Ev", {uint8_t(o + 3)}, E, any, v, no, p_all, u, plain});
        // Offsets 4 and 5 work on the accumulator and have no ModRM byte, so the operand kind is
        // none and the reg mask 0. Offsets 6 and 7 are not part of the pattern; those that are
        // tested, such as push_ES (06h) and daa (27h), have rows of their own in the table.
        t.push_back({n + "_AL_Ib", {uint8_t(o + 4)}, none, 0, b, ib, p_all, u, plain});
        t.push_back({n + "_eAX_Iz", {uint8_t(o + 5)}, none, 0, v, iz, p_all, u, plain});
        t.push_back({n + "_Eb_Ib", {0x80}, E, slash(k), b, ib, p_all, u, plain});
        t.push_back({n + "_Ev_Iz", {0x81}, E, slash(k), v, iz, p_all, u, plain});
        // The immediate is one byte while the operand is a word or dword: the processor
        // sign-extends it, so FFh stands for -1 at either size. That is why this row pairs width v
        // with ib, unlike the 81h row above.
        t.push_back({n + "_Ev_Ib", {0x83}, E, slash(k), v, ib, p_all, u, plain});
        // 82h repeats 80h outside 64-bit mode. The suffix keeps its name apart from the 80h row's,
        // so that a failure tells which of the two encodings was run.
        t.push_back({n + "_Eb_Ib_82", {0x82}, E, slash(k), b, ib, p_all, u, plain});
    }

    // Group 2, /6 being the undocumented alias of shl; the rule works out the undefined flags
    // from the count.
    const char* const rot[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl_reg6", "sar"};
    // Here k is only the reg value, since all eight operations share the same six opcodes. The
    // undefined mask is 0 in each row because it cannot be a constant: OF, for one, is defined for
    // a count of 1 but not for larger counts. The rule shift must stay on these rows, or such
    // flags would be compared as if they were defined.
    for (int k = 0; k < 8; ++k) {
        const std::string n = rot[k];
        // The count of 1 is implied by the opcode and there is no immediate. The CL rows below
        // have no immediate either, so the opcode and the name are all that tells the two kinds
        // apart.
        t.push_back({n + "_Eb_1", {0xD0}, E, slash(k), b, no, p_all, 0, shift});
        t.push_back({n + "_Ev_1", {0xD1}, E, slash(k), v, no, p_all, 0, shift});
        t.push_back({n + "_Eb_CL", {0xD2}, E, slash(k), b, no, p_all, 0, shift});
        t.push_back({n + "_Ev_CL", {0xD3}, E, slash(k), v, no, p_all, 0, shift});
        // The immediate is the count and stays a byte in the C1h row too, whatever the operand
        // size.
        t.push_back({n + "_Eb_Ib", {0xC0}, E, slash(k), b, ib, p_all, 0, shift});
        t.push_back({n + "_Ev_Ib", {0xC1}, E, slash(k), v, ib, p_all, 0, shift});
    }

    // Conditions: jcc short and near, setcc, cmovcc. setcc's reg field names nothing: the 386
    // runs every value alike.
    for (int c = 0; c < 16; ++c) {
        const std::string n = ccnames[c];
        // The short jump is a single opcode byte, 70h + c: c = 5 gives 75h, jne. The near form
        // below needs the 0Fh escape and takes a displacement as wide as the operand size, hence
        // relz.
        t.push_back({"j" + n + "_Jb", {uint8_t(0x70 + c)}, none, 0, v, imm::rel8, p_all, 0, branch});
        t.push_back({"j" + n + "_Jz", {0x0F, uint8_t(0x80 + c)}, none, 0, v, imm::relz, p_all, 0,
                     branch});
        // The operand is a byte under every prefix combination, so the width is b and not v. Like
        // the jumps and cmovcc, setcc reads the flags without changing them, so the undefined mask
        // is 0 and a flag disturbed by mistake shows up.
        t.push_back({"set" + n + "_Eb", {0x0F, uint8_t(0x90 + c)}, E, any, b, no, p_all, 0, plain});
        // Unlike in setcc, the reg field is a real operand here, the destination, so each of its
        // eight values is a different case.
        t.push_back({"cmov" + n + "_Gv_Ev", {0x0F, uint8_t(0x40 + c)}, E, any, v, no, p_all, 0,
                     plain});
    }
    return t;
}

}  // namespace

// The table is built at the first call, not at program start, so static initialisers in other
// files can call this without depending on their order. Later calls return the same vector; it is
// const and never grows, so references and pointers to its rows stay valid until the program's
// static objects are destroyed.
const std::vector<form>& all_forms() {
    static const std::vector<form> forms = build();
    return forms;
}

}  // namespace diff
