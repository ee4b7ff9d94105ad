// What every instruction shares: its memory operand resolved once, immediates after the
// displacement, the last segment override, the direct-address forms, the segment limit, and
// faults returning to the instruction's first byte while traps return after it.
#include <gtest/gtest.h>

#include "machine_fixture.h"

namespace {

class Execution : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        cpusregs[0] = 0x1000;  // es
        cpusregs[2] = 0x3000;  // ss
        cpusregs[3] = 0x2000;  // ds
        cpuregs[4] = 0x0100;   // sp
        eflags = 0x0002;
    }
    static uint16_t word_at(uint32_t a) { return static_cast<uint16_t>(vmmemaddr[a] | vmmemaddr[a + 1] << 8); }
    // A vector of the table at 0: cs:ip of its handler.
    static void set_vector(uint32_t n, uint16_t cs, uint16_t ip) {
        vmmemaddr[4 * n] = ip & 0xFF;
        vmmemaddr[4 * n + 1] = ip >> 8;
        vmmemaddr[4 * n + 2] = cs & 0xFF;
        vmmemaddr[4 * n + 3] = cs >> 8;
    }
};

TEST_F(Execution, ReadModifyWriteOperandFetchesItsDisplacementOnce) {
    cpuregs[0] = 0x07;
    cpuregs[3] = 0x0010;
    vmmemaddr[0x20015] = 0x30;
    place_code({0x00, 0x47, 0x05, 0x00, 0x47, 0x05});  // add [bx+5],al twice
    run(2);
    EXPECT_EQ(vmmemaddr[0x20015], 0x3E);
    EXPECT_EQ(eip, 0xF006u);
}

TEST_F(Execution, ImmediateFollowsTheDisplacement) {
    cpuregs[3] = 0x0010;
    vmmemaddr[0x20015] = 0x01;
    place_code({0x81, 0x47, 0x05, 0x34, 0x12});  // add word [bx+5],1234h
    run(1);
    EXPECT_EQ(word_at(0x20015), 0x1235);
    EXPECT_EQ(eip, 0xF005u);
}

// Operand forms the loop resolves before the handler: r/m memory in 16- and 32-bit addressing
// with overrides, and the direct address of A0-A3 as the listing places it.
struct OperandCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t address;  // where the byte 0x5A lands or is read from
};

TEST_F(Execution, MemoryOperandsReachTheAddressTheProcessorUses) {
    const OperandCase cases[] = {
        {"the last of two overrides", {0x26, 0x3E, 0x88, 0x07}, 0x20000 + 0x10},  // ds:[bx]
        {"es then ss", {0x26, 0x36, 0x88, 0x07}, 0x30000 + 0x10},
        {"ss then es", {0x36, 0x26, 0x88, 0x07}, 0x10000 + 0x10},
        {"bp defaults to ss", {0x88, 0x46, 0x02}, 0x30000 + 0x22},  // [bp+2]
        {"mov [moffs],al", {0xA2, 0x34, 0x12}, 0x20000 + 0x1234},
        {"es: mov [moffs],al", {0x26, 0xA2, 0x34, 0x12}, 0x10000 + 0x1234},
        {"0x67 mov [moffs32],al", {0x67, 0xA2, 0x34, 0x12, 0x00, 0x00}, 0x20000 + 0x1234},
        {"0x67 [eax+ecx*2]", {0x67, 0x88, 0x04, 0x48}, 0x20000 + 0x15A + 2 * 0x20},
    };
    for (const OperandCase& c : cases) {
        SetUp();
        cpuregs[0] = 0x15A;  // al 5A
        cpuregs[1] = 0x20;   // ecx
        cpuregs[3] = 0x10;   // bx
        cpuregs[5] = 0x20;   // bp
        for (size_t i = 0; i < c.code.size(); ++i) vmmemaddr[csip() + i] = c.code[i];
        run(1);
        EXPECT_EQ(vmmemaddr[c.address], 0x5A) << c.what;
        EXPECT_EQ(eip, 0xF000u + c.code.size()) << c.what;
        TearDown();
    }
    SetUp();
}

TEST_F(Execution, DirectAddressReadGoesToTheAccumulator) {
    vmmemaddr[0x21234] = 0xCD;
    vmmemaddr[0x21235] = 0xAB;
    place_code({0xA1, 0x34, 0x12});  // mov ax,[1234h]
    run(1);
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 0xABCDu);
}

// A fault returns to the first byte of its instruction, prefixes included; int returns after
// it. The frame is flags, cs, ip from the top of the stack down.
TEST_F(Execution, FaultsReturnToTheFirstByteAndIntToTheNext) {
    set_vector(0, 0x0500, 0x0010);   // divide error
    set_vector(13, 0x0600, 0x0020);  // general protection
    set_vector(0x21, 0x0700, 0x0030);
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint16_t cs, ip, pushed_ip;
    } cases[] = {
        {"div by zero under a prefix", {0x26, 0xF7, 0xF3}, 0x0500, 0x0010, 0xF000},
        {"word at offset FFFF", {0x8B, 0x07}, 0x0600, 0x0020, 0xF000},
        {"int 21h", {0xCD, 0x21}, 0x0700, 0x0030, 0xF002},
    };
    for (const Case& c : cases) {
        cpuregs[4] = 0x0100;
        cpuregs[3] = 0xFFFF;  // bx: [bx] is the segment's last byte; bx as divisor is not 0
        if (c.code[1] == 0xF7) cpuregs[3] = 0;
        cpusregs[1] = 0xF000;
        eip = 0xF000;
        eflags = 0x0202;  // IF set: the entry clears it
        for (size_t i = 0; i < c.code.size(); ++i) vmmemaddr[csip() + i] = c.code[i];
        run(1);
        EXPECT_EQ(cpusregs[1], c.cs) << c.what;
        EXPECT_EQ(eip, c.ip) << c.what;
        EXPECT_EQ(cpuregs[4] & 0xFFFF, 0x00FAu) << c.what;
        EXPECT_EQ(word_at(0x300FA), c.pushed_ip) << c.what;
        EXPECT_EQ(word_at(0x300FC), 0xF000) << c.what;
        EXPECT_EQ(word_at(0x300FE), 0x0202) << c.what;
        EXPECT_EQ(eflags & 0x0200, 0u) << c.what;
    }
}

TEST_F(Execution, HltStopsTheMachineWithIpAfterIt) {
    place_code({0x90, 0xF4, 0x90});
    run(10);
    EXPECT_EQ(vmhalted, 1);
    EXPECT_EQ(eip, 0xF002u);
    EXPECT_EQ(tsc, 2u);
    VMn_Start();  // still halted: nothing runs
    EXPECT_EQ(tsc, 2u);
}

// A start from inside the running machine is refused, and the outer run keeps its pacing.
TEST_F(Execution, NestedStartIsRefused) {
    std::memset(vmmemaddr + 0xFF000, 0x90, 0x100);
    static int nested_calls;
    nested_calls = 0;
    devicecontrolfreq = 4;
    sysretfreq = 0;
    VMn_SetHostHook([] {
        ++nested_calls;
        VMn_Start();
        if (nested_calls == 3) vmrun = 0;
    });
    VMn_Start();
    VMn_SetHostHook(nullptr);
    EXPECT_EQ(nested_calls, 3);
    EXPECT_EQ(tsc, 15u);
}

}  // namespace
