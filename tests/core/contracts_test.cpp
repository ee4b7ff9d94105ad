// The promises of vm.h where they are easiest to break: the interrupt shadow of each form that
// opens one, callbacks that stop, close, re-initialise or restore the machine from inside an
// instruction, snapshots taken inside callbacks, calls from the host at their edges, and limits
// counted from a run's own start.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "machine_fixture.h"

namespace {

class Contracts : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        reset_host_side();
        ASSERT_EQ(CreateHeap(4096), 1);
        cpusregs[2] = 0x3000;  // ss
        cpuregs[4] = 0x0100;   // sp
        eflags = 0x0002;
    }
    void TearDown() override {
        reset_host_side();
        MachineTest::TearDown();
        FreeHeap();
        tsc = 0;
    }
    static std::vector<uint8_t> save() {
        std::vector<uint8_t> buffer(VMn_SnapshotSize());
        EXPECT_EQ(VMn_Save(buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
        return buffer;
    }
    static void reset_host_side() {
        VMn_ClearBreakpoints();
        VMn_SetTraceHook(nullptr, nullptr);
        VMn_SetIrqAck(nullptr, nullptr);
        VMn_SetHostHook(nullptr);
        VMn_HandleExceptions(0);
        for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, nullptr, nullptr);
        VMn_LowerIrq();
        VMn_ForgetDevices();
    }
    static void set_vector(uint32_t n, uint16_t cs, uint16_t ip) {
        vmmemaddr[4 * n] = ip & 0xFF;
        vmmemaddr[4 * n + 1] = ip >> 8;
        vmmemaddr[4 * n + 2] = cs & 0xFF;
        vmmemaddr[4 * n + 3] = cs >> 8;
    }
    static uint16_t sp() { return cpuregs[4] & 0xFFFF; }
};

// After each form the line goes up: a form that opens the shadow lets the next instruction
// (a nop) run first; any other is interrupted at once.
TEST_F(Contracts, OnlyMovSsPopSsAndStiFromIfClearOpenTheInterruptShadow) {
    struct Case {
        const char* form;
        std::vector<uint8_t> code;  // the form, then nop at `nop_ip`
        uint32_t nop_ip;
        uint32_t eflags;
        bool shadow;
    };
    const Case cases[] = {
        {"mov ss,ax", {0x8E, 0xD0, 0x90}, 2, 0x0202, true},
        {"pop ss", {0x17, 0x90}, 1, 0x0202, true},
        {"sti from IF clear", {0xFB, 0x90}, 1, 0x0002, true},
        {"sti with IF set", {0xFB, 0x90}, 1, 0x0202, false},
        {"lss sp,[0]", {0x0F, 0xB2, 0x26, 0x00, 0x00, 0x90}, 5, 0x0202, false},
        {"mov ds,ax", {0x8E, 0xD8, 0x90}, 2, 0x0202, false},
    };
    set_vector(8, 0x0500, 0x0000);
    vmmemaddr[0x5000] = 0xF4;  // the handler: hlt
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        VMn_LowerIrq();
        cpusregs[1] = 0xF000;
        eip = 0xF000;
        cpusregs[2] = 0x3000;
        cpusregs[3] = 0x2000;
        cpuregs[0] = 0x3000;
        cpuregs[4] = 0x0100;
        vmmemaddr[0x20000] = 0x00, vmmemaddr[0x20001] = 0x01;  // lss: sp = 0100h, ss = 3000h
        vmmemaddr[0x20002] = 0x00, vmmemaddr[0x20003] = 0x30;
        vmmemaddr[0x30100 - 1] = 0x30, vmmemaddr[0x30100 - 2] = 0x00;  // pop ss: 3000h
        cpuregs[4] = c.code[0] == 0x17 ? 0x00FE : 0x0100;
        eflags = c.eflags;
        vmhalted = 0;
        std::memcpy(vmmemaddr + 0xFF000, c.code.data(), c.code.size());
        ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
        VMn_RaiseIrq();
        ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
        if (c.shadow) {
            EXPECT_EQ(cpusregs[1], 0xF000);
            EXPECT_EQ(eip, 0xF000u + c.nop_ip + 1);  // the nop ran
        } else {
            EXPECT_EQ(cpusregs[1], 0x0500);  // interrupted before the nop
        }
    }
}


// The codes a 386 runs where the tables name none reach the trace hook whole: with the
// immediate of the form they run as.
TEST_F(Contracts, TheTraceHookSeesTheUndocumentedFormsWhole) {
    struct Case {
        const char* form;
        std::vector<uint8_t> bytes;
        uint32_t length;
    };
    const Case cases[] = {
        {"test bl,5 as F6 /1", {0xF6, 0xCB, 0x05}, 3},
        {"test word [bx],1234h as F7 /1", {0xF7, 0x0F, 0x34, 0x12}, 4},
        {"shl al,1 as D0 /6", {0xD0, 0xF0}, 2},
        {"shl ax,3 as C1 /6", {0xC1, 0xF0, 0x03}, 3},
        {"salc", {0xD6}, 1},
    };
    static uint32_t traced;
    VMn_SetTraceHook([](void*, uint16_t, uint32_t, const uint8_t*, uint32_t length) { traced = length; }, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        eip = 0xF000;
        std::copy(c.bytes.begin(), c.bytes.end(), vmmemaddr + 0xFF000);
        traced = 0;
        ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
        EXPECT_EQ(traced, c.length);
        EXPECT_EQ(eip, 0xF000u + c.length);  // and the machine ran it as that long
    }
}

// ---- Callbacks that stop, close, re-initialise or restore the machine.

// One function for every callback a test installs, and the device that forwards to it.
std::function<void()> on_callback;
uint64_t device_access(Device*, uint32_t, uint32_t, int, uint64_t) {
    if (on_callback) on_callback();
    return 0x5A;
}
uint32_t device_port(Device*, uint32_t, uint32_t, int, uint32_t) {
    if (on_callback) on_callback();
    return 0x5A;
}
int host_int(void*, uint32_t) {
    if (on_callback) on_callback();
    return VM_INT_DONE;
}
uint32_t acknowledge(void*) {
    if (on_callback) on_callback();
    VMn_LowerIrq();
    return 8;
}
void trace(void*, uint16_t, uint32_t, const uint8_t*, uint32_t) {
    if (on_callback) on_callback();
}

enum class Where { DeviceMemory, Port, IntHandler, ExceptionHandler, Acknowledge, Trace };
const char* name_of(Where w) {
    static const char* const names[] = {"device memory", "port", "int handler", "exception handler",
                                        "acknowledge", "trace hook"};
    return names[static_cast<int>(w)];
}

class Callbacks : public Contracts {
protected:
    Device device{};
    void TearDown() override {
        on_callback = nullptr;
        Contracts::TearDown();
    }
    // The code at F000:F000 that calls back from `where`, each a form that still has work to do
    // after the callback returns: movsb from the device to es:di, insb into es:di, int 21h,
    // div by zero, an interrupt request (its entry pushes a frame), any instruction (traced).
    void arrange(Where where) {
        device = Device{};
        device.access = device_access;
        device.port = device_port;
        ASSERT_EQ(AddRange(&device.memranges, 0xA0000, 0xAFFFF), 1);
        ASSERT_EQ(AddRange(&device.ioranges, 0x80, 0x80), 1);
        ASSERT_EQ(AddDevice(&device), 1);
        cpusregs[0] = 0x2000;  // es:di = 2000:0010
        cpuregs[7] = 0x0010;
        cpusregs[3] = 0xA000;  // ds:si = A000:0000, the device
        cpuregs[6] = 0;
        cpuregs[2] = 0x80;  // dx
        cpuregs[3] = 0;     // bl = 0
        switch (where) {
        case Where::DeviceMemory: place_code({0xA4, 0x90}); break;          // movsb
        case Where::Port: place_code({0x6C, 0x90}); break;                  // insb
        case Where::IntHandler:
            place_code({0xCD, 0x21, 0x90});
            VMn_SetIntHandler(0x21, host_int, nullptr);
            break;
        case Where::ExceptionHandler:
            place_code({0xF6, 0xF3, 0x90});  // div bl
            VMn_HandleExceptions(1);
            VMn_SetIntHandler(0, host_int, nullptr);
            break;
        case Where::Acknowledge:
            place_code({0x90, 0x90});
            eflags |= 0x0200;
            VMn_SetIrqAck(acknowledge, nullptr);
            VMn_RaiseIrq();
            break;
        case Where::Trace:
            place_code({0xA4, 0x90});
            VMn_SetTraceHook(trace, nullptr);
            break;
        }
    }
};

constexpr Where kEveryPlace[] = {Where::DeviceMemory, Where::Port,        Where::IntHandler,
                                 Where::ExceptionHandler, Where::Acknowledge, Where::Trace};

// A selector the host writes from a callback counts from the instruction after the callback on:
// the trace hook before a movsb, an int handler before the stosb that follows int 21h. Both
// store at es:di, es having gone from 2000h to 3000h.
TEST_F(Callbacks, ASelectorWrittenInACallbackCountsForTheInstructionsAfterIt) {
    for (const Where where : {Where::Trace, Where::IntHandler}) {
        SCOPED_TRACE(name_of(where));
        SetUp();
        arrange(where);
        uint32_t steps = 1;
        if (where == Where::IntHandler) {
            place_code({0xCD, 0x21, 0xAA});  // int 21h; stosb
            cpuregs[0] = 0x5A;
            steps = 2;
        }
        on_callback = [] { cpusregs[0] = 0x3000; };
        ASSERT_EQ(VMn_Run(steps), VM_STOP_LIMIT);
        EXPECT_EQ(vmmemaddr[0x30010], 0x5A);
        EXPECT_EQ(vmmemaddr[0x20010], 0);
        TearDown();
    }
}

// A stop or a close from any callback takes effect before the next instruction: no further
// instruction runs and no further callback comes.
TEST_F(Callbacks, StopAndCloseFromACallbackEndTheRunBeforeTheNextInstruction) {
    for (const bool close : {false, true}) {
        for (const Where where : kEveryPlace) {
            SCOPED_TRACE(std::string(name_of(where)) + (close ? ", close" : ", stop"));
            SetUp();
            arrange(where);
            static int calls;
            calls = 0;
            on_callback = [close] {
                ++calls;
                if (close) VMn_Close();
                else VMn_Stop();
            };
            const uint64_t before = tsc;
            EXPECT_EQ(VMn_Run(1000), VM_STOP_STOPPED);
            EXPECT_EQ(calls, 1);
            // A callback inside an instruction lets it finish; one before it (the acknowledge,
            // the trace hook) lets none run.
            const bool inside = where != Where::Acknowledge && where != Where::Trace;
            EXPECT_EQ(tsc - before, inside ? 1u : 0u);
            TearDown();
        }
    }
}

// VMn_Init or VMn_Restore from any callback gives exactly the machine it promises: the
// instruction that called back is abandoned, and nothing of it reaches the new machine.
TEST_F(Callbacks, InitAndRestoreFromACallbackGiveExactlyTheNewMachine) {
    for (const bool restore : {false, true}) {
        for (const Where where : kEveryPlace) {
            SCOPED_TRACE(std::string(name_of(where)) + (restore ? ", restore" : ", init"));
            SetUp();
            // The snapshot to restore: the same machine with other registers, saved before
            // the code is placed.
            static std::vector<uint8_t> snapshot;
            cpuregs[0] = 0x1234;
            snapshot = save();
            arrange(where);
            on_callback = [restore] {
                if (restore) ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
                else ASSERT_EQ(VMn_Init(kMemory, 0, 0, 12), 1);
                on_callback = nullptr;
                VMn_Stop();
            };
            ASSERT_EQ(VMn_Run(1000), VM_STOP_STOPPED);
            if (restore) {
                EXPECT_TRUE(save() == snapshot);
            } else {
                EXPECT_EQ(cpusregs[1], 0xF000);
                EXPECT_EQ(eip, 0xF000u);
                EXPECT_EQ(tsc, 0u);
                EXPECT_EQ(eflags, 2u);
                EXPECT_TRUE(std::all_of(vmmemaddr, vmmemaddr + vmmemsize, [](uint8_t b) { return b == 0; }));
            }
            TearDown();
        }
    }
}

// Inside an instruction the rest of it is no state a snapshot can hold: VMn_Save refuses there.
// Between instructions (the trace hook, a service function, the host hook) a snapshot resumes
// exactly as the run it came from goes on.
TEST_F(Callbacks, SnapshotsInsideInstructionsAreRefusedAndBetweenThemReplayExactly) {
    for (const Where where : kEveryPlace) {
        SCOPED_TRACE(name_of(where));
        SetUp();
        arrange(where);
        static int saved;
        saved = -1;
        on_callback = [] {
            std::vector<uint8_t> buffer(VMn_SnapshotSize());
            saved = VMn_Save(buffer.data(), static_cast<uint32_t>(buffer.size()));
            on_callback = nullptr;
        };
        VMn_Run(3);
        EXPECT_EQ(saved, where == Where::Trace ? 1 : 0);
        TearDown();
    }

    // A loop over a device's port, with a service point every 7 instructions and a host call
    // every third of them; snapshots from the service function, the host hook and the trace hook.
    for (int from = 0; from < 3; ++from) {
        SCOPED_TRACE(from == 0 ? "service function" : from == 1 ? "host hook" : "trace hook");
        SetUp();
        arrange(Where::Port);
        // inc ax; out 80h,al; add [2000h],ax; loop; jmp back
        place_code({0x40, 0xE6, 0x80, 0x01, 0x06, 0x00, 0x20, 0xE2, 0xF7, 0xEB, 0xF5});
        cpuregs[1] = 50;
        devicecontrolfreq = 6;
        sysretfreq = 2;
        static std::vector<uint8_t> snapshot;
        static std::vector<uint64_t> points;
        snapshot.clear();
        points.clear();
        static int where;
        where = from;
        const auto take = [] {
            if (snapshot.empty() && tsc >= 40) {
                snapshot.resize(VMn_SnapshotSize());
                ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
            }
        };
        static std::function<void()> take_now;
        take_now = take;
        device.service = [](Device*) {
            points.push_back(tsc);
            if (where == 0) take_now();
        };
        VMn_SetHostHook([] {
            points.push_back(~tsc);
            if (where == 1) take_now();
        });
        if (from == 2) on_callback = take;
        if (from == 2) VMn_SetTraceHook(trace, nullptr);
        ASSERT_EQ(VMn_Run(300), VM_STOP_LIMIT);
        ASSERT_FALSE(snapshot.empty());
        const std::vector<uint8_t> end = save();
        on_callback = nullptr;
        VMn_SetTraceHook(from == 2 ? trace : nullptr, nullptr);
        ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
        const std::vector<uint64_t> first_points = points;
        points.clear();
        where = -1;
        ASSERT_EQ(VMn_Run(300 - tsc), VM_STOP_LIMIT);  // the first run began at tsc 0
        EXPECT_TRUE(save() == end);
        // The replay meets the original's service points from the snapshot on, and no other.
        ASSERT_LE(points.size(), first_points.size());
        EXPECT_TRUE(std::equal(points.begin(), points.end(), first_points.end() - points.size()));
        TearDown();
    }
}

// ---- Calls from the host at their edges.

// Each case arranges a routine at 1000:0000 and the caller's state, calls it, and checks the
// result and what the call left.
TEST_F(Contracts, CallsFromTheHostKeepTheirPromisesAtTheEdges) {
    struct Case {
        const char* what;
        std::vector<uint8_t> routine;
        std::function<void()> arrange;
        uint64_t limit;
        int32_t result;
        bool unchanged;  // sp, cs:ip and the stack's bytes as before the call
    };
    static int host_calls;
    const Case cases[] = {
        // add ax,bx; retf 4: the return releases four bytes of arguments.
        {"retf n ends the call", {0x01, 0xD8, 0xCA, 0x04, 0x00}, [] {}, 1000, VM_STOP_RETURNED, false},
        {"a halted machine runs nothing", {0x01, 0xD8, 0xCB}, [] { vmhalted = 1; }, 1000, VM_STOP_HALTED, true},
        {"a machine with vmrun clear runs nothing", {0x01, 0xD8, 0xCB}, [] { vmrun = 0; }, 1000, VM_STOP_STOPPED,
         true},
        // sti; hlt: the routine waits for an interrupt that never comes while the host hook
        // runs at every service point; the limit ends the wait (a runaway guard stops it
        // after a million host calls).
        {"the limit bounds a wait in hlt",
         {0xFB, 0xF4},
         [] {
             host_calls = 0;
             VMn_SetHostHook([] {
                 if (++host_calls == 1000000) VMn_Stop();
             });
         },
         1000, VM_STOP_LIMIT, false},
        // mov ax,4000h; mov ss,ax; retf: the return lands on the caller's cs:ip with the same
        // sp, on another stack: not the end of the call. The caller's code is hlt with IF clear.
        {"the end is ss:sp, not sp",
         {0xB8, 0x00, 0x40, 0x8E, 0xD0, 0xCB},
         [] {
             // The copy of the frame on the other stack.
             vmmemaddr[0x400FC] = 0x00, vmmemaddr[0x400FD] = 0xF0;
             vmmemaddr[0x400FE] = 0x00, vmmemaddr[0x400FF] = 0xF0;
             vmmemaddr[0xFF000] = 0xF4;
         },
         1000, VM_STOP_HALTED, false},
        {"a frame that does not fit is refused", {0xCB}, [] { cpuregs[4] = 0x0003; }, 1000, VM_STOP_REFUSED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::copy(c.routine.begin(), c.routine.end(), vmmemaddr + 0x10000);
        cpuregs[0] = 1;
        cpuregs[3] = 2;
        c.arrange();
        const uint16_t sp_before = sp();
        const std::vector<uint8_t> stack_before(vmmemaddr + 0x30000, vmmemaddr + 0x40000);
        EXPECT_EQ(VMn_CallFar(0x1000, 0x0000, c.limit), c.result);
        if (c.unchanged) {
            EXPECT_EQ(sp(), sp_before);
            EXPECT_EQ(cpusregs[1], 0xF000);
            EXPECT_EQ(eip, 0xF000u);
            EXPECT_TRUE(std::equal(stack_before.begin(), stack_before.end(), vmmemaddr + 0x30000));
        }
        if (c.result == VM_STOP_RETURNED) {
            EXPECT_EQ(cpuregs[0] & 0xFFFF, 3u);
            EXPECT_EQ(cpusregs[1], 0xF000);
            EXPECT_EQ(eip, 0xF000u);
            EXPECT_EQ(sp(), sp_before + 4);  // the arguments retf 4 released
        }
        vmrun = 1;
        TearDown();
    }
}

// ---- Breakpoints, VMn_Start and the single step.

TEST_F(Contracts, ARepOnABreakpointRunsWholeWhenTheRunStartsThere) {
    place_code({0xF3, 0xAA, 0xF4});  // rep stosb; hlt
    cpusregs[0] = 0x2000;
    cpuregs[1] = 5;
    ASSERT_EQ(VMn_AddBreakpoint(0xF000, 0xF000), 1);
    EXPECT_EQ(VMn_Run(VM_NO_LIMIT), VM_STOP_HALTED);
    EXPECT_EQ(cpuregs[1] & 0xFFFF, 0u);
    EXPECT_EQ(cpuregs[7] & 0xFFFF, 5u);
}

TEST_F(Contracts, StartRunsThroughBreakpoints) {
    place_code({0x40, 0x40, 0xF4});  // inc ax; inc ax; hlt
    ASSERT_EQ(VMn_AddBreakpoint(0xF000, 0xF001), 1);
    VMn_Start();
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 2u);
    EXPECT_EQ(vmhalted, 1);
}

TEST_F(Contracts, TheSingleStepTrapReachesTheHostHandlerOfVectorOne) {
    place_code({0x40, 0x40, 0xF4});
    set_vector(1, 0x0500, 0x0000);
    vmmemaddr[0x5000] = 0xF4;  // the guest's own handler: hlt
    static std::vector<uint32_t> seen;
    seen.clear();
    VMn_HandleExceptions(1);
    VMn_SetIntHandler(1, [](void*, uint32_t vector) {
        seen.push_back(vector << 16 | (eip & 0xFFFF));
        return VM_INT_DONE;
    }, nullptr);
    eflags |= 0x0100;
    EXPECT_EQ(VMn_Run(2), VM_STOP_LIMIT);
    // After each inc, with cs:eip on the next instruction.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x1F001, 0x1F002}));
    EXPECT_EQ(cpusregs[1], 0xF000);
}

// ---- Limits and the shadow count instructions, whatever tsc says.

TEST_F(Contracts, LimitsAndTheShadowCountFromTheRunsOwnStart) {
    std::memset(vmmemaddr + 0xFF000, 0x90, 0x1000);  // nops
    tsc = UINT64_MAX - 5;
    EXPECT_EQ(VMn_Run(10), VM_STOP_LIMIT);
    EXPECT_EQ(eip, 0xF000u + 10);

    // A host hook that resets tsc at every service point (and stops a runaway run).
    eip = 0xF000;
    devicecontrolfreq = 9;
    sysretfreq = 0;
    static int resets;
    resets = 0;
    VMn_SetHostHook([] {
        tsc = 0;
        if (++resets == 100000) VMn_Stop();
    });
    EXPECT_EQ(VMn_Run(100), VM_STOP_LIMIT);
    EXPECT_EQ(eip, 0xF000u + 100);
    VMn_SetHostHook(nullptr);

    // sti opens a shadow of one instruction, though the trace hook moves tsc back each time.
    eip = 0xF000;
    tsc = 500;
    vmmemaddr[0xFF000] = 0xFB;  // sti, then nops
    set_vector(8, 0x0500, 0x0000);
    vmmemaddr[0x5000] = 0xF4;
    eflags = 0x0002;
    VMn_SetTraceHook([](void*, uint16_t, uint32_t, const uint8_t*, uint32_t) { tsc = 500; }, nullptr);
    VMn_RaiseIrq();
    EXPECT_EQ(VMn_Run(2), VM_STOP_LIMIT);  // sti, nop
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);  // the request is taken before the next nop
    EXPECT_EQ(cpusregs[1], 0x0500);
}

// ---- What the guest computes does not depend on how the host watches or slices the run.

// rep stosb writes nops over its own bytes: the processor, having fetched it, finishes it
// (cx 0), then runs the nops it wrote and reaches the hlt after them.
TEST_F(Contracts, ARepThatOverwritesItsOwnCodeComputesTheSameUnderEveryWatch) {
    struct Case {
        const char* watch;
        std::function<void()> arrange;
        bool split;
    };
    const Case cases[] = {
        {"none", [] {}, false},
        {"trace hook", [] { VMn_SetTraceHook([](void*, uint16_t, uint32_t, const uint8_t*, uint32_t) {}, nullptr); },
         false},
        {"an unused breakpoint", [] { VMn_AddBreakpoint(0x1234, 0x5678); }, false},
        {"a masked interrupt line", [] { VMn_RaiseIrq(); }, false},
        {"a service point every instruction", [] { devicecontrolfreq = 0; }, false},
        {"the run split in two", [] {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch);
        SetUp();
        place_code({0xF3, 0xAA, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4});
        cpusregs[0] = 0xF000;  // es:di on the rep itself
        cpuregs[7] = 0xF000;
        cpuregs[1] = 4;
        cpuregs[0] = 0x90;
        c.arrange();
        if (c.split) {
            ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
        }
        EXPECT_EQ(VMn_Run(1000), VM_STOP_HALTED);
        EXPECT_EQ(cpuregs[1] & 0xFFFF, 0u);
        EXPECT_EQ(cpuregs[7] & 0xFFFF, 0xF004u);
        EXPECT_EQ(eip, 0xF005u);  // after the hlt at F004
        EXPECT_EQ(tsc, 4u + 2 + 1);  // four iterations, two nops, hlt
        TearDown();
    }
}

// ---- Snapshots of a machine of about 4 GiB.

TEST_F(Contracts, AMachineWhoseSnapshotExceeds4GiBCannotBeSaved) {
    VMn_Close();
    if (VMn_Init(0xFFFFF000u, 0, 0, 12) != 1) GTEST_SKIP() << "the host has no 4 GiB block for the machine";
    EXPECT_EQ(VMn_SnapshotSize(), 0u);
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(VMn_Save(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    VMn_Close();
    ASSERT_EQ(VMn_Init(kMemory, 0, 0, 12), 1);
}

}  // namespace
