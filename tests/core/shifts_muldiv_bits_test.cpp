// Shifts, multiply and divide, decimal adjust and the bit operations, where the recorded
// processor's tests cannot reach: the 386's 0F forms, the dword forms and their faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine_fixture.h"

namespace {

constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;

class Alu : public MachineTest {
protected:
    static constexpr uint32_t kData = 0x20000;  // ds:0
    static constexpr uint16_t kHandlerCs = 0x0500, kHandlerIp = 0x0010;

    void SetUp() override {
        MachineTest::SetUp();
        cpusregs[2] = 0x3000;  // ss
        cpusregs[3] = 0x2000;  // ds
        cpuregs[4] = 0x0100;   // sp
        eflags = 0x0002;
        // The divide error's handler.
        vmmemaddr[0] = kHandlerIp & 0xFF;
        vmmemaddr[1] = kHandlerIp >> 8;
        vmmemaddr[2] = kHandlerCs & 0xFF;
        vmmemaddr[3] = kHandlerCs >> 8;
    }
    // Runs `code` as one instruction at F000:F000 from the registers given.
    void run_one(const std::vector<uint8_t>& code) {
        cpusregs[1] = 0xF000;
        eip = 0xF000;
        for (size_t i = 0; i < code.size(); ++i) vmmemaddr[csip() + i] = code[i];
        run(1);
    }
    static uint32_t dword_at(uint32_t a) {
        return vmmemaddr[a] | vmmemaddr[a + 1] << 8 | vmmemaddr[a + 2] << 16 | uint32_t{vmmemaddr[a + 3]} << 24;
    }
    static void put_dword(uint32_t a, uint32_t v) {
        for (int k = 0; k < 4; ++k) vmmemaddr[a + k] = static_cast<uint8_t>(v >> (8 * k));
    }
};

// A divide error changes no register and no flag, and returns to the instruction's first byte.
TEST_F(Alu, DivideErrorsLeaveEveryRegisterAsItWas) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eax, edx, ecx;
    } cases[] = {
        {"div cl by zero", {0xF6, 0xF1}, 0x1234, 0x5678, 0xFF00},
        {"div ecx, quotient above FFFFFFFF", {0x66, 0xF7, 0xF1}, 0x00000000, 0x00000002, 0x00000002},
        {"idiv ecx, most negative dividend by -1", {0x66, 0xF7, 0xF9}, 0x00000000, 0x80000000, 0xFFFFFFFF},
        {"idiv cx, quotient +8000h", {0xF7, 0xF9}, 0x8000, 0x0000, 0x0001},
        {"idiv cl, quotient -129", {0xF6, 0xF9}, 0xFF7F, 0, 0x01},
        {"aam 0", {0xD4, 0x00}, 0x1234, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[0] = c.eax;
        cpuregs[2] = c.edx;
        cpuregs[1] = c.ecx;
        eflags = 0x0002 | CF | ZF | OF;
        run_one(c.code);
        EXPECT_EQ(cpusregs[1], kHandlerCs) << c.what;
        EXPECT_EQ(eip, kHandlerIp) << c.what;
        EXPECT_EQ(cpuregs[0], c.eax) << c.what;
        EXPECT_EQ(cpuregs[2], c.edx) << c.what;
        EXPECT_EQ(cpuregs[1], c.ecx) << c.what;
        EXPECT_EQ(vmmemaddr[0x300FA] | vmmemaddr[0x300FB] << 8, 0xF000) << c.what;          // ip pushed
        EXPECT_EQ(vmmemaddr[0x300FE] | vmmemaddr[0x300FF] << 8, 0x0002 | CF | ZF | OF) << c.what;  // flags
        TearDown();
    }
    SetUp();
}

// The most negative quotient fits; the remainder takes the dividend's sign.
TEST_F(Alu, SignedDivisionReachesTheMostNegativeQuotient) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eax, edx, ecx;
        uint32_t quotient_eax, remainder_edx;  // for the byte form: ax, and edx unchanged
    } cases[] = {
        {"idiv cl: -128 / 1", {0xF6, 0xF9}, 0xFF80, 0, 0x01, 0x0080, 0},
        {"idiv cl: -256 / 2", {0xF6, 0xF9}, 0xFF00, 0, 0x02, 0x0080, 0},
        {"idiv cl: -7 / 2", {0xF6, 0xF9}, 0xFFF9, 0, 0x02, 0xFFFD, 0},
        {"idiv cx: -32768 / 1", {0xF7, 0xF9}, 0x8000, 0xFFFF, 0x0001, 0x8000, 0x0000},
        {"idiv ecx: -2^31 / 1", {0x66, 0xF7, 0xF9}, 0x80000000, 0xFFFFFFFF, 1, 0x80000000, 0},
        {"idiv ecx: -2^32-5 / -2^31", {0x66, 0xF7, 0xF9}, 0xFFFFFFFB, 0xFFFFFFFE, 0x80000000, 0x00000002,
         0xFFFFFFFB},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[0] = c.eax;
        cpuregs[2] = c.edx;
        cpuregs[1] = c.ecx;
        run_one(c.code);
        EXPECT_EQ(cpusregs[1], 0xF000) << c.what << ": no divide error";
        EXPECT_EQ(cpuregs[0], c.quotient_eax) << c.what;
        EXPECT_EQ(cpuregs[2], c.remainder_edx) << c.what;
        TearDown();
    }
    SetUp();
}

// Products that do and do not fit their destination: CF and OF report it.
TEST_F(Alu, MultiplyReportsAProductThatDoesNotFit) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eax, ecx;
        uint32_t want_eax, want_edx;
        bool overflow;
    } cases[] = {
        {"imul ax,cx: 4000h * 2", {0x0F, 0xAF, 0xC1}, 0x4000, 2, 0x8000, 0, true},
        {"imul ax,cx: -2 * 3", {0x0F, 0xAF, 0xC1}, 0xFFFE, 3, 0xFFFA, 0, false},
        {"imul eax,ecx: 2^16 * 2^16", {0x66, 0x0F, 0xAF, 0xC1}, 0x10000, 0x10000, 0, 0, true},
        {"imul eax,ecx: -3 * 5", {0x66, 0x0F, 0xAF, 0xC1}, 0xFFFFFFFD, 5, 0xFFFFFFF1, 0, false},
        {"imul eax,ecx,-1: -2^31", {0x66, 0x6B, 0xC1, 0xFF}, 0, 0x80000000, 0x80000000, 0, true},
        {"imul eax,ecx,-1: 7", {0x66, 0x6B, 0xC1, 0xFF}, 0, 7, 0xFFFFFFF9, 0, false},
        {"mul ecx: FFFFFFFF squared", {0x66, 0xF7, 0xE1}, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFE, true},
        {"imul ecx: -1 * -1", {0x66, 0xF7, 0xE9}, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[0] = c.eax;
        cpuregs[1] = c.ecx;
        run_one(c.code);
        EXPECT_EQ(cpuregs[0], c.want_eax) << c.what;
        EXPECT_EQ(cpuregs[2], c.want_edx) << c.what;
        EXPECT_EQ(eflags & (CF | OF), c.overflow ? (CF | OF) : 0u) << c.what;
        TearDown();
    }
    SetUp();
}

// shld bx,ax and shrd bx,ax by cl or an immediate, at word and dword size. The count is taken
// modulo 32; a count of 0 changes nothing, flags included. OF is defined for a count of 1 only.
TEST_F(Alu, DoubleShiftsFillFromTheSecondOperand) {
    constexpr uint32_t kStatus = CF | OF | ZF | SF | PF | AF;
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t ebx, eax, cl;
        uint32_t want_ebx;
        uint32_t flags_in, compared, want_flags;
    } cases[] = {
        {"shld word by 0", {0x0F, 0xA5, 0xC3}, 0x1234, 0xFFFF, 0, 0x1234, kStatus, kStatus, kStatus},
        {"shld word by 32, masked to 0", {0x0F, 0xA5, 0xC3}, 0x1234, 0xFFFF, 32, 0x1234, kStatus, kStatus, kStatus},
        {"shld word by 1", {0x0F, 0xA5, 0xC3}, 0x8001, 0x8000, 1, 0x0003, 0, CF | OF, CF | OF},
        {"shld word by 16", {0x0F, 0xA5, 0xC3}, 0x1235, 0xABCD, 16, 0xABCD, 0, CF | ZF, CF},
        {"shld dword by 1 (imm)", {0x66, 0x0F, 0xA4, 0xC3, 0x01}, 0x40000000, 0x80000000, 0, 0x80000001, CF,
         CF | OF | SF, OF | SF},
        {"shld dword by 31", {0x66, 0x0F, 0xA5, 0xC3}, 0x00000003, 0x80000000, 31, 0xC0000000, 0, CF, CF},
        {"shrd word by 1", {0x0F, 0xAD, 0xC3}, 0x0001, 0x0001, 1, 0x8000, 0, CF | OF, CF | OF},
        {"shrd word by 16 (imm)", {0x0F, 0xAC, 0xC3, 0x10}, 0x8000, 0x5678, 0, 0x5678, 0, CF, CF},
        {"shrd dword by 31", {0x66, 0x0F, 0xAD, 0xC3}, 0xC0000000, 0x00000001, 31, 0x00000003, 0, CF | ZF, CF},
        {"shrd dword by 0 (imm)", {0x66, 0x0F, 0xAC, 0xC3, 0x00}, 0xC0000000, 1, 0, 0xC0000000, 0, kStatus, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        const bool word = c.code[0] != 0x66;
        cpuregs[3] = c.ebx | (word ? 0xDEAD0000 : 0);  // a word form keeps the upper half
        cpuregs[0] = c.eax;
        cpuregs[1] = c.cl;
        eflags = 0x0002 | c.flags_in;
        run_one(c.code);
        EXPECT_EQ(cpuregs[3], c.want_ebx | (word ? 0xDEAD0000 : 0)) << c.what;
        EXPECT_EQ(eflags & c.compared, c.want_flags) << c.what;
        TearDown();
    }
    SetUp();
}

// A register bit offset on a memory operand is signed and selects the word or dword it falls
// in, within the address size; an immediate offset and a register operand take it modulo the
// width.
TEST_F(Alu, BitOffsetsReachPastTheMemoryOperand) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t ebx, eax;
        uint32_t address;  // of the dword that changes (or is tested)
        uint32_t before, after;
        bool carry;
    } cases[] = {
        {"bts word [bx],ax: -1", {0x0F, 0xAB, 0x07}, 0x0100, 0xFFFF, kData + 0x00FE, 0x0000, 0x8000, false},
        {"btr dword [bx],eax: -33", {0x66, 0x0F, 0xB3, 0x07}, 0x0100, 0xFFFFFFDF, kData + 0x00F8, 0xFFFFFFFF,
         0x7FFFFFFF, true},
        {"btc word [bx],ax: 33", {0x0F, 0xBB, 0x07}, 0x0100, 0x0021, kData + 0x0104, 0x0002, 0x0000, true},
        {"bts word [bx],ax: -1 wraps below offset 0", {0x0F, 0xAB, 0x07}, 0x0000, 0xFFFF, kData + 0xFFFE, 0x0000,
         0x8000, false},
        {"0x67 bts dword [ebx],eax: 256", {0x67, 0x66, 0x0F, 0xAB, 0x03}, 0x0100, 0x100, kData + 0x0120, 0x0000,
         0x0001, false},
        {"bts word [bx],17 (imm)", {0x0F, 0xBA, 0x2F, 0x11}, 0x0100, 0, kData + 0x0100, 0x0000, 0x0002, false},
        {"bt word [bx],17 (imm) reads", {0x0F, 0xBA, 0x27, 0x11}, 0x0100, 0, kData + 0x0100, 0x0002, 0x0002, true},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[3] = c.ebx;
        cpuregs[0] = c.eax;
        put_dword(c.address, c.before);
        run_one(c.code);
        EXPECT_EQ(dword_at(c.address), c.after) << c.what;
        EXPECT_EQ(eflags & CF, c.carry ? CF : 0u) << c.what;
        EXPECT_EQ(dword_at(kData + c.ebx), c.address == kData + c.ebx ? c.after : 0u) << c.what << ": ea itself";
        TearDown();
    }
    SetUp();

    // A register operand: the offset modulo 16.
    cpuregs[0] = 0x0002;
    cpuregs[1] = 17;
    run_one({0x0F, 0xA3, 0xC8});  // bt ax,cx
    EXPECT_EQ(eflags & CF, CF);
}

// bsf and bsr: the lowest and highest set bit; a source of 0 sets ZF and leaves the register.
TEST_F(Alu, BitScansFindTheEndsOrReportZero) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t ecx;
        uint32_t want_eax;
        bool zero;
    } cases[] = {
        {"bsf ax,cx", {0x0F, 0xBC, 0xC1}, 0x2800, 0xAAAA000B, false},
        {"bsr ax,cx", {0x0F, 0xBD, 0xC1}, 0x2800, 0xAAAA000D, false},
        {"bsf eax,ecx", {0x66, 0x0F, 0xBC, 0xC1}, 0x80010000, 16, false},
        {"bsr eax,ecx", {0x66, 0x0F, 0xBD, 0xC1}, 0x80010000, 31, false},
        {"bsf ax,cx of 0 (upper half of ecx ignored)", {0x0F, 0xBC, 0xC1}, 0xFFFF0000, 0xAAAAAAAA, true},
        {"bsr eax,ecx of 0", {0x66, 0x0F, 0xBD, 0xC1}, 0, 0xAAAAAAAA, true},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[0] = 0xAAAAAAAA;
        cpuregs[1] = c.ecx;
        eflags = 0x0002 | (c.zero ? 0 : ZF);
        run_one(c.code);
        EXPECT_EQ(cpuregs[0], c.want_eax) << c.what;
        EXPECT_EQ(eflags & ZF, c.zero ? ZF : 0u) << c.what;
        TearDown();
    }
    SetUp();
}

// Shift counts are masked to five bits (rcl/rcr then rotate through CF over size + 1 bits);
// dword shifts by up to 31.
TEST_F(Alu, ShiftCountsAreMaskedToFiveBits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t eax, cl, flags_in;
        uint32_t want_eax, want_cf;
    } cases[] = {
        {"shl ax,cl by 33 shifts by 1", {0xD3, 0xE0}, 0x8001, 33, 0, 0x0002, CF},
        {"shl al,cl by 32 is no shift", {0xD2, 0xE0}, 0x0081, 32, CF, 0x0081, CF},
        {"rcl al,cl by 9 is a full turn", {0xD2, 0xD0}, 0x0081, 9, CF, 0x0081, CF},
        {"rcr ax,cl by 17 is a full turn", {0xD3, 0xD8}, 0x1234, 17, 0, 0x1234, 0},
        {"rcl eax,1 through CF", {0x66, 0xD1, 0xD0}, 0x80000000, 0, CF, 0x00000001, CF},
        {"sar eax,31 of a negative", {0x66, 0xC1, 0xF8, 0x1F}, 0x80000000, 0, 0, 0xFFFFFFFF, 0},
        {"shr eax,cl by 31", {0x66, 0xD3, 0xE8}, 0xC0000000, 31, 0, 0x00000001, CF},
        {"rol eax,cl by 36 rotates by 4", {0x66, 0xD3, 0xC0}, 0x12345678, 36, 0, 0x23456781, CF},
    };
    for (const Case& c : cases) {
        SetUp();
        cpuregs[0] = c.eax;
        cpuregs[1] = c.cl;
        eflags = 0x0002 | c.flags_in;
        run_one(c.code);
        EXPECT_EQ(cpuregs[0], c.want_eax) << c.what;
        EXPECT_EQ(eflags & CF, c.want_cf) << c.what;
        TearDown();
    }
    SetUp();
}

}  // namespace
