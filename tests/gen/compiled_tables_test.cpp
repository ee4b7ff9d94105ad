// The generated texts compiled as the tables of x86vm compile them: every flag and operation
// name must resolve, every text must hold exactly 256 initialisers, and the rows must carry the
// values their names stand for.
#include <gtest/gtest.h>

#include <iterator>

#include "optab.h"

namespace {

// Sized by their initialisers, so a text with too few or too many rows is caught.
const OpEntry t_modrm[] = {
#include "modrm.inc"
};
const OpEntry t_modsm[] = {
#include "modsm.inc"
};
const OpEntry t_moddr[] = {
#include "moddr.inc"
};
const OpEntry t_gD8[] = {
#include "gD8.inc"
};
const OpEntry t_gDA[] = {
#include "gDA.inc"
};
const OpEntry t_gDC[] = {
#include "gDC.inc"
};
const OpEntry t_gDE[] = {
#include "gDE.inc"
};
const OpEntry t_gD9[] = {
#include "gD9.inc"
};
const OpEntry t_gDB[] = {
#include "gDB.inc"
};
const OpEntry t_gDD[] = {
#include "gDD.inc"
};
const OpEntry t_gDF[] = {
#include "gDF.inc"
};
const OpEntry t_gFF[] = {
#include "gFF.inc"
};
const OpEntry t_gF6F7[] = {
#include "gF6F7.inc"
};
const OpEntry t_g0F00[] = {
#include "g0F00.inc"
};
const OpEntry t_g8283[] = {
#include "g8283.inc"
};
const OpEntry t_g0FBA[] = {
#include "g0FBA.inc"
};
const OpEntry t_gD0D3C0C1[] = {
#include "gD0D3C0C1.inc"
};
const OpEntry t_gFE[] = {
#include "gFE.inc"
};

static_assert(std::size(t_modrm) == 256 && std::size(t_modsm) == 256 && std::size(t_moddr) == 256);
static_assert(std::size(t_gD8) == 256 && std::size(t_gDA) == 256 && std::size(t_gDC) == 256 &&
              std::size(t_gDE) == 256);
static_assert(std::size(t_gD9) == 256 && std::size(t_gDB) == 256 && std::size(t_gDD) == 256 &&
              std::size(t_gDF) == 256);
static_assert(std::size(t_gFF) == 256 && std::size(t_gF6F7) == 256 && std::size(t_g0F00) == 256 &&
              std::size(t_g8283) == 256 && std::size(t_g0FBA) == 256 &&
              std::size(t_gD0D3C0C1) == 256 && std::size(t_gFE) == 256);

const OpEntry* const kAll[] = {t_modrm, t_modsm, t_moddr, t_gD8,   t_gDA,   t_gDC,
                               t_gDE,   t_gD9,   t_gDB,   t_gDD,   t_gDF,   t_gFF,
                               t_gF6F7, t_g0F00, t_g8283, t_g0FBA, t_gD0D3C0C1, t_gFE};

TEST(CompiledTables, NoRowLeadsOnToAnotherTable) {
    for (const OpEntry* table : kAll)
        for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(table[i].next, nullptr) << i;
}

TEST(CompiledTables, OperandDescriptorsSplitAsTheWalkReadsThem) {
    // 8B 47: r/m is [bx+disp8] (mod 1, r/m 7), reg is ax.
    EXPECT_EQ(t_modrm[0x47].flags, F_PAR);
    EXPECT_EQ(t_modrm[0x47].operands & 0xFFFF, 0x0711u);
    EXPECT_EQ(t_modrm[0x47].operands >> 16, 0u);
    // 8C D8: r/m ax, reg ds (segment register 3).
    EXPECT_EQ(t_modsm[0xD8].operands & 0xFFFF, 0x0000u);
    EXPECT_EQ(t_modsm[0xD8].operands >> 16, 0x0300u + OPD_SEGMENT);
    // 0F 21 C8: r/m eax whatever mod says, reg dr1.
    EXPECT_EQ(t_moddr[0xC8].operands, t_moddr[0x08].operands);
    EXPECT_EQ(t_moddr[0xC8].operands >> 16, 0x0100u + OPD_DEBUG);
    // DC C3: st(3) first, st(0) second.
    EXPECT_EQ(t_gDC[0xC3].operands & 0xFFFF, 0x0300u + OPD_FPU);
    EXPECT_EQ(t_gDC[0xC3].operands >> 16, 0x0000u + OPD_FPU);
}

TEST(CompiledTables, FlagAndOperationNamesResolveToTheirValues) {
    EXPECT_EQ(t_gDB[0x28].flags, F_PAR | F_TW | F_D | F_DP);
    EXPECT_EQ(t_gDB[0x28].op, static_cast<uint32_t>(FLD));
    EXPECT_EQ(t_gD8[0xC3].flags, F_CP);
    EXPECT_EQ(t_gDF[0xE0].flags, F_PAR1D);
    EXPECT_EQ(t_gD9[0xD0].op, static_cast<uint32_t>(NOP));
    EXPECT_EQ(t_gD0D3C0C1[0x00].op, static_cast<uint32_t>(ROL));
    EXPECT_EQ(t_gFF[0x18].flags, F_FAR);
    EXPECT_EQ(t_gFF[0x18].op, static_cast<uint32_t>(CALLF));
}

}  // namespace
