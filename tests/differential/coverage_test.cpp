// Every form the machine decodes (the tables as the machine reads them, with the forms a 386
// runs where they name none) is a row of the differential table, or is named here with the
// reason it is not compared with Unicorn: so that a form added to the tables or the machine
// cannot go untested by accident.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "core.h"
#include "forms.h"

namespace diff {
namespace {

// A form as text: its opcode in hex (one byte, or 0F and one), then "/reg" where its ModRM reg
// field selects it ("0F90/3"), nothing where it has none or does not depend on it.
std::string key(const uint8_t* op, size_t n, int reg) {
    std::string s;
    char b[16];
    for (size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%02X", op[k]);
        s += b;
    }
    if (reg >= 0) {
        std::snprintf(b, sizeof b, "/%d", reg);
        s += b;
    }
    return s;
}

// The operation the machine decodes from `bytes`, 0 for none, or -1 when the walk wants more.
int64_t machine_decode(const uint8_t* bytes, size_t n) {
    Gathered g;
    const OpEntry* table = mainoptab;
    for (size_t k = 0; k < n && table; ++k) table = walk_step<false>(g, executed_row(table, bytes[k]));
    return table ? int64_t{-1} : int64_t{g.op};
}

std::set<std::string> decoded_forms() {
    std::set<std::string> forms;
    for (const size_t lead : {0u, 1u}) {
        for (unsigned b = 0; b < 256; ++b) {
            if (lead == 0 && b == 0x0F) continue;
            uint8_t bytes[3] = {0x0F, 0, 0};
            bytes[lead] = uint8_t(b);
            const size_t n = lead + 1;
            const int64_t alone = machine_decode(bytes, n);
            if (alone > 0) forms.insert(key(bytes, n, -1));
            if (alone != -1) continue;
            for (int reg = 0; reg < 8; ++reg) {
                // A memory and a register operand: either may be the one a form decodes.
                for (const uint8_t modrm : {uint8_t(reg << 3 | 6), uint8_t(0xC0 | reg << 3)}) {
                    bytes[n] = modrm;
                    if (machine_decode(bytes, n + 1) > 0) forms.insert(key(bytes, n, reg));
                }
            }
        }
    }
    return forms;
}

std::set<std::string> table_forms() {
    std::set<std::string> forms;
    for (const form& f : all_forms()) {
        uint8_t op[2] = {f.op[0], f.op.size() > 1 ? f.op[1] : uint8_t(0)};
        const size_t n = f.op.size();
        if (f.rm == opnd::E || f.rm == opnd::M || f.rm == opnd::R) {
            for (int reg = 0; reg < 8; ++reg)
                if (f.regs >> reg & 1) forms.insert(key(op, n, reg));
        } else if (f.rm == opnd::O) {
            const uint8_t first = op[n - 1];
            for (uint8_t k = 0; k < 8; ++k) {
                op[n - 1] = uint8_t(first + k);
                forms.insert(key(op, n, -1));
            }
        } else {
            forms.insert(key(op, n, -1));
        }
    }
    return forms;
}

struct left_out {
    const char* op;  // in hex, as key() writes it
    int reg;         // every: each reg value and the form without one
    const char* why;
};
constexpr int every = -2;

const left_out kLeftOut[] = {
    {"F4", -1, "hlt ends every case: the harness runs each instruction up to the hlt after it"},
    {"F6", 1, "test as F6 /1: Unicorn rejects it as invalid; the recorded tests hold it"},
    {"F7", 1, "test as F7 /1: Unicorn rejects it as invalid; the recorded tests hold it"},
    {"62", every, "bound: its fault's entry is the recorded tests' (62), not a case of this table"},
    {"63", every, "arpl: a protected-mode instruction, invalid in real mode"},
    {"0F00", every, "sldt .. verw: protected-mode instructions, invalid in real mode"},
    {"0F02", every, "lar: a protected-mode instruction, invalid in real mode"},
    {"0F03", every, "lsl: a protected-mode instruction, invalid in real mode"},
    {"0F01", every,
     "sgdt .. invlpg: descriptor-table and machine-status registers, whose reset values and "
     "stored forms differ between Unicorn's processor and a 386"},
    {"0F06", -1, "clts: a control register, Unicorn's values differ from a 386's"},
    {"0F20", every, "mov from a control register: Unicorn's values differ from a 386's"},
    {"0F22", every, "mov to a control register: a mode switch, outside real mode"},
    {"0F21", every, "mov from a debug register: Unicorn's values differ from a 386's"},
    {"0F23", every, "mov to a debug register: Unicorn's values differ from a 386's"},
    {"0FA2", -1, "cpuid: a later processor's instruction, whose answers are its identity"},
    {"0FAA", -1, "rsm: system management mode, not a 386's"},
    {"0F08", -1, "invd: a 486 instruction"},
    {"0F09", -1, "wbinvd: a 486 instruction"},
    {"0F30", -1, "wrmsr: a Pentium instruction"},
    {"0F31", -1, "rdtsc: a Pentium instruction, and a host-dependent value"},
    {"0F32", -1, "rdmsr: a Pentium instruction"},
    {"0F33", -1, "rdpmc: a Pentium Pro instruction"},
    {"8C", 6, "no segment register 6: invalid"},
    {"8C", 7, "no segment register 7: invalid"},
    {"8E", 1, "mov cs: invalid on a 386"},
    {"8E", 6, "no segment register 6: invalid"},
    {"8E", 7, "no segment register 7: invalid"},
    {"8F", every, "pop with reg 1-7: invalid (pop_Ev is /0)"},
    {"C6", every, "mov with reg 1-7: invalid (mov_Eb_Ib is /0)"},
    {"C7", every, "mov with reg 1-7: invalid (mov_Ev_Iz is /0)"},
    {"D8", every, "x87: the machine has no floating-point unit to compare"},
    {"D9", every, "x87: the machine has no floating-point unit to compare"},
    {"DA", every, "x87: the machine has no floating-point unit to compare"},
    {"DB", every, "x87: the machine has no floating-point unit to compare"},
    {"DC", every, "x87: the machine has no floating-point unit to compare"},
    {"DD", every, "x87: the machine has no floating-point unit to compare"},
    {"DE", every, "x87: the machine has no floating-point unit to compare"},
    {"DF", every, "x87: the machine has no floating-point unit to compare"},
};

bool covers(const left_out& l, const std::string& form) {
    const std::string op = l.op;
    if (form.compare(0, op.size(), op) != 0) return false;
    const std::string rest = form.substr(op.size());
    if (l.reg == every) return rest.empty() || rest[0] == '/';
    char reg[16] = "";
    if (l.reg >= 0) std::snprintf(reg, sizeof reg, "/%d", l.reg);
    return rest == reg;
}

bool is_left_out(const std::string& form) {
    for (const left_out& l : kLeftOut)
        if (covers(l, form)) return true;
    return false;
}

TEST(form_coverage, every_decoded_form_is_compared_or_left_out_with_a_reason) {
    const std::set<std::string> compared = table_forms();
    std::string missing;
    for (const std::string& f : decoded_forms())
        if (!compared.count(f) && !is_left_out(f)) {
            missing += ' ';
            missing += f;
        }
    EXPECT_EQ(missing, "") << "forms the machine decodes that no row compares and no reason leaves out";
}

// A reason must name a form the machine decodes and the table does not compare: one that no
// longer applies is dropped, so that the list stays true.
TEST(form_coverage, every_reason_names_a_form_left_out) {
    const std::set<std::string> decoded = decoded_forms(), compared = table_forms();
    for (const left_out& l : kLeftOut) {
        bool applies = false;
        for (const std::string& f : decoded)
            if (covers(l, f) && !compared.count(f)) applies = true;
        EXPECT_TRUE(applies) << l.op << " /" << l.reg << ": " << l.why;
    }
}

}  // namespace
}  // namespace diff
