// The effective-address calculators of addrcalltab: every 16-bit form, and a table of 32-bit and
// SIB forms with segment overrides and wrap-around.
#include <gtest/gtest.h>

#include <vector>

#include "machine_fixture.h"

namespace {

constexpr uint32_t kStream = 0x500;  // cs 0, ip 0x500: where the SIB and displacement bytes sit

struct AddressCase {
    const char* form;
    uint32_t entry;  // index into addrcalltab: 24 * adsize + 8 * mod + rm
    std::vector<uint8_t> stream;
    uint32_t expected;
    uint32_t overrides = 0;
};

class Addresses : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        cpusregs[0] = 0x6000;  // es
        cpusregs[2] = 0x3000;  // ss
        cpusregs[3] = 0x2000;  // ds
        cpusregs[4] = 0x5000;  // fs
        cpusregs[5] = 0x7000;  // gs
        cpusregs[1] = 0;
    }

    void check(const AddressCase& c) {
        eip = kStream;
        for (size_t i = 0; i < c.stream.size(); ++i) vmmemaddr[kStream + i] = c.stream[i];
        flags = c.overrides;
        EXPECT_EQ(addrcalltab[c.entry](), c.expected) << c.form;
        EXPECT_EQ(eip, kStream + c.stream.size()) << c.form << ": bytes fetched";
    }
};

TEST_F(Addresses, SixteenBitForms) {
    cpuregs[3] = 0xAAAA1000;  // bx; the high half takes no part
    cpuregs[5] = 0x4000;      // bp
    cpuregs[6] = 0x0200;      // si
    cpuregs[7] = 0x0030;      // di
    const AddressCase cases[] = {
        {"[bx+si]", 0, {}, 0x21200},
        {"[bx+di]", 1, {}, 0x21030},
        {"[bp+si]", 2, {}, 0x34200},
        {"[bp+di]", 3, {}, 0x34030},
        {"[si]", 4, {}, 0x20200},
        {"[di]", 5, {}, 0x20030},
        {"[disp16]", 6, {0x34, 0x12}, 0x21234},
        {"[bx]", 7, {}, 0x21000},
        {"[bx+si+d8]", 8, {0xFE}, 0x211FE},
        {"[bx+di+d8]", 9, {0xFE}, 0x2102E},
        {"[bp+si+d8]", 10, {0xFE}, 0x341FE},
        {"[bp+di+d8]", 11, {0xFE}, 0x3402E},
        {"[si+d8]", 12, {0xFE}, 0x201FE},
        {"[di+d8]", 13, {0xFE}, 0x2002E},
        {"[bp+d8]", 14, {0x7F}, 0x3407F},
        {"[bx+d8]", 15, {0xFE}, 0x20FFE},
        {"[bx+si+d16]", 16, {0x01, 0x80}, 0x29201},
        {"[bx+di+d16]", 17, {0x01, 0x80}, 0x29031},
        {"[bp+si+d16]", 18, {0x01, 0x80}, 0x3C201},
        {"[bp+di+d16]", 19, {0x01, 0x80}, 0x3C031},
        {"[si+d16]", 20, {0x01, 0x80}, 0x28201},
        {"[di+d16]", 21, {0x01, 0x80}, 0x28031},
        {"[bp+d16]", 22, {0x01, 0x80}, 0x3C001},
        {"[bx+d16]", 23, {0x01, 0x80}, 0x29001},
        // Overrides: a single bit picks its segment; two bits give index 0 of addrtabs, es.
        {"ds:[bp+si]", 2, {}, 0x24200, F_DS},
        {"es:[bx]", 7, {}, 0x61000, F_ES},
        {"gs:[bp+d8]", 14, {0x00}, 0x74000, F_GS},
        {"two overrides", 7, {}, 0x61000, F_CS | F_SS},
    };
    for (const AddressCase& c : cases) check(c);
}

TEST_F(Addresses, SixteenBitOffsetsWrapInsideTheSegment) {
    cpusregs[3] = 0x1000;
    cpuregs[3] = 0xFFFF;
    cpuregs[6] = 2;
    check({"bx 0xFFFF + si 2", 0, {}, 0x10001});
    cpuregs[5] = 0;
    check({"bp 0 - 2", 14, {0xFE}, 0x30000 + 0xFFFE});
    cpuregs[7] = 0xFFF0;
    check({"di + 0x20", 21, {0x20, 0x00}, 0x10010});
}

TEST_F(Addresses, ThirtyTwoBitFormsInSixteenBitMode) {
    cpuregs[0] = 0x12340010;  // eax
    cpuregs[1] = 0x100;       // ecx
    cpuregs[3] = 0xFFFF0000;  // ebx
    cpuregs[4] = 0x200;       // esp
    cpuregs[5] = 0x4000;      // ebp
    cpuregs[6] = 0x10;        // esi
    const AddressCase cases[] = {
        {"[eax]", 24, {}, 0x20010},
        {"[ebx]", 27, {}, 0x20000},
        {"[esi]", 30, {}, 0x20010},
        {"[disp32]", 29, {0x78, 0x56, 0x01, 0x00}, 0x25678},
        {"[eax+d8]", 32, {0xF0}, 0x20000},
        {"[ebp+d8]", 37, {0x80}, 0x33F80},
        {"[ebx+d32] wraps", 43, {0x05, 0x00, 0x02, 0x00}, 0x20005},
        {"[ebp+d32]", 45, {0x00, 0x10, 0x00, 0x00}, 0x35000},
        {"fs:[eax]", 24, {}, 0x50010, F_FS},
        {"es:[ebp+d8]", 37, {0x00}, 0x64000, F_ES},
        // SIB: scale << 6 | index << 3 | base.
        {"[esi*4+ebx]", 28, {0xB3}, 0x20040},
        {"[disp32] by SIB", 28, {0x25, 0x34, 0x12, 0x00, 0x00}, 0x21234},
        {"[esi*2+disp32]", 28, {0x75, 0x00, 0x01, 0x00, 0x00}, 0x20120},
        {"[esp]", 28, {0x24}, 0x30200},
        {"[ebp+d8] by SIB", 36, {0x25, 0x10}, 0x34010},
        {"[esp+ecx+d8]", 36, {0x0C, 0x01}, 0x30301},
        {"[eax+ecx*8+d32]", 44, {0xC8, 0x00, 0x00, 0x01, 0x00}, 0x20810},
        {"ds:[esp] by SIB", 28, {0x24}, 0x20200, F_DS},
    };
    for (const AddressCase& c : cases) check(c);
}

// The whole 32-bit offset plus the segment base of the default segment (ss for an ebp or esp
// base) or the override, modulo 2^32.
TEST_F(Addresses, ThirtyTwoBitFormsInThirtyTwoBitModeAddTheSegmentBase) {
    cpuregs[0] = 0x12345678;
    cpuregs[1] = 0x40000000;
    cpuregs[3] = 0xFFFFFFF0;
    cpuregs[5] = 0x1000;
    const AddressCase cases[] = {
        {"[eax]", 48, {}, 0x12365678},
        {"es:[eax]", 48, {}, 0x123A5678, F_ES},
        {"[disp32]", 53, {0x44, 0x33, 0x22, 0x11}, 0x11243344},
        {"[ebx+d8] wraps", 59, {0x20}, 0x20010},
        {"[ebp+d8]", 61, {0xFF}, 0x30FFF},
        {"[ebx+d32] wraps", 67, {0x00, 0x00, 0x00, 0x80}, 0x8001FFF0},
        {"[ebx+ecx*4] wraps with the base", 52, {0x8B}, 0x1FFF0},
        {"[ecx*2+disp32]", 52, {0x4D, 0x01, 0x00, 0x00, 0x00}, 0x80020001},
        {"[ebp+ecx+d8]", 60, {0x0D, 0x02}, 0x40031002},
        {"[ebx+ecx*8+d32]", 68, {0xCB, 0x20, 0x00, 0x00, 0x00}, 0x00020010},
    };
    for (const AddressCase& c : cases) check(c);
}

}  // namespace
