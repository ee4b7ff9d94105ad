// The harness on its own: Unicorn against results worked out by hand, the case builder's
// promises, and the comparison catching what it must and passing over what it must not.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

#include "cases.h"
#include "compare.h"
#include "engines.h"
#include "forms.h"

namespace diff {
namespace {

class unicorn_alone : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(uc.open(error)) << error;
        std::memset(uc.memory() + seg_cs * 16, hlt, 0x10000);
        state.sregs[0] = seg_es;
        state.sregs[1] = seg_cs;
        state.sregs[2] = seg_ss;
        state.sregs[3] = seg_ds;
        state.sregs[4] = seg_fs;
        state.sregs[5] = seg_gs;
        state.eip = 0x100;
        state.eflags = 0x2;
    }
    void run(std::initializer_list<uint8_t> code) {
        uint32_t at = seg_cs * 16 + state.eip;
        for (uint8_t b : code) uc.memory()[at++] = b;
        std::string error;
        ASSERT_TRUE(uc.run(state, after, error)) << error;
    }
    uint8_t* ram(uint16_t seg, uint32_t off) { return uc.memory() + seg * 16 + off; }

    unicorn_machine uc;
    cpu_state state{};
    cpu_state after{};
};

TEST_F(unicorn_alone, add_ax_bx_carries_out_of_the_word_only) {
    state.regs[0] = 0x1234FFFF;  // eax
    state.regs[3] = 0xABCD0002;  // ebx
    run({0x01, 0xD8});           // add ax,bx
    EXPECT_EQ(after.regs[0], 0x12340001u);  // upper half untouched
    EXPECT_EQ(after.regs[3], 0xABCD0002u);
    // FFFF + 2 = 1 0001: CF, AF (F + 2 carries out of the low nibble); 01 has odd parity.
    EXPECT_EQ(after.eflags & status_flags, cf | af);
    EXPECT_EQ(after.eip, 0x103u);  // past add (2 bytes) and the hlt
}

TEST_F(unicorn_alone, dword_add_under_66_sets_overflow) {
    state.regs[0] = 0x7FFFFFFF;
    state.regs[3] = 1;
    run({0x66, 0x01, 0xD8});  // add eax,ebx
    EXPECT_EQ(after.regs[0], 0x80000000u);
    EXPECT_EQ(after.eflags & status_flags, of | sf | af | pf);
}

TEST_F(unicorn_alone, rep_movsd_under_66_67_copies_with_ecx) {
    for (int k = 0; k < 12; ++k) *ram(seg_ds, 0x500 + k) = uint8_t(0xA0 + k);
    *ram(seg_es, 0x70C) = 0x5A;  // just past the three dwords
    state.regs[1] = 3;       // ecx
    state.regs[6] = 0x500;   // esi
    state.regs[7] = 0x700;   // edi
    run({0x66, 0x67, 0xF3, 0xA5});
    for (int k = 0; k < 12; ++k) EXPECT_EQ(*ram(seg_es, 0x700 + k), 0xA0 + k) << k;
    EXPECT_EQ(*ram(seg_es, 0x70C), 0x5A);
    EXPECT_EQ(after.regs[1], 0u);
    EXPECT_EQ(after.regs[6], 0x50Cu);
    EXPECT_EQ(after.regs[7], 0x70Cu);
}

TEST_F(unicorn_alone, jmp_rel32_lands_on_its_target) {
    run({0x66, 0xE9, 0x00, 0x10, 0x00, 0x00});  // jmp +1000h from 106h
    EXPECT_EQ(after.eip, 0x1107u);               // the hlt at 1106h, then one past it
}

TEST_F(unicorn_alone, push_eax_under_66_moves_sp_only) {
    state.regs[0] = 0xCAFEF00D;
    state.regs[4] = 0x55550200;  // esp: the upper half is no part of a 16-bit stack
    run({0x66, 0x50});
    EXPECT_EQ(after.regs[4], 0x555501FCu);
    uint32_t pushed;
    std::memcpy(&pushed, ram(seg_ss, 0x1FC), 4);
    EXPECT_EQ(pushed, 0xCAFEF00Du);
}

TEST_F(unicorn_alone, in_and_out_reach_the_port_hooks) {
    state.regs[0] = 0x11223344;
    state.regs[2] = 0x03F8;  // dx
    run({0x66, 0xED, 0x66, 0xEF});  // in eax,dx ; out dx,eax
    ASSERT_EQ(uc.ports.size(), 2u);
    EXPECT_EQ(uc.ports[0], (port_access{0x3F8, 4, false, port_input(0x3F8, 4)}));
    EXPECT_EQ(uc.ports[1], (port_access{0x3F8, 4, true, port_input(0x3F8, 4)}));
    EXPECT_EQ(after.regs[0], port_input(0x3F8, 4));
}

TEST_F(unicorn_alone, interrupts_enter_through_the_vector_table) {
    prepare_memory(uc.memory());
    state.regs[4] = 0xABCD0100;      // esp: only sp moves
    state.eflags = 0x2 | if_ | cf;
    auto word_at = [&](uint32_t off) { return ram(seg_ss, off)[0] | ram(seg_ss, off)[1] << 8; };

    run({0xCD, 0x21});  // int 21h: the return address is the next instruction
    EXPECT_EQ(uc.interrupt, 0x21);
    EXPECT_EQ(after.sregs[1], seg_cs);
    EXPECT_EQ(after.eip, handler_ip + 1u);
    EXPECT_EQ(after.regs[4], 0xABCD00FAu);
    EXPECT_EQ(after.eflags, 0x2u | cf);
    EXPECT_EQ(word_at(0xFA), 0x102);
    EXPECT_EQ(word_at(0xFC), seg_cs);
    EXPECT_EQ(word_at(0xFE), 0x203);

    state.eip = 0x200;
    state.regs[3] = 0;  // bl
    run({0x66, 0xF6, 0xF3});  // div bl: the fault returns to the instruction's first byte
    EXPECT_EQ(uc.interrupt, 0);
    EXPECT_EQ(after.eip, handler_ip + 1u);
    EXPECT_EQ(word_at(0xFA), 0x200);
}

// Every case the builder makes keeps its memory operands, stack and strings inside their
// segments: each data access Unicorn makes while running them is checked against the six
// segments it may use, and each run ends on a hlt in the code segment.
struct access_log {
    bool outside = false;
    uint64_t address = 0;
    int size = 0;
    uint64_t accesses = 0;
};

void on_access(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    auto* log = static_cast<access_log*>(user);
    ++log->accesses;
    static constexpr uint16_t segs[6] = {seg_es, seg_cs, seg_ss, seg_ds, seg_fs, seg_gs};
    for (uint16_t s : segs)
        if (address >= s * 16u && address + size <= s * 16u + 0x10000) return;
    if (!log->outside) log->outside = true, log->address = address, log->size = size;
}

TEST(case_builder, keeps_every_access_inside_its_segment) {
    // Unicorn 2.0.1 with memory hooks installed runs on from the wrong bytes after a real-mode
    // retf (the new code-segment base is lost), so the far transfers run on a machine without
    // the watch: their stack accesses lie where sp puts them, and their landing is checked.
    unicorn_machine watched, unwatched;
    std::string error;
    ASSERT_TRUE(watched.open(error)) << error;
    ASSERT_TRUE(unwatched.open(error)) << error;
    access_log log;
    uc_hook hook;
    ASSERT_EQ(uc_hook_add(watched.handle(), &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(on_access), &log, 1, 0),
              UC_ERR_OK);
    std::vector<uint8_t> shadow(memsize, 0);
    prepare_memory(watched.memory());
    prepare_memory(unwatched.memory());
    prepare_memory(shadow.data());
    for (const form& f : all_forms()) {
        unicorn_machine& uc = f.r == rule::far ? unwatched : watched;
        // Conditional branches must go both ways over the cases: the flags and counts the
        // builder chooses reach both outcomes.
        const bool conditional = (f.r == rule::branch && f.op[0] != 0xEB && f.op[0] != 0xE9) ||
                                 f.r == rule::loop;
        int taken = 0, fell_through = 0;
        for (uint64_t i = 0; i < 40; ++i) {
            test_case c;
            ASSERT_TRUE(make_case(f, i * 7919 + 1, uc.memory(), shadow.data(), c)) << f.name;
            const uint32_t at = seg_cs * 16 + c.start.eip;
            std::memcpy(uc.memory() + at, c.code.data(), c.code.size());
            uc.forget_code(at, at + uint32_t(c.code.size()) + 1);
            cpu_state out;
            ASSERT_TRUE(uc.run(c.start, out, error)) << f.name << ": " << error;
            std::memset(uc.memory() + at, hlt, c.code.size());
            uc.forget_code(at, at + uint32_t(c.code.size()) + 1);
            ASSERT_FALSE(log.outside) << f.name << " case " << i << ": " << log.size
                                      << " bytes at " << std::hex << log.address;
            ASSERT_LE(out.eip, 0xFFFFu) << f.name << " case " << i << ": " << describe_state(c.start)
                                        << " -> " << describe_state(out);
            ASSERT_EQ(uc.memory()[out.sregs[1] * 16u + out.eip - 1], hlt) << f.name;
            if (out.eip == c.start.eip + c.code.size() + 1) ++fell_through;
            else ++taken;
        }
        if (conditional) {
            EXPECT_GT(taken, 0) << f.name;
            EXPECT_GT(fell_through, 0) << f.name;
        }
    }
    EXPECT_GT(log.accesses, 10000u);

    // The watch itself: mov al,[eax+10000h] with eax = 0 reads one byte past ds's end.
    unicorn_machine& uc = watched;
    const uint8_t past_end[] = {0x67, 0x8A, 0x80, 0x00, 0x00, 0x01, 0x00};
    std::memcpy(uc.memory() + seg_cs * 16 + 0x100, past_end, sizeof past_end);
    uc.forget_code(seg_cs * 16 + 0x100, seg_cs * 16 + 0x108);
    cpu_state in{}, out;
    in.sregs[1] = seg_cs;
    in.sregs[3] = seg_ds;
    in.eip = 0x100;
    in.eflags = 2;
    ASSERT_TRUE(uc.run(in, out, error)) << error;
    EXPECT_TRUE(log.outside);
    EXPECT_EQ(log.address, seg_ds * 16u + 0x10000);
}

TEST(comparison, reports_what_differs_and_passes_over_what_is_excluded) {
    std::vector<uint8_t> ma(memsize, 0), mb(memsize, 0);
    test_case c;
    c.undefined = af;
    c.ignore[2] = 0xFFFF0000;
    outcome a, b;
    a.memory = ma.data();
    b.memory = mb.data();
    a.cpu.eflags = b.cpu.eflags = 0x2;
    EXPECT_TRUE(compare(c, a, b).empty());

    b.cpu.eflags |= af;             // undefined: passed over
    b.cpu.regs[2] = 0x12340000;     // edx's upper half: excluded
    EXPECT_TRUE(compare(c, a, b).empty());

    b.cpu.eflags |= cf;
    b.cpu.regs[3] = 1;
    b.cpu.sregs[3] = 0x2000;
    mb[0x2345] = 7;
    b.ports.push_back({0x60, 1, false, 0xAB});
    const std::vector<std::string> d = compare(c, a, b);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0], "ebx: 00000000 / 00000001");
    EXPECT_EQ(d[1], "ds: 0000 / 2000");
    EXPECT_EQ(d[2].rfind("eflags: 00000002 / 00000013 (differ in 00000001", 0), 0u) << d[2];
    EXPECT_EQ(d[3], "memory 02345: 00 / 07");
    EXPECT_EQ(d[4].rfind("ports:", 0), 0u);
}

}  // namespace
}  // namespace diff
