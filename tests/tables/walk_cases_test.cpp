// Decode cases by bytes: what one walk collects, how prefixes accumulate over walks, and the
// operand placement and sizes that follow from the collected flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "byte_source.h"

namespace {

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        text += buf;
    }
    return text;
}

// One expected walk. The list may hold more bytes than `used`, which shows that the walk leaves
// the rest unread. A null stopped_in means that the walk came to an entry without a next table.
struct WalkCase {
    std::vector<uint8_t> bytes;
    unsigned used;
    const char* name;
    uint32_t flags;
    uint32_t params;
    uint32_t op;
    const OpEntry* stopped_in = nullptr;
};

void expect_walk(const WalkCase& c) {
    SCOPED_TRACE(hex_bytes(c.bytes));
    const WalkResult r = walk_fresh(c.bytes);
    EXPECT_EQ(r.used, c.used);
    // Compares text, and two null pointers count as equal, so a case with a null name demands that
    // the walk found none.
    EXPECT_STREQ(r.name, c.name);
    EXPECT_EQ(r.flags, c.flags) << std::hex << "got 0x" << r.flags << ", want 0x" << c.flags;
    EXPECT_EQ(r.params, c.params) << std::hex << "got 0x" << r.params << ", want 0x" << c.params;
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.stopped_in, c.stopped_in);
}

// A descriptor has a kind in its low byte and a number in its high byte. Kind 0 is a general
// register, 1 a segment register (0x0301 is ds), and 0x10 plus mod a memory form with r/m as the
// number. For 0x8B 0x4F, mod 1 and r/m 7 give 0x0711, and reg 1 gives 0x0100 in the high half. The
// opcode row brings flags 0x4009 and the ModRM row adds 0x8000, which makes 0xC009.
TEST(Walk, OneByteMapCollectsRowAndModrm) {
    const WalkCase cases[] = {
        {{0x00, 0xC0}, 2, "add", 0x8008, 0, ADD},                // both descriptors al: params 0
        {{0x00, 0x00}, 2, "add", 0x8008, 0x0010, ADD},           // [bx+si]
        {{0x8B, 0x47}, 2, "mov", 0xC009, 0x0711, MOV},           // mov ax,[bx+d8]
        {{0x8B, 0x4F}, 2, "mov", 0xC009, 0x01000711, MOV},       // reg cx in the high half
        {{0x8C, 0xD8}, 2, "mov", 0x8009, 0x03010000, MOVSG},     // ax, ds
        {{0x8E, 0xD8}, 2, "mov", 0xC009, 0x03010000, MOVSG},
        {{0x90}, 1, "nop", 0, 0, NOP},
        {{0x91}, 1, "xchg", 0x8009, 0x0100, XCHG},               // cx with the accumulator
        {{0x97}, 1, "xchg", 0x8009, 0x0700, XCHG},
        {{0x40}, 1, "inc", 0x8001, 0, INC},
        {{0x5F}, 1, "pop", 0x8001, 0x0700, POP},
        {{0x1E}, 1, "push", 0x8001, 0x0301, PUSH},               // ds
        {{0x05}, 1, "add", 0x18001, 0, ADD},                     // accumulator and immediate
        {{0x6B, 0xC0}, 2, "imul", 0x21C009, 0, IMUL},
        {{0x98}, 1, "cbw|cwde", 0x1000001, 0, CBW},
        {{0x9A}, 1, "call", 0x60001, 0, CALLF},                  // far pointer, F_FAR from the row
        {{0xEA}, 1, "jmp", 0x60001, 0, JMPF},
        {{0xA0}, 1, "mov", 0x108000, 0, MOV},
        {{0xA3}, 1, "mov", 0x10C001, 0, MOV},
        {{0xB4}, 1, "mov", 0x18000, 0x0400, MOV},                // ah, imm8
        {{0xBF}, 1, "mov", 0x18001, 0x0700, MOV},
        {{0xC6, 0x06}, 2, "mov", 0x18000, 0x0610, MOV},
        {{0xC8}, 1, "enter", 0x80000, 0, ENTER},
        {{0xCD}, 1, "int", 0x10000, 0, INTN},
        {{0xE3}, 1, "j$cxz", 0x1210011, 0, JCXZ},
        {{0xEB}, 1, "jmp", 0x10010, 0, JMP},
        {{0xE8}, 1, "call", 0x10011, 0, CALL},
        {{0xEC}, 1, "in", 0x808008, 0x02000000, INP},            // accumulator, dx
        {{0xEF}, 1, "out", 0x408009, 0x0200, OUTP},              // dx, accumulator
        {{0xD7}, 1, "xlat", 0, 0, XLAT},
    };
    for (const WalkCase& c : cases) expect_walk(c);
}

// The opcode row brings the flags, while the group row picks name and operation by the reg field,
// bits 3 to 5 of the second byte. In 0x81 0x4D that field is 1, "or", and mod 1 with r/m 5 gives
// 0x0511. An undefined reg still leaves flags and operand behind, as 0xF7 0xC8 shows, so the
// missing operation is what marks it.
TEST(Walk, GroupsTakeNameAndOpFromTheModrmByte) {
    const WalkCase cases[] = {
        {{0x80, 0xC3}, 2, "add", 0x18000, 0x0300, ADD},
        {{0x80, 0x06}, 2, "add", 0x18000, 0x0610, ADD},
        {{0x80, 0xFF}, 2, "cmp", 0x18000, 0x0700, CMP},
        {{0x81, 0x4D}, 2, "or", 0x18001, 0x0511, OR},
        {{0x82, 0xC3}, 2, "add", 0x18000, 0x0300, ADDX},         // same flags as 0x80, other ops
        {{0x83, 0xC0}, 2, "add", 0x218001, 0, ADDX},
        {{0x83, 0xBF}, 2, "cmp", 0x218001, 0x0712, CMPX},
        {{0xF6, 0xC0}, 2, "test", 0x18000, 0, TEST},
        {{0xF7, 0xC8}, 2, nullptr, 0x8001, 0, 0},                // reg 1 is undefined
        {{0xFE, 0xC0}, 2, "inc", 0x8000, 0, INC},
        {{0xFF, 0x18}, 2, "call", 0x28001, 0x0010, CALLF},       // F_FAR from the group row
        {{0xFF, 0xDD}, 2, "call", 0x28001, 0x0500, CALLF},
        {{0xFF, 0x2E}, 2, "jmp", 0x28001, 0x0610, JMPF},
        {{0xFF, 0x16}, 2, "call", 0x8001, 0x0610, CALLN},
        {{0xFF, 0x38}, 2, nullptr, 0x8001, 0x0010, 0},
        {{0xD0, 0xE0}, 2, "shl", 0x2018000, 0, SHL},             // count is the constant 1
        {{0xD1, 0xC0}, 2, "rol", 0x2018001, 0, ROL},
        {{0xD3, 0xE8}, 2, "shr", 0x4008001, 0, SHR},             // count in cl
        {{0xC1, 0xF8}, 2, "sar", 0x218001, 0, SAR},
    };
    for (const WalkCase& c : cases) expect_walk(c);
}

// Kind 2 is the floating-point stack, so st(3) is 0x0302. 0xD8 0xC3 and 0xDC 0xC3 name the same
// two registers with the halves exchanged: 0x03020002 has st(0) first, 0x00020302 has st(3) first.
// Both memory and register forms of 0xD8 show the 0x50000000 that its opcode row contributes.
TEST(Walk, EscapesCarryTheirOwnOperands) {
    const WalkCase cases[] = {
        {{0xD9, 0xC1}, 2, "fld", 0x8000, 0x0102, FLD},           // st(1)
        {{0xD9, 0xD0}, 2, "fnop", 0, 0, NOP},                    // shares NOP with 0x90
        {{0xD9, 0xE8}, 2, "fld1", 0, 0, FLD1},
        {{0xD8, 0x00}, 2, "fadd", 0x50008000, 0x0010, FADD},     // dword from the opcode row
        {{0xD8, 0xC3}, 2, "fadd", 0x50008008, 0x03020002, FADD}, // st(0), st(3)
        {{0xDC, 0xC3}, 2, "fadd", 0x20008009, 0x00020302, FADD}, // st(3), st(0)
        {{0xDA, 0xE9}, 2, "fucompp", 0, 0, FUCOMPP},
        {{0xDB, 0x28}, 2, "fld", 0x48008003, 0x0010, FLD},       // tword
        {{0xDD, 0x38}, 2, "fstsw", 0x8000, 0x0010, FSTSW},
        {{0xDE, 0xD9}, 2, "fcompp", 0, 0, FCOMPP},
        {{0xDF, 0xE0}, 2, "fstsw", 0x408000, 0, FSTSW},          // ax
        {{0xDF, 0x28}, 2, "fild", 0x20008003, 0x0010, FILD},     // qword
    };
    for (const WalkCase& c : cases) expect_walk(c);
}

// The byte 0x0F leads into extoptab, so a walk takes two bytes, or three when a ModRM byte
// follows. Kinds 3 and 4 are control and debug registers: 0x0104 in the high half is dr1. For 0x0F
// 0xBA 0xE5, reg 4 selects bt and r/m 5 gives 0x0500.
TEST(Walk, TwoByteMap) {
    const WalkCase cases[] = {
        {{0x0F, 0x0B}, 2, "ud2", 0, 0, 0},                       // named, but no operation
        {{0x0F, 0xFF}, 2, nullptr, 0, 0, 0},
        {{0x0F, 0x04}, 2, nullptr, 0, 0, 0},
        {{0x0F, 0x20, 0xC1}, 3, "mov", 0x8009, 0x00030100, MOVC},  // ecx, cr0
        {{0x0F, 0x22, 0xC1}, 3, "mov", 0xC009, 0x00030100, MOVC},  // cr0, ecx by F_DIR
        {{0x0F, 0x20, 0x01}, 3, "mov", 0x8009, 0x00030100, MOVC},  // mod is not looked at
        {{0x0F, 0x21, 0xC8}, 3, "mov", 0x8009, 0x01040000, MOVD},  // eax, dr1
        {{0x0F, 0xBA, 0xE5}, 3, "bt", 0x218001, 0x0500, BT},
        {{0x0F, 0xBA, 0x3F}, 3, "btc", 0x218001, 0x0710, BTC},
        {{0x0F, 0xBA, 0x00}, 3, nullptr, 0x218001, 0x0010, 0},
        {{0x0F, 0xA3, 0xC8}, 3, "bt", 0x8009, 0x01000000, BT},
        {{0x0F, 0xBB, 0xC8}, 3, "btc", 0x8009, 0x01000000, BTC},
        {{0x0F, 0xBC, 0xC8}, 3, "bsf", 0xC009, 0x01000000, BSF},
        {{0x0F, 0xBD, 0xC8}, 3, "bsr", 0xC009, 0x01000000, BSR},
        {{0x0F, 0xB6, 0xC8}, 3, "movzx", 0x40C0C009, 0x01000000, MOVZX8},
        {{0x0F, 0xBF, 0x07}, 3, "movsx", 0x1080C009, 0x0710, MOVSX16},
        {{0x0F, 0x01, 0x10}, 3, "lgdt", 0x08408000, 0x0010, LGDT},
        {{0x0F, 0x01, 0xE8}, 3, nullptr, 0x10408000, 0, 0},      // reg 5: no name, still F_W
        {{0x0F, 0x01, 0xF3}, 3, "lmsw", 0x10408000, 0x0300, LMSW},
        {{0x0F, 0x00, 0xD8}, 3, "ltr", 0x10408001, 0, LTR},
        {{0x0F, 0xC8}, 2, "bswap", 0x8003, 0, BSWAP},
        {{0x0F, 0xCF}, 2, "bswap", 0x8003, 0x0700, BSWAP},
        {{0x0F, 0xA8}, 2, "push", 0x8001, 0x0501, PUSH},         // gs
        {{0x0F, 0x84}, 2, "je", 0x10011, 0, JZ},
        {{0x0F, 0x97, 0xC0}, 3, "seta", 0x8000, 0, SETNCZ},
        {{0x0F, 0x4F, 0xC8}, 3, "cmovg", 0xC009, 0x01000000, CMOVNLE},
        {{0x0F, 0xA5, 0xC8}, 3, "shld", 0x4008009, 0x01000000, SHLD},
    };
    for (const WalkCase& c : cases) expect_walk(c);
}

// A prefix ends its walk with a flag and no operation, so the byte after it is left for the next
// walk. In the last four cases the bytes run out, and stopped_in names the table that the next
// byte would have indexed. 0x8B alone already has a name and an operation; stopped_in is what
// tells it from a complete walk.
TEST(Walk, PrefixesAndUndefinedBytesEndAfterOneByte) {
    const WalkCase cases[] = {
        {{0x66, 0xB8}, 1, nullptr, F_DP, 0, 0},
        {{0x67}, 1, nullptr, F_AP, 0, 0},
        {{0x26, 0x8B}, 1, nullptr, F_ES, 0, 0},
        {{0x65}, 1, nullptr, F_GS, 0, 0},
        {{0xF0}, 1, nullptr, F_LOCK, 0, 0},
        {{0xF2}, 1, nullptr, F_REPNE, 0, 0},
        {{0xF3, 0xA5}, 1, nullptr, F_REP, 0, 0},
        {{0xD6, 0x00}, 1, nullptr, 0, 0, 0},
        {{0xF1}, 1, nullptr, 0, 0, 0},
        {{0x0F}, 1, nullptr, 0, 0, 0, extoptab},                 // bytes ran out mid-walk
        {{0x8B}, 1, "mov", 0x4009, 0, MOV, modrm},
        {{0x0F, 0xBA}, 2, nullptr, 0x218001, 0, 0, g0FBA},
        {{0xD9}, 1, nullptr, 0, 0, 0, gD9},
    };
    for (const WalkCase& c : cases) expect_walk(c);
}

// With no byte to read, the walk still starts out at mainoptab and stays there.
TEST(Walk, NoBytesWalksNothing) {
    const WalkResult r = walk_fresh({});
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.stopped_in, mainoptab);
    EXPECT_EQ(r.flags, 0u);
}

// The machine's way: walk again while no operation came out, keeping the flags, then place the
// operands and take the sizes.
struct Decoded {
    unsigned used;
    uint32_t op;
    uint32_t flags;
    // The operand count that place_operands() returned; with 1, `second` still holds the marker.
    unsigned placed;
    uint32_t first, second;
    // Size codes, not byte counts: for dsize 0 is a byte, 1 a word and 2 a dword.
    uint32_t dsize, disasm_adsize, vm_adsize;
};

// Works on the decoder's globals: flags is cleared once, before the first walk, so that prefixes
// add up over the walks. `mode` goes into wordsize, 0 for 16-bit and 1 for 32-bit code.
Decoded decode_like_machine(std::vector<uint8_t> bytes, uint8_t mode) {
    ByteSource src{std::move(bytes)};
    flags = 0;
    wordsize = mode;
    unsigned used = 0;
    // The test comes after the walk, so one walk takes place even for an empty list. Asking for
    // more bytes ends the loop when a prefix is the last byte and no operation can follow.
    do used += walk(src);
    while (funcindex == 0 && src.more());
    // Zero would not do as the marker, since 0 is the valid descriptor of al or ax.
    param[0] = param[1] = 0xDEAD;  // shows a slot that placement left alone
    const unsigned placed = place_operands();
    // Copies the globals while wordsize still holds `mode`, which the three size functions depend
    // on.
    Decoded d{used, funcindex, flags, placed, param[0], param[1],
              operand_size(), disasm_address_size(), vm_address_size()};
    // walk_fresh() resets flags but not wordsize, so a mode left here would carry over into later
    // tests.
    wordsize = 0;
    return d;
}

TEST(Decode, PrefixesAccumulateUntilAnOperation) {
    // Three prefix walks of one byte each, then 0xA5 yields MOVS: 4 bytes used, with 0x90 unread.
    // F_DP turns the 16-bit default into dsize 2.
    const Decoded d = decode_like_machine({0xF3, 0x26, 0x66, 0xA5, 0x90}, 0);
    EXPECT_EQ(d.used, 4u);
    EXPECT_EQ(d.op, uint32_t{MOVS});
    EXPECT_EQ(d.flags, F_REP | F_ES | F_DP | F_D | F_MNEM);
    EXPECT_EQ(d.dsize, 2u);

    const Decoded last = decode_like_machine({0xF0}, 0);  // a lock prefix as the last byte
    EXPECT_EQ(last.used, 1u);
    EXPECT_EQ(last.op, 0u);
    EXPECT_EQ(last.flags, F_LOCK);

    // ud2 has a name but operation 0, so its two bytes do not end the loop; the second walk takes
    // 0x90 and brings the count to 3.
    const Decoded ud2 = decode_like_machine({0x0F, 0x0B, 0x90}, 0);  // no operation: walks on
    EXPECT_EQ(ud2.used, 3u);
    EXPECT_EQ(ud2.op, uint32_t{NOP});
}

// Without F_D the size is 0. With it the expected size is 1 plus the exclusive or of the mode and
// F_DP: 0x66 0xB8 gives 2 in mode 0 and 1 in mode 1. Flags are ORed, so a prefix on a row that
// already has F_DP, as with bswap, does not toggle it back.
TEST(Decode, OperandSizeByModeAndToggle) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t mode;
        uint32_t dsize;
    };
    const Case cases[] = {
        {{0xB8}, 0, 1},
        {{0x66, 0xB8}, 0, 2},
        {{0x66, 0xB0}, 0, 0},        // no F_D: byte even after 0x66
        {{0xB8}, 1, 2},
        {{0x66, 0xB8}, 1, 1},
        {{0x0F, 0xC8}, 0, 2},        // bswap carries F_DP itself
        {{0x66, 0x0F, 0xC8}, 0, 2},  // and the prefix sets the same bit
        {{0x0F, 0xC8}, 1, 1},
        {{0xDB, 0x28}, 0, 2},        // F_D+F_DP in an escape row
        {{0x91}, 0, 1},
        {{0x66, 0x91}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_bytes(c.bytes) + "mode " + std::to_string(c.mode));
        EXPECT_EQ(decode_like_machine(c.bytes, c.mode).dsize, c.dsize);
    }
}

// Both consumers use 0 for 16-bit addressing. For 32-bit addressing the disassembler gets 1 either
// way, while the machine's value tells 1, chosen by the prefix in mode 0, from 2, the default of
// mode 1.
TEST(Decode, AddressSizeDiffersBetweenConsumers) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t mode;
        uint32_t disasm, vm;
    };
    const Case cases[] = {
        {{0x8B, 0x00}, 0, 0, 0},
        {{0x67, 0x8B, 0x00}, 0, 1, 1},
        {{0x8B, 0x00}, 1, 1, 2},
        {{0x67, 0x8B, 0x00}, 1, 0, 0},  // the prefix selects the 16-bit forms in 32-bit mode too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_bytes(c.bytes) + "mode " + std::to_string(c.mode));
        const Decoded d = decode_like_machine(c.bytes, c.mode);
        EXPECT_EQ(d.disasm_adsize, c.disasm);
        EXPECT_EQ(d.vm_adsize, c.vm);
    }
}

// The low half of params goes to slot 0 unless F_DIR, 0x4000, exchanges the two. 0x8B 0x4F
// collects 0x01000711 with F_DIR set, so cx, 0x0100, comes first and the memory operand second.
// For 0x91 the second slot is 0, a real operand, ax, where a single-operand row leaves 0xDEAD.
TEST(Decode, PlacementFollowsDirection) {
    struct Case {
        std::vector<uint8_t> bytes;
        unsigned placed;
        uint32_t first, second;
    };
    const Case cases[] = {
        {{0x89, 0x4F}, 2, 0x0711, 0x0100},        // mov [bx+d8],cx
        {{0x8B, 0x4F}, 2, 0x0100, 0x0711},        // mov cx,[bx+d8]
        {{0x91}, 2, 0x0100, 0x0000},              // xchg cx,ax
        {{0x0F, 0x22, 0xC1}, 2, 0x0003, 0x0100},  // mov cr0,ecx
        {{0xDC, 0xC3}, 2, 0x0302, 0x0002},        // fadd st(3),st(0)
        {{0x43}, 1, 0x0300, 0xDEAD},              // one operand: slot 1 untouched
        {{0xD9, 0xC1}, 1, 0x0102, 0xDEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_bytes(c.bytes));
        const Decoded d = decode_like_machine(c.bytes, 0);
        EXPECT_EQ(d.placed, c.placed);
        EXPECT_EQ(d.first, c.first);
        EXPECT_EQ(d.second, c.second);
    }
}

}  // namespace
