// Control transfer, interrupts and the system instructions: the near jcc forms, the dword forms
// of calls, returns and far transfers, loop and jcxz with ecx, the faults that must leave
// everything as it was, the descriptor-table and machine-status instructions, cpuid, rdtsc and
// the rows a 386 rejects in real mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "handlers/exec.h"
#include "machine_fixture.h"

namespace {

constexpr uint32_t kStack = 0x30000;  // ss 3000
constexpr uint32_t kData = 0x20000;   // ds 2000
constexpr uint32_t kCode = 0xFF000;   // cs:ip F000:F000

class Control : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        vmidtbase = 0;
        vmidtlimit = 0x3FF;
        vmgdtbase = 0;
        vmgdtlimit = 0xFFFF;
        cpusregs[2] = 0x3000;
        cpusregs[3] = 0x2000;
        cpuregs[4] = 0x0100;
        eflags = 0x0002;
        for (uint32_t v = 0; v < 32; ++v) set_vector(v, 0x0400 + v, 0x0010 * v);
    }
    void TearDown() override {
        vmidtbase = 0;
        vmidtlimit = 0x3FF;
        MachineTest::TearDown();
    }
    static void set_vector(uint32_t n, uint16_t cs, uint16_t ip, uint32_t table = 0) {
        put_word(table + 4 * n, ip);
        put_word(table + 4 * n + 2, cs);
    }
    static void put_word(uint32_t a, uint32_t v) {
        vmmemaddr[a] = v & 0xFF;
        vmmemaddr[a + 1] = (v >> 8) & 0xFF;
    }
    static void put_dword(uint32_t a, uint32_t v) {
        put_word(a, v & 0xFFFF);
        put_word(a + 2, v >> 16);
    }
    static uint32_t word_at(uint32_t a) { return vmmemaddr[a] | uint32_t{vmmemaddr[a + 1]} << 8; }
    static uint32_t dword_at(uint32_t a) { return word_at(a) | word_at(a + 2) << 16; }
    static void load_code(const std::vector<uint8_t>& code) {
        std::memcpy(vmmemaddr + csip(), code.data(), code.size());
    }
    static uint32_t sp() { return cpuregs[4] & 0xFFFF; }
    // A word of the stack segment; the entry pushes its frame byte by byte, wrapping at FFFF.
    static uint32_t stack_word(uint32_t offset) {
        return vmmemaddr[kStack + (offset & 0xFFFF)] | uint32_t{vmmemaddr[kStack + ((offset + 1) & 0xFFFF)]} << 8;
    }

    // The machine entered `vector` from a stack that stood at `sp_before`, with `pushed_ip` as
    // the return offset in the frame (the frame is always three words in real mode).
    static void expect_entered(uint32_t vector, uint32_t sp_before, uint32_t pushed_ip, const char* what) {
        EXPECT_EQ(cpusregs[1], 0x0400 + vector) << what;
        EXPECT_EQ(eip, 0x0010 * vector) << what;
        EXPECT_EQ(sp(), (sp_before - 6) & 0xFFFF) << what;
        EXPECT_EQ(stack_word(sp_before - 6), pushed_ip) << what;
        EXPECT_EQ(stack_word(sp_before - 4), 0xF000u) << what;
    }
};

// Near transfers that the recorded suite does not reach: the 0F 8x jcc forms, rel32 under
// 0x66, ip wrapping at operand size word, and the counter of loop and jcxz by address size.
struct NearCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eflags, ecx;
    uint32_t eip, ecx_after;
};

TEST_F(Control, NearTransfersReachTheirTargets) {
    const NearCase cases[] = {
        {"je rel16 taken", {0x0F, 0x84, 0x00, 0x01}, 0x0042, 0, 0xF104, 0},
        {"je rel16 not taken", {0x0F, 0x84, 0x00, 0x01}, 0x0002, 0, 0xF004, 0},
        {"jg rel16 backwards", {0x0F, 0x8F, 0x00, 0xFF}, 0x0002, 0, 0xEF04, 0},
        {"jl rel16 (SF != OF)", {0x0F, 0x8C, 0x10, 0x00}, 0x0082, 0, 0xF014, 0},
        {"jne rel32 under 0x66", {0x66, 0x0F, 0x85, 0x00, 0x02, 0x00, 0x00}, 0x0002, 0, 0xF207, 0},
        {"jmp rel16 wraps past FFFF", {0xE9, 0x00, 0x20}, 0x0002, 0, 0x1003, 0},
        {"jmp rel32 under 0x66", {0x66, 0xE9, 0x00, 0xF0, 0xFF, 0xFF}, 0x0002, 0, 0xE006, 0},
        {"loop counts cx only", {0xE2, 0x10}, 0x0002, 0x00010001, 0xF002, 0x00010000},
        {"loop under 0x67 counts ecx", {0x67, 0xE2, 0x10}, 0x0002, 0x00010001, 0xF013, 0x00010000},
        {"loop under 0x67 past a zero cx", {0x67, 0xE2, 0x10}, 0x0002, 0x00010000, 0xF013, 0x0000FFFF},
        {"loope under 0x67, ZF clear", {0x67, 0xE1, 0x10}, 0x0002, 0x00010000, 0xF003, 0x0000FFFF},
        {"loopne under 0x67, ZF clear", {0x67, 0xE0, 0x10}, 0x0002, 0x00010000, 0xF013, 0x0000FFFF},
        {"jcxz tests cx only", {0xE3, 0x10}, 0x0002, 0x00010000, 0xF012, 0x00010000},
        {"jecxz under 0x67 tests ecx", {0x67, 0xE3, 0x10}, 0x0002, 0x00010000, 0xF003, 0x00010000},
        {"jecxz under 0x67, ecx zero", {0x67, 0xE3, 0xF0}, 0x0002, 0, 0xEFF3, 0},
    };
    for (const NearCase& c : cases) {
        SetUp();
        eflags = c.eflags;
        cpuregs[1] = c.ecx;
        load_code(c.code);
        run(1);
        EXPECT_EQ(cpusregs[1], 0xF000) << c.what;
        EXPECT_EQ(eip, c.eip) << c.what;
        EXPECT_EQ(cpuregs[1], c.ecx_after) << c.what;
        EXPECT_EQ(sp(), 0x0100u) << c.what;
        TearDown();
    }
    SetUp();
}

// The dword forms: the return address takes four bytes, cs is pushed as a dword, and the
// far pointer's offset is 32 bits.
TEST_F(Control, DwordCallsPushFourBytesAndReturnsPopThem) {
    load_code({0x66, 0xE8, 0x00, 0x01, 0x00, 0x00});  // call rel32
    run(1);
    EXPECT_EQ(eip, 0xF106u);
    EXPECT_EQ(sp(), 0x00FCu);
    EXPECT_EQ(dword_at(kStack + 0xFC), 0x0000F006u);

    std::memcpy(vmmemaddr + kCode + 0x106, "\x66\xC3", 2);  // ret (dword)
    run(1);
    EXPECT_EQ(eip, 0xF006u);
    EXPECT_EQ(sp(), 0x0100u);

    // call far 1234:00005678 with a 32-bit offset, then retf 4 (dword) back.
    load_code({0x66, 0x9A, 0x78, 0x56, 0x00, 0x00, 0x34, 0x12});
    run(1);
    EXPECT_EQ(cpusregs[1], 0x1234);
    EXPECT_EQ(eip, 0x5678u);
    EXPECT_EQ(sp(), 0x00F8u);
    EXPECT_EQ(dword_at(kStack + 0xFC), 0x0000F000u);  // cs, as a dword
    EXPECT_EQ(dword_at(kStack + 0xF8), 0x0000F00Eu);
    std::memcpy(vmmemaddr + 0x12340 + 0x5678, "\x66\xCA\x04\x00", 4);
    run(1);
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF00Eu);
    EXPECT_EQ(sp(), 0x0104u);
}

TEST_F(Control, DwordFarPointersInMemoryAndIretd) {
    cpuregs[3] = 0x0040;  // bx
    put_dword(kData + 0x40, 0x00009ABC);
    put_word(kData + 0x44, 0x2000);
    load_code({0x66, 0xFF, 0x1F});  // call far dword [bx]: 6-byte pointer
    run(1);
    EXPECT_EQ(cpusregs[1], 0x2000);
    EXPECT_EQ(eip, 0x9ABCu);
    EXPECT_EQ(sp(), 0x00F8u);
    EXPECT_EQ(dword_at(kStack + 0xF8), 0x0000F003u);

    // iretd: eip, cs, eflags as dwords; the flags load as popf loads them.
    cpuregs[4] = 0x0200;
    put_dword(kStack + 0x200, 0x00001111);
    put_dword(kStack + 0x204, 0x00003000);
    put_dword(kStack + 0x208, 0x000008D5);
    std::memcpy(vmmemaddr + 0x20000 + 0x9ABC, "\x66\xCF", 2);
    run(1);
    EXPECT_EQ(cpusregs[1], 0x3000);
    EXPECT_EQ(eip, 0x1111u);
    EXPECT_EQ(sp(), 0x020Cu);
    EXPECT_EQ(eflags, 0x08D7u);

    // jmp far dword [bx+6]
    put_dword(kData + 0x46, 0x00000042);
    put_word(kData + 0x4A, 0x0700);
    std::memcpy(vmmemaddr + 0x30000 + 0x1111, "\x66\xFF\x6F\x06", 4);
    run(1);
    EXPECT_EQ(cpusregs[1], 0x0700);
    EXPECT_EQ(eip, 0x0042u);
}

// A transfer whose target lies past FFFF at operand size dword faults with 13, before it has
// pushed, popped or loaded anything; a call whose second push would cross the end of the stack
// segment leaves its first push undone.
struct FaultCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t sp;
    uint32_t stack_dword;  // at ss:sp
};

TEST_F(Control, FaultingTransfersChangeNothing) {
    const FaultCase cases[] = {
        {"jmp rel32 past FFFF", {0x66, 0xE9, 0x00, 0x10, 0x00, 0x00}, 0x0100, 0},
        {"call rel32 past FFFF", {0x66, 0xE8, 0x00, 0x10, 0x00, 0x00}, 0x0100, 0},
        {"jne rel32 past FFFF", {0x66, 0x0F, 0x85, 0x00, 0x10, 0x00, 0x00}, 0x0100, 0},
        {"jmp far ptr16:32 past FFFF", {0x66, 0xEA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10}, 0x0100, 0},
        {"call far ptr16:32 past FFFF", {0x66, 0x9A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10}, 0x0100, 0},
        {"ret (dword) to past FFFF", {0x66, 0xC3}, 0x0100, 0x00010000},
        {"retf (dword) to past FFFF", {0x66, 0xCB}, 0x0100, 0x00010000},
        {"iretd to past FFFF", {0x66, 0xCF}, 0x0100, 0x00012345},
        {"call far, second push crosses", {0x9A, 0x00, 0x00, 0x00, 0x10}, 0x0003, 0},
        {"call far (dword), second push crosses", {0x66, 0x9A, 0, 0, 0, 0, 0x00, 0x10}, 0x0006, 0},
    };
    for (const FaultCase& c : cases) {
        SetUp();
        cpuregs[4] = c.sp;
        put_dword(kStack + c.sp, c.stack_dword);
        cpuregs[1] = 0x1234;
        load_code(c.code);
        run(1);
        expect_entered(exec::GENERAL_PROTECTION, c.sp, 0xF000, c.what);
        EXPECT_EQ(cpuregs[1], 0x1234u) << c.what;
        TearDown();
    }
    SetUp();
}

// Traps return after the instruction, faults to it; bound's fault is vector 5.
TEST_F(Control, TrapsReturnAfterAndBoundReturnsToItself) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eflags;
        uint32_t vector, pushed_ip;
    } cases[] = {
        {"int3", {0xCC}, 0x0002, 3, 0xF001},
        {"int 7", {0xCD, 0x07}, 0x0002, 7, 0xF002},
        {"into with OF", {0xCE}, 0x0802, 4, 0xF001},
        {"bound out of range", {0x62, 0x07}, 0x0002, 5, 0xF000},
        {"bound under 0x66, dword bounds", {0x66, 0x62, 0x07}, 0x0002, 5, 0xF000},
    };
    for (const Case& c : cases) {
        SetUp();
        eflags = c.eflags;
        cpuregs[0] = 0x00008000;  // ax: -8000h as a word, +8000h as a dword
        cpuregs[3] = 0x0040;
        put_dword(kData + 0x40, 0x00007FFF);  // word bounds 7FFF..0000; dword bounds 7FFF..-1
        put_dword(kData + 0x44, 0xFFFFFFFF);
        load_code(c.code);
        run(1);
        expect_entered(c.vector, 0x0100, c.pushed_ip, c.what);
        EXPECT_EQ(word_at(kStack + 0xFE), c.eflags) << c.what;
        TearDown();
    }
    SetUp();
    cpuregs[0] = 0x00008000;
    cpuregs[3] = 0x0040;
    put_dword(kData + 0x40, 0x00007FFF);
    put_dword(kData + 0x44, 0x00010000);
    load_code({0x66, 0x62, 0x07, 0xCE});  // in range as dwords; into without OF does nothing
    run(2);
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF004u);
}

// lidt moves the table that interrupts read their vectors from; at operand size word the base
// keeps 24 bits, and sidt stores its top byte as 0.
TEST_F(Control, LidtMovesTheVectorTable) {
    put_word(kData + 0x10, 0x03FF);
    put_dword(kData + 0x12, 0xAB008000);
    set_vector(0x21, 0x5000, 0x0123, 0x8000);
    load_code({0x0F, 0x01, 0x1E, 0x10, 0x00, 0xCD, 0x21});  // lidt [10h]; int 21h
    run(2);
    EXPECT_EQ(vmidtbase, 0x008000u);
    EXPECT_EQ(vmidtlimit, 0x03FFu);
    EXPECT_EQ(cpusregs[1], 0x5000);
    EXPECT_EQ(eip, 0x0123u);

    cpusregs[1] = 0xF000;
    eip = 0xF000;
    vmgdtbase = 0x12345678;
    vmgdtlimit = 0x0027;
    // sgdt [20h]; sgdt dword [30h]; lgdt dword [40h]
    put_word(kData + 0x40, 0x0017);
    put_dword(kData + 0x42, 0xFEDCBA98);
    load_code({0x0F, 0x01, 0x06, 0x20, 0x00, 0x66, 0x0F, 0x01, 0x06, 0x30, 0x00,
               0x66, 0x0F, 0x01, 0x16, 0x40, 0x00});
    run(3);
    EXPECT_EQ(word_at(kData + 0x20), 0x0027u);
    EXPECT_EQ(dword_at(kData + 0x22), 0x00345678u);
    EXPECT_EQ(dword_at(kData + 0x32), 0x12345678u);
    EXPECT_EQ(vmgdtbase, 0xFEDCBA98u);
    EXPECT_EQ(vmgdtlimit, 0x0017u);
}

TEST_F(Control, SgdtWhoseBaseWouldCrossTheSegmentEndWritesNothing) {
    vmgdtlimit = 0x1234;
    load_code({0x0F, 0x01, 0x06, 0xFC, 0xFF});  // sgdt [FFFCh]: limit fits, base does not
    run(1);
    expect_entered(exec::GENERAL_PROTECTION, 0x0100, 0xF000, "sgdt [FFFCh]");
    EXPECT_EQ(word_at(kData + 0xFFFC), 0u);
}

TEST_F(Control, MachineStatusWord) {
    crregs[0] = 0x00000010;
    cpuregs[0] = 0x0000000E;
    cpuregs[2] = 0x00000000;
    // lmsw ax (MP EM TS); lmsw dx; clts; smsw bx; smsw ebx (66); smsw [10h]
    load_code({0x0F, 0x01, 0xF0, 0x0F, 0x01, 0xF2, 0x0F, 0x06, 0x0F, 0x01, 0xE3,
               0x66, 0x0F, 0x01, 0xE1, 0x0F, 0x01, 0x26, 0x10, 0x00});
    cpuregs[3] = 0xAAAA5555;
    cpuregs[1] = 0;
    run(1);
    EXPECT_EQ(crregs[0], 0x0000001Eu);
    run(1);
    EXPECT_EQ(crregs[0], 0x00000010u);
    crregs[0] |= 0x8 | 0x40000000;  // TS, and CD, a bit that is kept without effect
    run(1);
    EXPECT_EQ(crregs[0], 0x40000010u);
    run(3);
    EXPECT_EQ(cpuregs[3], 0xAAAA0010u);
    EXPECT_EQ(cpuregs[1], 0x40000010u);
    EXPECT_EQ(word_at(kData + 0x10), 0x0010u);
}

// A switch to a mode the machine does not model stops the run before the instruction: cs:ip on
// it, nothing changed, the instruction not counted. Writes that keep to real mode run.
TEST_F(Control, ModeSwitchesTheMachineLacksStopBeforeTheInstruction) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eax;
        bool stops;
    };
    const Case cases[] = {
        {"mov cr0,eax setting PE (protected mode is modelled)", {0x0F, 0x22, 0xC0}, 0x00000011, false},
        {"mov cr0,eax in real mode", {0x0F, 0x22, 0xC0}, 0x60000012, false},
        {"mov cr3,eax", {0x0F, 0x22, 0xD8}, 0x80000001, false},
        {"mov eax,cr0", {0x0F, 0x20, 0xC0}, 0x80000001, false},
        {"lmsw ax setting PE", {0x0F, 0x01, 0xF0}, 0x0001, false},
        {"lmsw ax in real mode", {0x0F, 0x01, 0xF0}, 0xFFFE, false},
        {"lmsw with a prefix", {0x66, 0x0F, 0x01, 0xF0}, 0x0001, false},
        {"loadall of a 286", {0x0F, 0x05, 0x90}, 0, true},
        {"loadall of a 386", {0x0F, 0x07, 0x90}, 0, true},
        {"loadall after a prefix", {0x2E, 0x0F, 0x07, 0x90}, 0, true},
        {"0F 06 (clts) is no loadall", {0x0F, 0x06}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpusregs[1] = 0xF000;
        eip = 0xF000;
        crregs[0] = 0x10;
        cpuregs[0] = c.eax;
        load_code(c.code);
        const uint64_t before = tsc;
        const int32_t reason = VMn_Run(1);
        if (c.stops) {
            EXPECT_EQ(reason, VM_STOP_UNSUPPORTED);
            EXPECT_EQ(eip, 0xF000u);
            EXPECT_EQ(tsc, before);
            EXPECT_EQ(crregs[0], 0x10u);
            // Stopped again when run again: the bytes were not kept as something else.
            EXPECT_EQ(VMn_Run(1), VM_STOP_UNSUPPORTED);
        } else {
            EXPECT_EQ(reason, VM_STOP_LIMIT);
            EXPECT_EQ(tsc, before + 1);
        }
    }
}

TEST_F(Control, CpuidReportsThisMachineAndRdtscItsInstructionCount) {
    load_code({0x0F, 0xA2, 0x66, 0xB8, 1, 0, 0, 0, 0x0F, 0xA2, 0x0F, 0x31});
    run(1);
    EXPECT_EQ(cpuregs[0], 1u);
    char vendor[13] = {};
    std::memcpy(vendor, &cpuregs[3], 4);
    std::memcpy(vendor + 4, &cpuregs[2], 4);
    std::memcpy(vendor + 8, &cpuregs[1], 4);
    EXPECT_STREQ(vendor, "x86vmMachine");
    run(2);
    EXPECT_EQ(cpuregs[0], 0x300u);
    EXPECT_EQ(cpuregs[2], (1u << 4) | (1u << 15));  // TSC, CMOV; no FPU
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(cpuregs[3], 0u);
    tsc = 0x123456789ull;
    run(1);
    EXPECT_EQ(cpuregs[0], 0x23456789u);
    EXPECT_EQ(cpuregs[2], 0x1u);
}

// What a 386 rejects in real mode or does not have, and the register forms of instructions
// that need a memory operand: 6, returning to the instruction.
TEST_F(Control, RejectedRowsRaiseInvalidOpcode) {
    const std::vector<uint8_t> rejected[] = {
        {0x0F, 0x00, 0xC0}, {0x0F, 0x00, 0x0F}, {0x0F, 0x00, 0xD0}, {0x0F, 0x00, 0xD8},
        {0x0F, 0x00, 0xE0}, {0x0F, 0x00, 0x2F}, {0x63, 0xC0},       {0x0F, 0x02, 0xC0},
        {0x0F, 0x03, 0x07}, {0x0F, 0x30},       {0x0F, 0x32},       {0x0F, 0x33},
        {0x0F, 0xAA},       {0x0F, 0x01, 0xC0}, {0x0F, 0x01, 0xCB}, {0x0F, 0x01, 0xD0},
        {0x0F, 0x01, 0xD8}, {0x0F, 0x01, 0xF8}, {0x62, 0xC0},       {0xFF, 0xD8},
        {0xFF, 0xE8},       {0x66, 0xFF, 0xD8},
    };
    for (const auto& code : rejected) {
        SetUp();
        load_code(code);
        run(1);
        char what[32];
        std::snprintf(what, sizeof what, "%02X %02X %02X", code[0], code[1], code.size() > 2 ? code[2] : 0);
        expect_entered(exec::INVALID_OPCODE, 0x0100, 0xF000, what);
        TearDown();
    }
    SetUp();
    // invd, wbinvd, invlpg [bx]: accepted, nothing to do
    load_code({0x0F, 0x08, 0x0F, 0x09, 0x0F, 0x01, 0x3F});
    run(3);
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF007u);
}

}  // namespace
