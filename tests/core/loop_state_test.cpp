// The machine loop keeps guest memory, the code segment, the mode and the distance to the next
// service point in locals between resynchronisations. These tests change that state at each
// place where it can change while instructions run (a handler's segment write, a device's
// access function, a hook) and check that the next instruction sees the change.
#include <gtest/gtest.h>

#include <vector>

#include "guest_code.h"
#include "machine_fixture.h"
#include "random_code.h"

namespace {

using LoopState = MachineTest;

TEST_F(LoopState, SegmentWriteByAHandlerMovesTheNextFetch) {
    // jmp far 0010:F003: the next instruction comes from the new segment, base 0x100.
    cpuregs[0] = 0x10;
    place_code({0xEA, 0x03, 0xF0, 0x10, 0x00});
    place(0xFF005, {0x88, 0xC2});         // mov dl, al: where the old segment goes on
    place(0x100 + 0xF003, {0x88, 0xC1});  // mov cl, al
    run(2);
    EXPECT_EQ(cpusregs[1], 0x10);
    EXPECT_EQ(cpuregs[1], 0x10u);
    EXPECT_EQ(cpuregs[2], 0u);
    EXPECT_EQ(eip, 0xF005u);
}

// What the device's access function does when the guest writes to it.
enum class OnWrite { MoveCsIp, Close, ServeNow };
OnWrite on_write;

uint64_t act_on_write(Device*, uint32_t, uint32_t, int write, uint64_t) {
    if (!write) return 0;
    switch (on_write) {
    case OnWrite::MoveCsIp:
        cpusregs[1] = 0x2000;
        eip = 0x0100;
        break;
    case OnWrite::Close: VMn_Close(); break;
    case OnWrite::ServeNow: devicecontrolfreq = 0; break;
    }
    return 0;
}

std::vector<uint64_t> served_at;
void record_service(Device*) { served_at.push_back(tsc); }

class DeviceActions : public MachineTest {
protected:
    Device port{};
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(CreateHeap(256), 1);
        port.access = act_on_write;
        port.service = record_service;
        ASSERT_EQ(AddRange(&port.memranges, 0xB8000, 0xB8FFF), 1);
        ASSERT_EQ(AddDevice(&port), 1);
        served_at.clear();
        cpusregs[3] = 0xB800;  // ds:bx is the device
        cpuregs[0] = 0x5A;
        place_code({0x88, 0x07, 0x88, 0xC2});  // mov [bx], al; mov dl, al
        place(0x20100, {0x88, 0xC1});          // mov cl, al
    }
    void TearDown() override {
        FreeHeap();
        MachineTest::TearDown();
    }
};

TEST_F(DeviceActions, AccessFunctionThatMovesCsIpRedirectsTheNextFetch) {
    on_write = OnWrite::MoveCsIp;
    run(2);
    EXPECT_EQ(cpuregs[1], 0x5Au);
    EXPECT_EQ(cpuregs[2], 0u);
    EXPECT_EQ(eip, 0x0102u);
}

TEST_F(DeviceActions, AccessFunctionThatClosesTheMachineStopsItAfterTheInstruction) {
    on_write = OnWrite::Close;
    devicecontrolfreq = 99;
    lastdevicecontroltsc = 0;
    VMn_Start();
    EXPECT_EQ(tsc, 1u);
    EXPECT_EQ(vmrun, 0);
    EXPECT_EQ(cpuregs[2], 0u);
    EXPECT_TRUE(served_at.empty());
}

TEST_F(DeviceActions, AccessFunctionThatShortensTheIntervalIsServedAtOnce) {
    on_write = OnWrite::ServeNow;
    devicecontrolfreq = 99;
    sysretfreq = 1000;
    lastdevicecontroltsc = 0;
    VMn_SetHostHook([] { vmrun = 0; });
    // With the interval now 0 every instruction is served; stop after the third.
    port.service = [](Device*) {
        served_at.push_back(tsc);
        if (tsc == 3) vmrun = 0;
    };
    VMn_Start();
    EXPECT_EQ(served_at, (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(LoopState, HookThatChangesTheIntervalMovesTheNextServicePoint) {
    static std::vector<uint64_t> hooked_at;
    hooked_at.clear();
    devicecontrolfreq = 9;
    sysretfreq = 0;
    VMn_SetHostHook([] {
        hooked_at.push_back(tsc);
        devicecontrolfreq = 4;
        if (hooked_at.size() == 3) vmrun = 0;
    });
    VMn_Start();
    EXPECT_EQ(hooked_at, (std::vector<uint64_t>{10, 15, 20}));
}

// The seeded random bytes as guest code change cs, memory and the decode state along the way.
// Run once with a service point after every instruction (the loop derives everything afresh
// each time) and once in one stretch: the machine must end in the same state.
void clear_machine_state() {
    std::memset(cpuregs, 0, sizeof cpuregs);
    std::memset(cpusregs, 0, sizeof cpusregs);
    std::memset(crregs, 0, sizeof crregs);
    std::memset(drregs, 0, sizeof drregs);
    param[0] = param[1] = 0;
    flags = funcindex = dsize = adsize = ddval = rmpar = 0;
}

TEST(LoopStateRandomCode, CachedStateEndsWhereTheStepByStepRunEnds) {
    constexpr uint32_t kInstructions = 200000;
    const std::vector<uint8_t> code = bench::random_code();

    clear_machine_state();
    ASSERT_TRUE(bench::load_guest_code(code.data(), code.size()));
    static std::vector<uint16_t> cs_seen;
    cs_seen.clear();
    devicecontrolfreq = 0;
    sysretfreq = 0;
    lastdevicecontroltsc = tsc;
    VMn_SetHostHook([] {
        if (cs_seen.empty() || cs_seen.back() != cpusregs[1]) cs_seen.push_back(cpusregs[1]);
        if (tsc == kInstructions) vmrun = 0;
    });
    VMn_Start();
    VMn_SetHostHook(nullptr);
    // The random code may reach a hlt before the count; both runs end there then.
    const uint64_t instructions = tsc;
    const uint64_t step_by_step = bench::machine_digest();
    VMn_Close();
    ASSERT_GT(cs_seen.size(), 2u) << "the code no longer moves cs: the test has lost its point";
    ASSERT_GT(instructions, 10000u);

    clear_machine_state();
    ASSERT_TRUE(bench::load_guest_code(code.data(), code.size()));
    EXPECT_EQ(bench::run_guest(kInstructions), instructions);
    EXPECT_EQ(bench::machine_digest(), step_by_step);
    VMn_Close();
}


// The loop keeps decoded instructions by cs:ip and must decode again whatever bytes changed
// under them. Each program runs its instruction at F000:F000, writes over it (ds = cs) and
// jumps back: the last instruction counted is the changed one.
struct RewriteCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t instructions;
    uint32_t eax_before, eax_after;
};

TEST_F(LoopState, GuestCodeThatWritesOverAnInstructionItRanRunsTheNewBytes) {
    const RewriteCase cases[] = {
        // inc ax; mov byte [F000],48h (dec ax); jmp F000
        {"opcode", {0x40, 0xC6, 0x06, 0x00, 0xF0, 0x48, 0xEB, 0xF8}, 4, 0, 0},
        // add ax,bx; mov byte [F001],C8h (add ax,cx); jmp F000
        {"ModRM byte", {0x01, 0xD8, 0xC6, 0x06, 0x01, 0xF0, 0xC8, 0xEB, 0xF7}, 4, 0, 0x110},
        // nop; inc ax; mov byte [F000],66h (nop inc ax becomes inc eax); jmp F000
        {"a prefix in front", {0x90, 0x40, 0xC6, 0x06, 0x00, 0xF0, 0x66, 0xEB, 0xF7}, 5, 0x1FFFF, 0x10001},
        // mov ax,1234h; mov byte [F001],78h; jmp F000: the immediate, which the walk never reads
        {"immediate", {0xB8, 0x34, 0x12, 0xC6, 0x06, 0x01, 0xF0, 0x78, 0xEB, 0xF6}, 4, 0, 0x1278},
    };
    for (const RewriteCase& c : cases) {
        SetUp();
        cpusregs[3] = cpusregs[1];
        cpuregs[0] = c.eax_before;
        cpuregs[1] = 0x100;  // cx
        cpuregs[3] = 0x10;   // bx
        for (size_t i = 0; i < c.code.size(); ++i) vmmemaddr[csip() + i] = c.code[i];
        run(c.instructions);
        EXPECT_EQ(cpuregs[0], c.eax_after) << c.what;
        TearDown();
    }
}

TEST_F(LoopState, BytesTheEmbedderChangesBetweenRunsAreDecodedAgain) {
    place_code({0x40});  // inc ax
    run(1);
    eip = 0xF000;
    place_code({0x66, 0x48});  // dec eax
    run(1);
    EXPECT_EQ(cpuregs[0], 0u);
    EXPECT_EQ(eip, 0xF002u);
}

TEST_F(LoopState, TheSameBytesInTheOtherModeDecodeByThatMode) {
    place_code({0xB8, 0x34, 0x12, 0x78, 0x56});
    run(1);
    EXPECT_EQ(cpuregs[0], 0x1234u);
    EXPECT_EQ(eip, 0xF003u);
    eip = 0xF000;
    wordsize = 1;
    run(1);
    wordsize = 0;
    EXPECT_EQ(cpuregs[0], 0x56781234u);
    EXPECT_EQ(eip, 0xF005u);
}

// Instructions that are never kept run each time all the same: a walk longer than the kept
// word, and the last bytes of a segment, where a walk wraps to offset 0 (0000:FFFF is also the
// cs:ip whose slot a fresh machine holds empty).
TEST_F(LoopState, InstructionsThatAreNotKeptRunEveryTime) {
    // es: x8, inc ax; jmp back: nine walked bytes.
    place_code({0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x40, 0xEB, 0xF5});
    run(5);
    EXPECT_EQ(cpuregs[0], 3u);

    SetUp();
    cpusregs[1] = 0;
    eip = 0xFFFF;
    cpuregs[3] = 0x10;  // bx
    place(0xFFFF, {0x01});
    place(0x0000, {0xD8});  // add ax,bx across the end of the segment
    for (int k = 0; k < 2; ++k) {
        eip = 0xFFFF;
        run(1);
    }
    EXPECT_EQ(cpuregs[0], 0x20u);
    EXPECT_EQ(eip, 0x10001u);
}

}  // namespace
