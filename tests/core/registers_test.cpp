// The register accessors and the empty slots of rmcalltab.
#include <gtest/gtest.h>

#include <cstring>

#include "accessors.h"
#include "core.h"

namespace {

// Checks the register accessors by direct call and through rmcalltab. An accessor takes no
// arguments: the test puts the register number in rmpar, and the value passes through ddval, or
// through fval for floating point. A slot's index is 16 * type + 2 * size, plus 1 for the setter.
// The register files are globals that outlive a test, so the fixture zeroes four of them first;
// rmpar, ddval and fval are left alone, and each test sets those it relies on.
class Registers : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(cpuregs, 0, sizeof cpuregs);
        std::memset(cpusregs, 0, sizeof cpusregs);
        std::memset(crregs, 0, sizeof crregs);
        std::memset(drregs, 0, sizeof drregs);
    }
};

struct ByteCase {
    uint32_t number;
    uint32_t file_index;
    uint32_t value;  // the byte as read from 0x12345678
};

// al, cl, dl, bl are bits 0-7 of registers 0-3; ah, ch, dh, bh bits 8-15.
constexpr ByteCase kByteCases[] = {
    {0, 0, 0x78}, {1, 1, 0x78}, {2, 2, 0x78}, {3, 3, 0x78},
    {4, 0, 0x56}, {5, 1, 0x56}, {6, 2, 0x56}, {7, 3, 0x56},
};

TEST_F(Registers, ByteGetMapsLowAndHighBytes) {
    for (uint32_t (*file)[8] : {&cpuregs, &crregs, &drregs}) {
        for (const ByteCase& c : kByteCases) {
            // With the other registers zero, a getter that picks the wrong one reads 0, not the
            // expected byte.
            std::memset(*file, 0, sizeof *file);
            (*file)[c.file_index] = 0x12345678;
            rmpar = c.number;
            // All ones beforehand, so the getter must clear the upper 24 bits too: 78h has to
            // arrive as 00000078h.
            ddval = 0xFFFFFFFF;
            const Handler get = file == &cpuregs ? reg_get_b : file == &crregs ? cr_get_b : dr_get_b;
            get();
            EXPECT_EQ(ddval, c.value) << "register " << c.number;
        }
    }
}

TEST_F(Registers, ByteSetChangesOnlyItsByte) {
    const Handler setters[] = {reg_set_b, cr_set_b, dr_set_b};
    uint32_t(*files[])[8] = {&cpuregs, &crregs, &drregs};
    for (int f = 0; f < 3; ++f) {
        (*files[f])[3] = 0x12345678;
        ddval = 0xCDAB;  // only the low byte counts
        rmpar = 7;       // bh
        setters[f]();
        EXPECT_EQ((*files[f])[3], 0x1234AB78u);
        rmpar = 3;  // bl
        setters[f]();
        EXPECT_EQ((*files[f])[3], 0x1234ABABu);
    }
}

TEST_F(Registers, WordAccessIsTheLowHalfOfTheNumberedRegister) {
    cpuregs[1] = 0x12345678;
    ddval = 0xAB;
    rmpar = 1;
    reg_set_w();
    // The word write replaces all 16 low bits, so 5678h becomes 00ABh, while the upper 1234h
    // stays.
    EXPECT_EQ(cpuregs[1], 0x123400ABu);

    cpuregs[4] = 0xAAAA1234;  // number 4 is sp for words, not ah
    // If 4 were decoded as ah, the result would be FFh instead of 1234h.
    cpuregs[0] = 0x0000FF00;
    rmpar = 4;
    reg_get_w();
    EXPECT_EQ(ddval, 0x1234u);

    drregs[6] = 0x9999BEEF;
    rmpar = 6;
    dr_get_w();
    EXPECT_EQ(ddval, 0xBEEFu);
}

TEST_F(Registers, DwordAccessIsTheWholeRegister) {
    ddval = 0xDEADBEEF;
    rmpar = 5;
    reg_set_d();
    EXPECT_EQ(cpuregs[5], 0xDEADBEEFu);
    crregs[0] = 0x80000011;
    rmpar = 0;
    cr_get_d();
    EXPECT_EQ(ddval, 0x80000011u);
}

TEST_F(Registers, SegmentRegisterIsAWordAtEverySize) {
    cpusregs[2] = 0xB800;
    for (uint32_t size = 0; size < 3; ++size) {
        ddval = 0;
        rmpar = 2;
        // Slots 16, 18 and 20: the byte, word and dword getters.
        rmcalltab[16 * 0x01 + 2 * size]();
        EXPECT_EQ(ddval, 0xB800u) << "size " << size;
    }
    ddval = 0x12345;
    rmpar = 3;
    // Slot 17 is the byte setter, yet it stores 16 bits: 12345h is cut to 2345h, not to 45h.
    rmcalltab[16 * 0x01 + 2 * 0 + 1]();
    EXPECT_EQ(cpusregs[3], 0x2345u);
}

TEST_F(Registers, FloatingPointSizesMoveTheWholeExtendedValue) {
    fval = 1.0L / 3.0L;
    rmpar = 2;
    fpu_set_d();
    // Cleared so that the value compared can only come from the register.
    fval = 0;
    fpu_get_t();
    EXPECT_EQ(fval, 1.0L / 3.0L);
    fval = 0;
    fpu_get_q();
    EXPECT_EQ(fval, 1.0L / 3.0L);
}

TEST_F(Registers, EmptySlotsReadZeroAndWriteNothing) {
    cpuregs[0] = 0x11111111;
    const uint32_t empty_slots[] = {
        16 * 0x00 + 2 * 4,      // general register, qword
        16 * 0x00 + 2 * 3 + 1,  // general register, sword set
        16 * 0x07 + 0,          // an unused type
        16 * 0x1F + 15,         // the last slot
        16 * 0x10 + 2 * 4,      // memory, qword
    };
    for (uint32_t slot : empty_slots) {
        ASSERT_NE(rmcalltab[slot], nullptr) << "slot " << slot;
        ddval = 0xFFFFFFFF;
        rmpar = 0;
        rmcalltab[slot]();
        // Even slots are getters and must zero ddval. The odd ones are setters, checked after the
        // loop: register 0, which rmpar selects, must not have taken the FFFFFFFFh.
        if (slot % 2 == 0) {
            EXPECT_EQ(ddval, 0u) << "slot " << slot;
        }
    }
    EXPECT_EQ(cpuregs[0], 0x11111111u);
}

TEST_F(Registers, TableRowsHoldTheAccessorsOfTheirTypeAndSize) {
    EXPECT_EQ(rmcalltab[16 * 0x00 + 0], reg_get_b);
    EXPECT_EQ(rmcalltab[16 * 0x00 + 5], reg_set_d);
    EXPECT_EQ(rmcalltab[16 * 0x02 + 2 * 5], fpu_get_t);
    EXPECT_EQ(rmcalltab[16 * 0x03 + 3], cr_set_w);
    EXPECT_EQ(rmcalltab[16 * 0x04 + 4], dr_get_d);
    EXPECT_EQ(rmcalltab[16 * 0x10 + 1], mem_set_b0);
    EXPECT_EQ(rmcalltab[16 * 0x11 + 2], mem_get_w1);
    EXPECT_EQ(rmcalltab[16 * 0x11 + 3], mem_set_w1);
    // 16 * 12h + 5 is type 12h, size 2 (dword), setter.
    EXPECT_EQ(rmcalltab[16 * 0x12 + 5], mem_set_d2);
}

}  // namespace
