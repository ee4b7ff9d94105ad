// The two tables that stand beside the generated ones but follow a generator's rule with other
// values, built here from that rule at compile time. Indexed by the ModRM byte.
#include <array>
#include <cstddef>

#include "optab.h"

using namespace opdesc;

namespace {

using Rows = std::array<OpEntry, 256>;

template <class RowOf>
constexpr Rows rows_by_rule(RowOf row_of) {
    Rows rows{};
    for (unsigned i = 0; i < 256; ++i) rows[i] = row_of(split(i));
    return rows;
}

// The 256 rows of `t` as the initialiser of a table: the tables are arrays, which a function
// cannot return.
#define X86_ROWS4(t, i) t[i], t[i + 1], t[i + 2], t[i + 3]
#define X86_ROWS16(t, i) X86_ROWS4(t, i), X86_ROWS4(t, i + 4), X86_ROWS4(t, i + 8), X86_ROWS4(t, i + 12)
#define X86_ROWS64(t, i) X86_ROWS16(t, i), X86_ROWS16(t, i + 16), X86_ROWS16(t, i + 32), X86_ROWS16(t, i + 48)
#define X86_ROWS256(t) X86_ROWS64(t, 0), X86_ROWS64(t, 64), X86_ROWS64(t, 128), X86_ROWS64(t, 192)

struct Operation {
    const char* name;
    uint32_t op;
};

// 0x80/0x81: the rule of g8283 (gen_g8283), a group row by reg with the r/m operand, but with
// the plain operations where 0x82/0x83 carry ADDX..CMPX. The opcode rows supply F_PAR, F_IMM
// and F_D.
constexpr Operation kArithmetic[8] = {
    /*reg 0*/ {"add", ADD},
    /*reg 1*/ {"or",  OR},
    /*reg 2*/ {"adc", ADC},
    /*reg 3*/ {"sbb", SBB},
    /*reg 4*/ {"and", AND},
    /*reg 5*/ {"sub", SUB},
    /*reg 6*/ {"xor", XOR},
    /*reg 7*/ {"cmp", CMP},
};
constexpr Rows kG8081 = rows_by_rule([](ModRM m) {
    return OpEntry{kArithmetic[m.reg].name, 0, rm_operand(m), kArithmetic[m.reg].op, nullptr};
});

// 0x0F 0x20/0x22: the rule of moddr (gen_moddr) with control registers: a general register (r/m)
// and the control register of reg, whatever mod holds. The opcode rows carry F_PAR and choose
// the order with F_DIR.
constexpr Rows kModcr = rows_by_rule([](ModRM m) {
    return OpEntry{nullptr, 0, two(GR(m.rm), CR(m.reg)), 0, nullptr};
});

}  // namespace

constinit const OpTable g8081 = {X86_ROWS256(kG8081)};
constinit const OpTable modcr = {X86_ROWS256(kModcr)};
