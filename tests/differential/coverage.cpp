/*
 * Cross-checks sets of opcode forms, all spelled by key() so that they can be matched as text.
 * decoded_forms() finds what the machine accepts by probing its tables with short byte sequences,
 * and table_forms() expands the rows of the differential table into the same spelling. The two
 * checks then compare these with a list of reasons: one looks for decoded forms nobody accounts
 * for, the other for reasons that match nothing. Because the matching is textual, a change to
 * key()'s format must also be made in the lists of reasons.
 */
#include "coverage.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core.h"
#include "forms.h"

namespace diff {

// A negative reg leaves the suffix out: 0F BA with reg 4 gives "0FBA/4", with -1 just "0FBA". Two
// upper-case digits per byte are what the lists of reasons rely on.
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

namespace {

// The operation the machine decodes from `bytes`, 0 for none, or -1 when the walk wants more.
int64_t machine_decode(const uint8_t* bytes, size_t n) {
    Gathered g;
    const OpEntry* table = mainoptab;
    // Each step yields the table for the next byte, or null once the walk has ended and g holds
    // the result. Bytes after that point are not looked at; a table still in hand after the last
    // byte means the sequence was too short.
    for (size_t k = 0; k < n && table; ++k) table = walk_step<false>(g, executed_row(table, bytes[k]));
    return table ? int64_t{-1} : int64_t{g.op};
}

}  // namespace

std::set<std::string> decoded_forms() {
    std::set<std::string> forms;
    // lead is the index of the opcode byte. With 0 it overwrites the 0F, so b = 90 probes {90};
    // with 1 it follows it, so b = A2 probes {0F, A2}. 0F alone is skipped in the first round
    // because the second covers what it leads to.
    for (const size_t lead : {0u, 1u}) {
        for (unsigned b = 0; b < 256; ++b) {
            if (lead == 0 && b == 0x0F) continue;
            uint8_t bytes[3] = {0x0F, 0, 0};
            bytes[lead] = uint8_t(b);
            const size_t n = lead + 1;
            const int64_t alone = machine_decode(bytes, n);
            if (alone > 0) forms.insert(key(bytes, n, -1));
            // Only an opcode that wants another byte is tried with a ModRM; 0 is no instruction,
            // and a positive result has already been recorded without a reg.
            if (alone != -1) continue;
            for (int reg = 0; reg < 8; ++reg) {
                // A memory and a register operand: either may be the one a form decodes.
                for (const uint8_t modrm : {uint8_t(reg << 3 | 6), uint8_t(0xC0 | reg << 3)}) {
                    // For reg 3 the two bytes are 1E (mod 0, rm 6) and D8 (mod 3, rm 0). If both
                    // decode, the set keeps one entry.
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
        // Room for two opcode bytes, so a row's op must hold one or two. For a one-byte op the
        // zero is filler that key() does not read, since n is 1.
        uint8_t op[2] = {f.op[0], f.op.size() > 1 ? f.op[1] : uint8_t(0)};
        const size_t n = f.op.size();
        if (f.rm == opnd::E || f.rm == opnd::M || f.rm == opnd::R) {
            // Bit k of regs stands for reg value k: regs of 05h adds "/0" and "/2" and nothing
            // else.
            for (int reg = 0; reg < 8; ++reg)
                if (f.regs >> reg & 1) forms.insert(key(op, n, reg));
        } else if (f.rm == opnd::O) {
            // The register is part of the opcode here, so one row stands for eight consecutive
            // opcodes: a row with 50 yields 50 to 57. The first value is saved because the loop
            // overwrites op[n - 1], which would otherwise add k to an already raised byte.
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

// Left out in both modes.
const std::vector<left_out> left_out_always = {
    {"F4", -1, "hlt ends every case: the harness runs each instruction up to the hlt after it"},
    {"F6", 1, "test as F6 /1: Unicorn rejects it as invalid; the recorded tests hold it"},
    {"F7", 1, "test as F7 /1: Unicorn rejects it as invalid; the recorded tests hold it"},
    {"62", every, "bound: its fault's entry is the recorded tests' (62), not a case of this table"},
    {"0FA2", -1, "cpuid: a later processor's instruction, whose answers are its identity"},
    {"0FAA", -1, "rsm: system management mode, not a 386's"},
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


namespace {

// The opcode has to match as a whole, not merely as a prefix: what follows it must be nothing or a
// "/reg". So "62" with every covers "62" and "62/3", while an entry "0F" would not cover "0F30".
// With reg 1 only "/1" matches, and with -1 only the bare opcode.
bool covers(const left_out& l, const std::string& form) {
    const std::string op = l.op;
    if (form.compare(0, op.size(), op) != 0) return false;
    const std::string rest = form.substr(op.size());
    if (l.reg == every) return rest.empty() || rest[0] == '/';
    char reg[16] = "";
    if (l.reg >= 0) std::snprintf(reg, sizeof reg, "/%d", l.reg);
    return rest == reg;
}

}  // namespace

void check_every_form_covered(const std::set<std::string>& compared,
                              const std::vector<left_out>& left) {
    const std::set<std::string> decoded = decoded_forms();
    // Gathered into one string so that a single failure lists all the uncovered forms.
    std::string missing;
    for (const std::string& f : decoded) {
        if (compared.count(f)) continue;
        bool out = false;
        for (const left_out& l : left) out = out || covers(l, f);
        if (!out) missing += ' ' + f;
    }
    EXPECT_EQ(missing, "") << "forms the machine decodes that no row compares and no reason leaves out";
}

// A reason must name a form the machine decodes and no row compares: one that no longer
// applies is dropped, so that the list stays true.
void check_every_reason_applies(const std::set<std::string>& compared,
                                const std::vector<left_out>& left) {
    const std::set<std::string> decoded = decoded_forms();
    for (const left_out& l : left) {
        bool applies = false;
        // One decoded, uncompared form is enough to keep an entry. An every entry such as "8F"
        // therefore still applies when "8F/0" is compared, as long as another reg value is decoded
        // and is not.
        for (const std::string& f : decoded)
            if (covers(l, f) && !compared.count(f)) applies = true;
        EXPECT_TRUE(applies) << l.op << " /" << l.reg << ": " << l.why;
    }
}

}  // namespace diff
