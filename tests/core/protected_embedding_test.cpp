// The embedding header in protected mode: the trace hook and breakpoints in linear terms, the
// host calling 32-bit code and interrupt gates, and the code segment's limit on instruction
// fetches, seen through a host exception handler with its error code.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "vm.h"

namespace {

// The GDT at 1000h.
constexpr uint16_t kFlatCode = 0x08;     // 32-bit code, base 0, 4 GiB
constexpr uint16_t kFlatData = 0x10;     // data, base 0, 4 GiB
constexpr uint16_t kBasedCode = 0x18;    // 32-bit code, base 20000h, limit FFFh
constexpr uint16_t kCode16 = 0x20;       // 16-bit code, base 30000h, limit FFFFh
constexpr uint32_t kBasedBase = 0x20000, kCode16Base = 0x30000;
constexpr uint32_t kStackTop = 0x90000;

class ProtectedEmbedding : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(cpuregs, 0, sizeof cpuregs);
        std::memset(cpusregs, 0, sizeof cpusregs);
        std::memset(crregs, 0, sizeof crregs);
        ASSERT_EQ(VMn_Init(0x400000, 1000, 0, 12), 1);
        put_descriptor(1, 0x00CF9A000000FFFFull);
        put_descriptor(2, 0x00CF92000000FFFFull);
        put_descriptor(3, 0x00409A0200000FFFull);
        put_descriptor(4, 0x00009A030000FFFFull);
        vmgdtbase = 0x1000;
        vmgdtlimit = 5 * 8 - 1;
    }
    void TearDown() override {
        VMn_SetTraceHook(nullptr, nullptr);
        VMn_ClearBreakpoints();
        VMn_HandleExceptions(0);
        VMn_SetIntHandler(13, nullptr, nullptr);
        VMn_Close();
    }

    static void put_descriptor(unsigned index, uint64_t d) { std::memcpy(vmmemaddr + 0x1000 + 8 * index, &d, 8); }
    static void place(uint32_t at, std::initializer_list<uint8_t> bytes) {
        std::memcpy(vmmemaddr + at, bytes.begin(), bytes.size());
    }
    // Protected mode at CPL 0 with flat data and stack, running in `cs` at `ip`.
    static void enter(uint16_t cs, uint32_t ip) {
        crregs[0] = 1;
        uint64_t d;
        std::memcpy(&d, vmmemaddr + 0x1000 + (cs & ~7u), 8);
        const uint32_t base = static_cast<uint32_t>(((d >> 16) & 0xFFFFFF) | ((d >> 32) & 0xFF000000u));
        const uint32_t raw = static_cast<uint32_t>((d & 0xFFFF) | ((d >> 32) & 0xF0000));
        const bool granular = (d >> 55) & 1;
        const VMSegment code{cs, static_cast<uint16_t>(((d >> 40) & 0xF0FF) | 1), base,
                             granular ? (raw << 12) | 0xFFF : raw, 1};
        ASSERT_EQ(VMn_SetSegment(1, &code), 1);
        const VMSegment data{kFlatData, 0xC093, 0, 0xFFFFFFFF, 1};
        for (uint32_t n : {0u, 2u, 3u, 4u, 5u}) ASSERT_EQ(VMn_SetSegment(n, &data), 1);
        eip = ip;
        cpuregs[4] = kStackTop;
    }
};

// Where the code runs: real mode at 1000:0000, 32-bit code with a base (18h:0), flat 32-bit
// code at an offset beyond 16 bits (08h:12340h). Each runs nop, nop, nop, hlt.
enum class Place { real, based, flat_high };

struct BreakpointCase {
    const char* what;
    Place place;
    bool linear;
    uint16_t cs;
    uint32_t at;
    int32_t reason;
    uint32_t stop_eip;
};

TEST_F(ProtectedEmbedding, BreakpointsStopOnTheLinearAddressOrTheSelectorAndTheWholeOffset) {
    const BreakpointCase cases[] = {
        {"real mode, cs:ip", Place::real, false, 0x1000, 2, VM_STOP_BREAKPOINT, 2},
        {"real mode, linear cs x 16 + ip", Place::real, true, 0, 0x10002, VM_STOP_BREAKPOINT, 2},
        {"based segment, linear base + eip", Place::based, true, 0, kBasedBase + 2, VM_STOP_BREAKPOINT, 2},
        {"based segment, selector:eip", Place::based, false, kBasedCode, 2, VM_STOP_BREAKPOINT, 2},
        {"based segment, the offset as a linear address", Place::based, true, 0, 2, VM_STOP_HALTED, 4},
        {"based segment, selector x 16 + eip", Place::based, true, 0, kBasedCode * 16 + 2, VM_STOP_HALTED, 4},
        {"32-bit offset, selector:eip", Place::flat_high, false, kFlatCode, 0x12342, VM_STOP_BREAKPOINT, 0x12342},
        {"32-bit offset, its low 16 bits", Place::flat_high, false, kFlatCode, 0x2342, VM_STOP_HALTED, 0x12344},
        {"32-bit offset, linear", Place::flat_high, true, 0, 0x12342, VM_STOP_BREAKPOINT, 0x12342},
    };
    for (const BreakpointCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        uint32_t code = 0;
        switch (c.place) {
            case Place::real:
                cpusregs[1] = 0x1000;
                eip = 0;
                code = 0x10000;
                break;
            case Place::based:
                enter(kBasedCode, 0);
                code = kBasedBase;
                break;
            case Place::flat_high:
                enter(kFlatCode, 0x12340);
                code = 0x12340;
                break;
        }
        place(code, {0x90, 0x90, 0x90, 0xF4});
        ASSERT_EQ(c.linear ? VMn_AddLinearBreakpoint(c.at) : VMn_AddBreakpoint(c.cs, c.at), 1);
        EXPECT_EQ(VMn_Run(100), c.reason);
        EXPECT_EQ(eip, c.stop_eip);
        TearDown();
    }
}

struct Traced {
    uint16_t cs;
    uint32_t ip, linear;
    std::vector<uint8_t> bytes;
    bool operator==(const Traced&) const = default;
};
std::vector<Traced> traced;

// In a segment with a base the bytes come from base + eip, not from the selector x 16 nor from
// the offset alone (both hold other code here); 32-bit immediates and SIB forms at their size.
TEST_F(ProtectedEmbedding, TraceHooksReadTheInstructionThroughTheCodeSegmentsBase) {
    enter(kBasedCode, 0x10);
    place(kBasedBase + 0x10, {0xB8, 0x44, 0x33, 0x22, 0x11,  // mov eax, 11223344h
                              0x8D, 0x44, 0x24, 0x08,        // lea eax, [esp+8]
                              0xF4});                        // hlt
    place(0x10, {0xCC, 0xCC, 0xCC});
    place(kBasedCode * 16 + 0x10, {0xCC, 0xCC, 0xCC});
    traced.clear();
    VMn_SetLinearTraceHook([](void*, uint16_t cs, uint32_t ip, uint32_t linear, const uint8_t* bytes,
                              uint32_t n) { traced.push_back({cs, ip, linear, {bytes, bytes + n}}); },
                           nullptr);
    EXPECT_EQ(VMn_Run(100), VM_STOP_HALTED);
    const std::vector<Traced> expected = {
        {kBasedCode, 0x10, kBasedBase + 0x10, {0xB8, 0x44, 0x33, 0x22, 0x11}},
        {kBasedCode, 0x15, kBasedBase + 0x15, {0x8D, 0x44, 0x24, 0x08}},
        {kBasedCode, 0x19, kBasedBase + 0x19, {0xF4}},
    };
    EXPECT_EQ(traced, expected);

    // The plain hook has cs and eip as they stand; setting it replaces the linear one.
    enter(kBasedCode, 0x10);
    vmhalted = 0;
    traced.clear();
    VMn_SetTraceHook([](void*, uint16_t cs, uint32_t ip, const uint8_t* bytes, uint32_t n) {
        traced.push_back({cs, ip, 0, {bytes, bytes + n}});
    }, nullptr);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0], (Traced{kBasedCode, 0x10, 0, {0xB8, 0x44, 0x33, 0x22, 0x11}}));
}

// A 16-bit code segment: the linear hook's ip is the 16-bit offset the segment uses, whatever
// the upper half of eip holds.
TEST_F(ProtectedEmbedding, LinearTraceInSixteenBitCodeUsesTheSixteenBitOffset) {
    enter(kCode16, 0x00050020);
    place(kCode16Base + 0x20, {0xB8, 0x34, 0x12, 0xF4});  // mov ax, 1234h; hlt
    traced.clear();
    VMn_SetLinearTraceHook([](void*, uint16_t cs, uint32_t ip, uint32_t linear, const uint8_t* bytes,
                              uint32_t n) { traced.push_back({cs, ip, linear, {bytes, bytes + n}}); },
                           nullptr);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0], (Traced{kCode16, 0x20, kCode16Base + 0x20, {0xB8, 0x34, 0x12}}));
    EXPECT_EQ(cpuregs[0] & 0xFFFF, 0x1234u);
}

uint32_t frame_dword(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, vmmemaddr + at, 4);
    return v;
}

// The host calls a 32-bit routine with a far call of the routine's size, from 32-bit and from
// 16-bit code, and at an offset beyond 16 bits; the caller's cs:eip and esp come back.
TEST_F(ProtectedEmbedding, HostCallsThirtyTwoBitRoutinesAndBack) {
    struct Caller {
        const char* what;
        uint16_t cs;
        uint32_t ip;
        uint16_t target_cs;
        uint32_t target_ip;
    };
    const Caller callers[] = {
        {"from flat 32-bit code into a based segment", kFlatCode, 0x2000, kBasedCode, 0x200},
        {"from 16-bit code into a based segment", kCode16, 0x40, kBasedCode, 0x200},
        {"from flat code to an offset beyond 16 bits", kFlatCode, 0x2000, kFlatCode, 0x12300},
    };
    for (const Caller& c : callers) {
        SCOPED_TRACE(c.what);
        SetUp();
        enter(c.cs, c.ip);
        const uint32_t routine = (c.target_cs == kBasedCode ? kBasedBase : 0) + c.target_ip;
        place(routine, {0x01, 0xD8,        // add eax, ebx
                        0x8B, 0x0C, 0x24,  // mov ecx, [esp]: the return eip
                        0xCB});            // retf (32-bit: eip, then cs)
        cpuregs[0] = 0x7FFFFFFF;
        cpuregs[3] = 0x80000001;
        EXPECT_EQ(VMn_CallFar(c.target_cs, c.target_ip, 100), VM_STOP_RETURNED);
        EXPECT_EQ(cpuregs[0], 0u);
        EXPECT_EQ(eflags & 1, 1u);                       // the routine's carry
        EXPECT_EQ(cpuregs[1], c.ip);                     // it saw a 32-bit frame
        EXPECT_EQ(frame_dword(kStackTop - 4), c.cs);
        EXPECT_EQ(cpusregs[1], c.cs);
        EXPECT_EQ(eip, c.ip);
        EXPECT_EQ(cpuregs[4], kStackTop);
        VMSegment cs;
        ASSERT_EQ(VMn_GetSegment(1, &cs), 1);
        EXPECT_EQ(cs.base, c.cs == kCode16 ? kCode16Base : 0u);
        TearDown();
    }
}

// VMn_CallInt enters a 32-bit interrupt gate (IF cleared inside) and returns at the iretd; a
// routine that does not return ends at the limit where it is.
TEST_F(ProtectedEmbedding, HostCallsAnInterruptGateAndBack) {
    enter(kFlatCode, 0x2000);
    vmidtbase = 0x3000;
    vmidtlimit = 8 * 0x41 - 1;
    const uint64_t gate = 0x00018E0000082400ull | (uint64_t{0x0001} << 48);  // 08h:12400h, 32-bit interrupt gate
    std::memcpy(vmmemaddr + 0x3000 + 8 * 0x40, &gate, 8);
    place(0x12400, {0x9C,         // pushfd
                    0x58,         // pop eax
                    0xCF});       // iretd
    eflags = 0x202;
    EXPECT_EQ(VMn_CallInt(0x40, 100), VM_STOP_RETURNED);
    EXPECT_EQ(cpuregs[0] & 0x200, 0u);  // IF was clear in the handler
    EXPECT_EQ(eflags & 0x200, 0x200u);
    EXPECT_EQ(eip, 0x2000u);
    EXPECT_EQ(cpuregs[4], kStackTop);
    EXPECT_EQ(frame_dword(kStackTop - 12), 0x2000u);  // the 32-bit frame: eip, cs, eflags
    EXPECT_EQ(frame_dword(kStackTop - 8), kFlatCode);

    place(0x12400, {0xEB, 0xFE});  // jmp $
    EXPECT_EQ(VMn_CallInt(0x40, 50), VM_STOP_LIMIT);
    EXPECT_EQ(eip, 0x12400u);
}

// A host handler sees int n from 32-bit code before the IDT is read (it has no gate here), with
// eip after the instruction and no error code.
TEST_F(ProtectedEmbedding, HostHandlersSeeSoftwareInterruptsInThirtyTwoBitCode) {
    enter(kFlatCode, 0x12300);
    vmidtbase = 0x3000;
    vmidtlimit = 0;
    place(0x12300, {0xCD, 0x41, 0xF4});  // int 41h; hlt
    static int64_t error;
    static uint32_t at;
    error = -2;
    VMn_SetIntHandler(0x41, [](void*, uint32_t) {
        error = VMn_ErrorCode();
        at = eip;
        cpuregs[0] = 0x4141;
        return VM_INT_DONE;
    }, nullptr);
    EXPECT_EQ(VMn_Run(10), VM_STOP_HALTED);
    VMn_SetIntHandler(0x41, nullptr, nullptr);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(at, 0x12302u);
    EXPECT_EQ(cpuregs[0], 0x4141u);
    EXPECT_EQ(cpuregs[4], kStackTop);  // nothing pushed
}

// A far call that the processor refuses (a selector beyond the GDT, a data segment, a push past
// the stack's limit) starts nothing and changes nothing.
TEST_F(ProtectedEmbedding, HostCallsTheProcessorRefusesChangeNothing) {
    struct Refused {
        const char* what;
        uint16_t cs;
        uint32_t esp;
    };
    const Refused cases[] = {
        {"beyond the GDT", 0x68, kStackTop},
        {"a data segment", kFlatData, kStackTop},
        {"a routine offset past the segment's limit", kBasedCode, kStackTop},
        {"a stack whose limit the frame crosses", kFlatCode, 4},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        enter(kFlatCode, 0x2000);
        cpuregs[4] = c.esp;
        if (c.esp == 4) {
            const VMSegment stack{kFlatData, 0x4093, 0, 0xFFFF, 1};  // expand-up, limit FFFFh
            ASSERT_EQ(VMn_SetSegment(2, &stack), 1);
        }
        const uint32_t target = c.cs == kBasedCode ? 0x1000 : 0x100;
        EXPECT_EQ(VMn_CallFar(c.cs, target, 100), VM_STOP_REFUSED);
        EXPECT_EQ(cpusregs[1], kFlatCode);
        EXPECT_EQ(eip, 0x2000u);
        EXPECT_EQ(cpuregs[4], c.esp);
        VMSegment cs;
        ASSERT_EQ(VMn_GetSegment(1, &cs), 1);
        EXPECT_EQ(cs.base, 0u);
        EXPECT_EQ(cs.attributes & 0x4000, 0x4000);
        // The machine runs on as before.
        place(0x2000, {0xF4});
        EXPECT_EQ(VMn_Run(10), VM_STOP_HALTED);
        EXPECT_EQ(eip, 0x2001u);
        TearDown();
    }
}

// Every byte of an instruction, its displacement and immediate too, lies within the code
// segment's limit (FFFh here), or the fetch faults with #GP(0) on the instruction.
TEST_F(ProtectedEmbedding, FetchesPastTheCodeSegmentsLimitFaultWithGeneralProtection) {
    struct Fetch {
        const char* what;
        uint32_t at;
        std::vector<uint8_t> bytes;
        bool faults;
    };
    const Fetch cases[] = {
        {"a one-byte instruction on the last byte", 0xFFF, {0x90}, false},
        {"an immediate that ends on the last byte", 0xFFB, {0x05, 1, 0, 0, 0}, false},
        {"an immediate one byte past it", 0xFFC, {0x05, 1, 0, 0}, true},
        {"a displacement that ends on the last byte", 0xFFA, {0x8B, 0x80, 0, 0, 0, 0}, false},
        {"a displacement past it", 0xFFB, {0x8B, 0x80, 0, 0, 0}, true},
        {"a SIB byte past it", 0xFFE, {0x8B, 0x04}, true},
        {"a ModRM byte past it", 0xFFF, {0x8B}, true},
        {"an immediate byte past it after a far displacement", 0xFF8, {0xC7, 0x80, 0, 0, 0, 0, 1, 2}, true},
    };
    static int64_t error;
    static uint32_t fault_eip;
    static int faults;
    for (const Fetch& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        enter(kBasedCode, c.at);
        std::memcpy(vmmemaddr + kBasedBase + c.at, c.bytes.data(), c.bytes.size());
        faults = 0;
        VMn_HandleExceptions(1);
        VMn_SetIntHandler(13, [](void*, uint32_t) {
            ++faults;
            error = VMn_ErrorCode();
            fault_eip = eip;
            VMn_Stop();
            return VM_INT_DONE;
        }, nullptr);
        cpuregs[0] = 0x100000;  // the memory operand's address, in the flat data segment
        VMn_Run(1);
        if (c.faults) {
            EXPECT_EQ(faults, 1);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(fault_eip, c.at);
        } else {
            EXPECT_EQ(faults, 0);
            EXPECT_EQ(eip, c.at + c.bytes.size());
        }
        TearDown();
    }
}

}  // namespace

// As in real mode, only mov ss and pop ss hold an interrupt off for one instruction: lss writes
// ss and esp together and leaves the line to be taken at once.
TEST_F(ProtectedEmbedding, OnlyMovSsAndPopSsOpenTheInterruptShadow) {
    struct Case {
        const char* form;
        std::vector<uint8_t> code;  // the form, then nop at `nop_ip`
        uint32_t nop_ip;
        bool shadow;
    };
    const Case cases[] = {
        {"mov ss,ax", {0x8E, 0xD0, 0x90}, 2, true},
        {"pop ss", {0x17, 0x90}, 1, true},
        {"lss esp,[5000h]", {0x0F, 0xB2, 0x25, 0x00, 0x50, 0x00, 0x00, 0x90}, 7, false},
        {"mov ds,ax", {0x8E, 0xD8, 0x90}, 2, false},
    };
    vmidtbase = 0x3000;
    vmidtlimit = 8 * 9 - 1;
    const uint64_t gate = 0x00018E0000082400ull;  // vector 8: 08h:12400h, a 32-bit interrupt gate
    std::memcpy(vmmemaddr + 0x3000 + 8 * 8, &gate, 8);
    place(0x12400, {0xF4});                         // the handler: hlt
    place(0x5000, {0x00, 0x00, 0x08, 0x00, kFlatData, 0x00});  // lss: esp 80000h, ss 10h
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        VMn_LowerIrq();
        enter(kFlatCode, 0x2000);
        place(kStackTop, {kFlatData, 0x00, 0x00, 0x00});  // pop ss
        cpuregs[0] = kFlatData;
        eflags = 0x202;
        vmhalted = 0;
        std::memcpy(vmmemaddr + 0x2000, c.code.data(), c.code.size());
        ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
        VMn_RaiseIrq();
        VMn_Run(1);
        if (c.shadow) EXPECT_EQ(eip, 0x2000u + c.nop_ip + 1);  // the nop ran first
        else EXPECT_TRUE(eip == 0x12400u || eip == 0x12401u) << std::hex << eip;  // interrupted before it
    }
    VMn_LowerIrq();
}

// A rep stopped between iterations resumes only where it stopped: in 32-bit code the same low
// 16 bits of eip 64 KiB on are another instruction, which runs as its own bytes say.
TEST_F(ProtectedEmbedding, ARepStoppedInThirtyTwoBitCodeResumesOnlyAtItsWholeEip) {
    enter(kFlatCode, 0x2000);
    place(0x2000, {0xF3, 0xAA, 0xF4});  // rep stosb; hlt
    place(0x12000, {0x40, 0xF4});       // inc eax; hlt
    cpuregs[0] = 0x41;
    cpuregs[1] = 10;
    cpuregs[7] = 0x100000;  // edi, in the flat data segment
    ASSERT_EQ(VMn_Run(3), VM_STOP_LIMIT);
    ASSERT_EQ(eip, 0x2000u);
    ASSERT_EQ(cpuregs[1], 7u);  // three iterations done, the rest pending
    eip = 0x12000;              // the host moves on, 64 KiB further
    ASSERT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    EXPECT_EQ(cpuregs[0], 0x42u);  // inc eax ran, no stosb
    EXPECT_EQ(cpuregs[1], 7u);
    EXPECT_EQ(eip, 0x12001u);
}
