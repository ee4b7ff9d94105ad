// Run control, interrupts from both sides, calls from the host, tracing and snapshots, as an
// embedder meets them through vm.h.
#include <gtest/gtest.h>

#include <vector>

#include "machine_fixture.h"

namespace {

class Embedding : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        VMn_ClearBreakpoints();
        VMn_SetTraceHook(nullptr, nullptr);
        VMn_SetIrqAck(nullptr, nullptr);
        VMn_HandleExceptions(0);
        for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, nullptr, nullptr);
        VMn_LowerIrq();
        cpusregs[2] = 0x3000;  // ss
        cpuregs[4] = 0x0100;   // sp
        eflags = 0x0002;
    }
    void TearDown() override {
        SetUp();  // leave no handler or hook behind for the next test
        MachineTest::TearDown();
    }
    static void set_vector(uint32_t n, uint16_t cs, uint16_t ip) {
        vmmemaddr[4 * n] = ip & 0xFF;
        vmmemaddr[4 * n + 1] = ip >> 8;
        vmmemaddr[4 * n + 2] = cs & 0xFF;
        vmmemaddr[4 * n + 3] = cs >> 8;
    }
    static uint16_t sp() { return cpuregs[4] & 0xFFFF; }
};

TEST_F(Embedding, InstructionLimitIsExact) {
    std::memset(vmmemaddr + 0xFF000, 0x90, 0x100);  // nops
    EXPECT_EQ(VMn_Run(0), VM_STOP_LIMIT);
    EXPECT_EQ(tsc, 0u);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    EXPECT_EQ(tsc, 1u);
    EXPECT_EQ(eip, 0xF001u);
    // With the pacing on, and a rep string instruction counting one per iteration.
    devicecontrolfreq = 2;
    place_code({0xF3, 0xAA});  // rep stosb, at cs:ip = F000:F001
    cpuregs[1] = 10;
    cpusregs[0] = 0x2000;
    EXPECT_EQ(VMn_Run(7), VM_STOP_LIMIT);
    EXPECT_EQ(tsc, 8u);
    EXPECT_EQ(cpuregs[1], 3u);
    EXPECT_EQ(eip, 0xF001u);  // still on the rep instruction
}

TEST_F(Embedding, HltEndsTheRunWhenNothingCanWakeIt) {
    place_code({0xFA, 0xF4, 0x90});  // cli; hlt
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_HALTED);
    EXPECT_EQ(eip, 0xF002u);
    EXPECT_EQ(tsc, 2u);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_HALTED);  // still halted: nothing runs
    EXPECT_EQ(tsc, 2u);
}

TEST_F(Embedding, BreakpointStopsBeforeItsInstructionButNotWhereTheRunStarts) {
    // F000:F000 inc ax; jmp F000 (eb fc): the run starts on the breakpoint, leaves it, and stops
    // when the loop comes back to it.
    place_code({0x40, 0xEB, 0xFD});
    ASSERT_EQ(VMn_AddBreakpoint(0xF000, 0xF000), 1);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_BREAKPOINT);
    EXPECT_EQ(eip, 0xF000u);
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 1u);
    EXPECT_EQ(tsc, 2u);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_BREAKPOINT);
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 2u);
}

TEST_F(Embedding, StopFromAHookEndsTheRunAfterTheInstruction) {
    std::memset(vmmemaddr + 0xFF000, 0x90, 0x100);
    devicecontrolfreq = 4;
    sysretfreq = 0;
    int host_calls = 0;
    VMn_SetHostHookContext([](void* context) {
        *static_cast<int*>(context) += 1;
        VMn_Stop();
    }, &host_calls);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_STOPPED);
    EXPECT_EQ(tsc, 5u);
    EXPECT_EQ(host_calls, 1);
    VMn_SetHostHook(nullptr);
}

// Software interrupts served by the host: done (the guest goes on after the int, with the
// flags the handler left), declined (the guest's vector), or moving cs:ip.
struct IntCase {
    const char* what;
    int answer;
    bool move;
    uint16_t cs, ip, sp;
    bool carry;
};

TEST_F(Embedding, HostInterruptHandlersServeOrDecline) {
    const IntCase cases[] = {
        {"done", VM_INT_DONE, false, 0xF000, 0xF002, 0x0100, true},
        {"declined", VM_INT_NOT_MINE, false, 0x0500, 0x0010, 0x00FA, false},
        {"moves cs:ip", VM_INT_DONE, true, 0x0600, 0x0020, 0x0100, true},
    };
    for (const IntCase& c : cases) {
        SetUp();
        set_vector(0x21, 0x0500, 0x0010);
        place_code({0xCD, 0x21});
        static IntCase current;
        current = c;
        VMn_SetIntHandler(0x21, [](void*, uint32_t vector) {
            EXPECT_EQ(vector, 0x21u);
            EXPECT_EQ(eip, 0xF002u);  // after the int
            if (current.answer == VM_INT_NOT_MINE) return VM_INT_NOT_MINE;
            eflags |= 1;  // carry: how services report errors
            if (current.move) {
                cpusregs[1] = 0x0600;
                eip = 0x0020;
            }
            return current.answer;
        }, nullptr);
        EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT) << c.what;
        EXPECT_EQ(cpusregs[1], c.cs) << c.what;
        EXPECT_EQ(eip & 0xFFFF, c.ip) << c.what;
        EXPECT_EQ(sp(), c.sp) << c.what;
        EXPECT_EQ((eflags & 1) != 0, c.carry) << c.what;
    }
}

TEST_F(Embedding, ExceptionsReachTheHostOnlyWhenAsked) {
    set_vector(0, 0x0500, 0x0010);
    place_code({0xF6, 0xF3});  // div bl, bl = 0
    static int calls;
    calls = 0;
    VMn_SetIntHandler(0, [](void*, uint32_t) {
        ++calls;
        EXPECT_EQ(eip, 0xF000u);  // on the faulting instruction
        eip += 2;                  // skip it
        return VM_INT_DONE;
    }, nullptr);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cpusregs[1], 0x0500);  // the guest's own vector
    SetUp();
    set_vector(0, 0x0500, 0x0010);
    place_code({0xF6, 0xF3});
    VMn_SetIntHandler(0, [](void*, uint32_t) {
        ++calls;
        eip += 2;
        return VM_INT_DONE;
    }, nullptr);
    VMn_HandleExceptions(1);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF002u);
}

// The interrupt line: taken before the next instruction while IF is set, after the one that
// follows sti, and waking a halted machine; nested in a handler that enables interrupts.
TEST_F(Embedding, InterruptRequestWaitsForIfAndTheShadowOfSti) {
    set_vector(8, 0x0500, 0x0000);
    vmmemaddr[0x5000] = 0x90;  // the handler: nop
    place_code({0x90, 0xFB, 0x90, 0x90});  // nop; sti; nop; nop
    VMn_RaiseIrq();
    static uint64_t acked_at;
    VMn_SetIrqAck([](void*) -> uint32_t {
        acked_at = tsc;
        VMn_LowerIrq();
        return 8;
    }, nullptr);
    EXPECT_EQ(VMn_Run(3), VM_STOP_LIMIT);  // nop, sti, nop: the request waits through them
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF003u);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);  // taken before the next, which is the handler's nop
    EXPECT_EQ(acked_at, 3u);
    EXPECT_EQ(cpusregs[1], 0x0500);
    EXPECT_EQ(eip, 0x0001u);
    EXPECT_EQ(vmmemaddr[0x300FA], 0x03);  // the pushed return ip: F003
    EXPECT_EQ(vmmemaddr[0x300FB], 0xF0);
}

TEST_F(Embedding, HaltedMachineIdlesUntilADeviceRaisesTheLine) {
    set_vector(8, 0x0500, 0x0000);
    place(0x5000, {0xFA, 0xF4});          // handler: cli; hlt
    place_code({0xFB, 0xF4, 0x90});       // sti; hlt
    static Device timer{};
    static int services;
    services = 0;
    timer.service = [](Device*) {
        if (++services == 5) VMn_RaiseIrq();
    };
    dev_n = 0;
    ASSERT_EQ(AddDevice(&timer), 1);
    devicecontrolfreq = 0;
    VMn_SetIrqAck([](void*) -> uint32_t {
        VMn_LowerIrq();
        return 8;
    }, nullptr);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_HALTED);
    // A service point after each of sti and hlt, three while idling (the third raises the
    // line), one after each of cli and hlt in the handler.
    EXPECT_EQ(services, 7);
    EXPECT_EQ(tsc, 4u);  // sti, hlt, cli, hlt: idling ran no instruction
    EXPECT_EQ(cpusregs[1], 0x0500);
    EXPECT_EQ(eip, 0x0002u);
    VMn_ForgetDevices();
}

// A handler that enables interrupts is interrupted again by the next request.
TEST_F(Embedding, InterruptsNestInAHandlerThatEnablesThem) {
    set_vector(8, 0x0500, 0x0000);
    place(0x5000, {0xFB, 0x90, 0x90, 0xCF});  // handler: sti; nop; nop; iret
    place_code({0xFB, 0x90, 0x90, 0x90});      // sti; nop ...
    static int acks;
    acks = 0;
    VMn_SetIrqAck([](void*) -> uint32_t {
        if (++acks == 2) VMn_LowerIrq();  // the line stays up for a second request
        return 8;
    }, nullptr);
    VMn_RaiseIrq();
    // sti, nop (the shadow), the first entry, then in the handler sti and nop (its shadow).
    EXPECT_EQ(VMn_Run(4), VM_STOP_LIMIT);
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(eip, 0x0002u);
    EXPECT_EQ(sp(), 0x0100 - 6);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);  // the second entry, then the inner handler's sti
    EXPECT_EQ(acks, 2);
    EXPECT_EQ(eip, 0x0001u);
    EXPECT_EQ(sp(), 0x0100 - 12);  // two frames
    EXPECT_EQ(VMn_Run(4), VM_STOP_LIMIT);  // nop, nop, iret, and the outer handler's nop
    EXPECT_EQ(eip, 0x0003u);
    EXPECT_EQ(sp(), 0x0100 - 6);
}

TEST_F(Embedding, SingleStepTrapsAfterEachInstruction) {
    set_vector(1, 0x0500, 0x0000);
    place(0x5000, {0xCF});           // the trap handler: iret
    place_code({0x40, 0x40, 0x40});  // inc ax x3
    eflags |= 0x0100;
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    EXPECT_EQ(cpusregs[1], 0x0500);  // trapped after the first inc, before the second
    EXPECT_EQ(vmmemaddr[0x300FA], 0x01);
    EXPECT_EQ(VMn_Run(2), VM_STOP_LIMIT);  // iret (TF clear in the handler), then inc
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 2u);
    EXPECT_EQ(cpusregs[1], 0x0500);
}

// A routine called from the host returns into the call, with its result in registers and
// carry, and cs:ip and sp as before.
TEST_F(Embedding, HostCallsAFarRoutineAndAnInterruptService) {
    // 1000:0000 add ax,bx; retf     1000:0010 add ax,bx; iret
    place(0x10000, {0x01, 0xD8, 0xCB});
    place(0x10010, {0x01, 0xD8, 0xCF});
    set_vector(0x40, 0x1000, 0x0010);
    cpuregs[0] = 0xFFFF;
    cpuregs[3] = 2;
    EXPECT_EQ(VMn_CallFar(0x1000, 0x0000, 1000), VM_STOP_RETURNED);
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 1u);
    EXPECT_EQ(eflags & 1, 1u);  // the routine's carry
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF000u);
    EXPECT_EQ(sp(), 0x0100);
    EXPECT_EQ(VMn_CallInt(0x40, 1000), VM_STOP_RETURNED);
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 3u);
    EXPECT_EQ(sp(), 0x0100);
    // A routine that never returns ends at the limit, where it is.
    place(0x10020, {0xEB, 0xFE});  // jmp $
    EXPECT_EQ(VMn_CallFar(0x1000, 0x0020, 50), VM_STOP_LIMIT);
    EXPECT_EQ(cpusregs[1], 0x1000);
}

TEST_F(Embedding, TraceHookSeesEveryInstructionWithItsBytes) {
    // mov ax,1234h; add word [bx+si+10h],5; es: rep movsb (cx 0); hlt
    place_code({0xB8, 0x34, 0x12, 0x83, 0x40, 0x10, 0x05, 0x26, 0xF3, 0xA4, 0xF4});
    static std::vector<std::vector<uint8_t>> seen;
    seen.clear();
    VMn_SetTraceHook([](void*, uint16_t cs, uint32_t ip, const uint8_t* bytes, uint32_t n) {
        EXPECT_EQ(cs, 0xF000);
        EXPECT_EQ(ip, eip);
        seen.emplace_back(bytes, bytes + n);
    }, nullptr);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_HALTED);
    const std::vector<std::vector<uint8_t>> expected = {
        {0xB8, 0x34, 0x12}, {0x83, 0x40, 0x10, 0x05}, {0x26, 0xF3, 0xA4}, {0xF4}};
    EXPECT_EQ(seen, expected);
}

// Run N, save, run M, restore, run M again: the same states at every instruction; a buffer that
// is too small is refused and left untouched.
TEST_F(Embedding, SnapshotRestoresTheSameRun) {
    // A loop that changes registers, memory and flags: add ax,cx; xor [bx],ax; inc bx; loop
    place_code({0x01, 0xC8, 0x31, 0x07, 0x43, 0xE2, 0xF9, 0xF4});
    cpuregs[1] = 0x200;
    cpusregs[3] = 0x2000;
    ASSERT_EQ(VMn_Run(100), VM_STOP_LIMIT);
    std::vector<uint8_t> small(VMn_SnapshotSize() - 1, 0xAA);
    EXPECT_EQ(VMn_Save(small.data(), static_cast<uint32_t>(small.size())), 0);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xAA; }));
    std::vector<uint8_t> snapshot(VMn_SnapshotSize());
    ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);

    static std::vector<uint64_t> states;
    auto record = [](void*, uint16_t, uint32_t, const uint8_t*, uint32_t) {
        uint64_t h = eip ^ (uint64_t{eflags} << 32);
        for (uint32_t r : cpuregs) h = h * 1000003u + r;
        for (uint32_t k = 0; k < 0x400; ++k) h = h * 31 + vmmemaddr[0x20000 + k];
        states.push_back(h);
    };
    states.clear();
    VMn_SetTraceHook(record, nullptr);
    ASSERT_EQ(VMn_Run(300), VM_STOP_LIMIT);
    const std::vector<uint64_t> first = states;
    const uint64_t end_tsc = tsc;
    states.clear();
    ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    EXPECT_EQ(tsc, 100u);
    ASSERT_EQ(VMn_Run(300), VM_STOP_LIMIT);
    EXPECT_EQ(states, first);
    EXPECT_EQ(tsc, end_tsc);
    EXPECT_EQ(first.size(), 300u);
    EXPECT_EQ(VMn_Restore(snapshot.data(), 100), 0);  // cut short: refused

    // A mode the machine does not have would index beyond its tables: refused, nothing changed.
    wordsize = 2;
    ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    wordsize = 0;
    EXPECT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 0);
    EXPECT_EQ(wordsize, 0);
    EXPECT_EQ(tsc, end_tsc);
}

// Determinism: a run with port reads and interrupt requests at instruction counts, recorded,
// then replayed from a snapshot with the same answers, passes through the same states.
TEST_F(Embedding, RunWithPortsAndInterruptsReplaysBitExactly) {
    set_vector(8, 0x0500, 0x0000);
    place(0x5000, {0xE4, 0x40, 0x01, 0xC3, 0xCF});  // in al,40h; add bx,ax; iret
    place_code({0xFB, 0xE4, 0x41, 0x31, 0xC1, 0xEB, 0xFA});  // sti; l: in al,41h; xor cx,ax; jmp l
    static Device ports{};
    static uint32_t answer;
    ports.port = [](Device*, uint32_t port, uint32_t, int, uint32_t) -> uint32_t {
        answer = answer * 1103515245u + 12345u + port;
        return answer >> 16;
    };
    ASSERT_EQ(CreateHeap(64), 1);
    ports.ioranges = nullptr;
    ASSERT_EQ(AddRange(&ports.ioranges, 0x40, 0x41), 1);
    dev_n = 0;
    ASSERT_EQ(AddDevice(&ports), 1);
    VMn_SetIrqAck([](void*) -> uint32_t {
        VMn_LowerIrq();
        return 8;
    }, nullptr);
    std::vector<uint8_t> snapshot(VMn_SnapshotSize());
    ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);

    auto run = [] {
        answer = 7;
        std::vector<uint64_t> states;
        for (int k = 0; k < 40; ++k) {
            if (k % 7 == 3) VMn_RaiseIrq();  // requests at fixed instruction counts
            EXPECT_EQ(VMn_Run(10), VM_STOP_LIMIT);
            uint64_t h = eip;
            for (uint32_t r : cpuregs) h = h * 1000003u + r;
            states.push_back(h ^ tsc);
        }
        return states;
    };
    const std::vector<uint64_t> recorded = run();
    ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    EXPECT_EQ(run(), recorded);
    VMn_ForgetDevices();
    FreeHeap();
}

TEST_F(Embedding, NestedRunIsRefused) {
    std::memset(vmmemaddr + 0xFF000, 0x90, 0x100);
    devicecontrolfreq = 0;
    static int32_t inner;
    VMn_SetHostHook([] {
        inner = VMn_Run(5);
        vmrun = 0;
    });
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_STOPPED);
    EXPECT_EQ(inner, VM_STOP_REFUSED);
    EXPECT_EQ(VMn_CallFar(0, 0, 1), VM_STOP_STOPPED);  // vmrun is clear: nothing runs
    VMn_SetHostHook(nullptr);
}

}  // namespace
