// Protected mode through the embedding header alone: a guest of our own (guest/protected.asm,
// assembled by the build) that enters protected mode, runs 32-bit code, faults on purpose and
// reports each error code and frame, goes to ring 3 and back through a call gate and an
// interrupt gate, and returns to real mode; and machines put into protected mode by the host,
// for the double and triple fault and the descriptor caches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vm.h"

namespace {

std::vector<uint32_t> reports;

uint32_t report_port(Device*, uint32_t, uint32_t, int write, uint32_t value) {
    if (write) reports.push_back(value);
    return 0xFFFFFFFFu;
}

class ProtectedMode : public ::testing::Test {
protected:
    Range range{0xE0, 0xE3, nullptr};
    Device device{};

    void SetUp() override {
        reports.clear();
        std::memset(cpuregs, 0, sizeof cpuregs);
        std::memset(cpusregs, 0, sizeof cpusregs);
        std::memset(crregs, 0, sizeof crregs);
        VMn_ForgetDevices();
        ASSERT_EQ(VMn_Init(0x400000, 1000, 0, 12), 1);
        device.ioranges = &range;
        device.port = report_port;
        ASSERT_EQ(AddDevice(&device), 1);
    }
    void TearDown() override {
        VMn_Close();
        VMn_ForgetDevices();
    }

    // A descriptor in the GDT at linear `gdt`.
    static void put_descriptor(uint32_t gdt, unsigned index, uint64_t d) {
        std::memcpy(vmmemaddr + gdt + 8 * index, &d, 8);
    }
    // Protected mode at CPL 0, flat 32-bit code and data from a GDT at 1000h (08h code,
    // 10h data), code at `code`.
    static void enter_flat(uint32_t code) {
        put_descriptor(0x1000, 1, 0x00CF9A000000FFFFull);
        put_descriptor(0x1000, 2, 0x00CF92000000FFFFull);
        vmgdtbase = 0x1000;
        vmgdtlimit = 0x17;
        crregs[0] = 1;
        const VMSegment cs{0x08, 0xC09B, 0, 0xFFFFFFFF, 1};
        const VMSegment data{0x10, 0xC093, 0, 0xFFFFFFFF, 1};
        ASSERT_EQ(VMn_SetSegment(1, &cs), 1);
        for (uint32_t n : {0u, 2u, 3u, 4u, 5u}) ASSERT_EQ(VMn_SetSegment(n, &data), 1);
        eip = code;
        cpuregs[4] = 0x90000;
    }
};

// The first reports, for a failure's message.
std::string listed(const std::vector<uint32_t>& values) {
    std::string out;
    char word[16];
    for (size_t k = 0; k < values.size() && k < 64; ++k) {
        std::snprintf(word, sizeof word, "%X ", values[k]);
        out += word;
    }
    return out;
}

std::vector<uint8_t> read_guest(const std::string& name) {
    std::ifstream in(std::string(X86_PM_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ProtectedMode, GuestEntersFaultsChangesLevelsAndReturnsToRealMode) {
    const std::vector<uint8_t> guest = read_guest("protected.bin");
    ASSERT_FALSE(guest.empty()) << "the build assembles guest/protected.asm with nasm";
    std::memcpy(vmmemaddr + 0x10000, guest.data(), guest.size());
    cpusregs[1] = 0x1000;
    eip = 0;
    const int32_t why = VMn_Run(100000);
    ASSERT_EQ(why, VM_STOP_HALTED) << "at " << std::hex << cpusregs[1] << ":" << eip << ", reports " << listed(reports);

    // Each fault reports: vector, error code, the frame's eip minus the faulting instruction's.
    const std::vector<uint32_t> expected = {
        1, 0x08, 0x8FFFC, 0xAABBCCDD, 0x11223344,
        11, 0x30, 0,   // not present: #NP with the selector
        13, 0x68, 0,   // beyond the GDT's limit: #GP with the selector
        13, 0, 0,      // a write to a read-only segment
        13, 0, 0,      // a dword past the limit
        13, 0, 0,      // below an expand-down segment's limit
        0x5A,          // above it
        13, 0, 0,      // through a null selector
        0xFFF, 0, 1,   // lsl; verw of a read-only and of a writable segment
        0x00409B00,    // lar of the code segment, its accessed bit set
        0x30, 0,       // int 30h through an interrupt gate, which clears IF
        0x3B,          // ring 3 by iret
        13, 0, 0,      // hlt at CPL 3, entered on the TSS's ring 0 stack
        0x10, 3,       // the call gate's target: ss from the TSS, the parameter copied
        0x3B, 0x80000, // back in ring 3, the caller's stack as it was
        0x1000,        // real mode again
    };
    EXPECT_EQ(reports, expected);
    VMSegment cs;
    ASSERT_EQ(VMn_GetSegment(1, &cs), 1);
    EXPECT_EQ(crregs[0] & 1, 0u);
    EXPECT_EQ(cs.base, 0x10000u);
    EXPECT_EQ(cs.selector, 0x1000);
}

// An exception whose gate lies beyond the IDT's limit: #GP, whose gate is beyond it too: a
// double fault, whose gate is beyond it again: a triple fault, with cs:eip on the first fault.
TEST_F(ProtectedMode, FaultsWhileEnteringFaultsEndInATripleFault) {
    enter_flat(0x2000);
    vmidtbase = 0x3000;
    vmidtlimit = 0;
    vmmemaddr[0x2000] = 0x90;                        // nop
    vmmemaddr[0x2001] = 0xCD, vmmemaddr[0x2002] = 0x30;  // int 30h
    EXPECT_EQ(VMn_Run(100), VM_STOP_TRIPLE_FAULT);
    EXPECT_EQ(eip, 0x2001u);
}

// With the double fault's gate present, the second fault of an entry is entered as #DF(0).
TEST_F(ProtectedMode, SecondContributoryFaultIsADoubleFault) {
    enter_flat(0x2000);
    vmidtbase = 0x3000;
    vmidtlimit = 8 * 14 - 1;
    const uint64_t df_gate = 0x00008E0000082100ull;  // 08h:2100h, interrupt gate, present
    const uint64_t gp_gate = 0x0000060000082200ull;  // not present: #NP while entering #GP
    std::memcpy(vmmemaddr + 0x3000 + 8 * 8, &df_gate, 8);
    std::memcpy(vmmemaddr + 0x3000 + 8 * 13, &gp_gate, 8);
    vmmemaddr[0x2000] = 0x8E, vmmemaddr[0x2001] = 0xD8;  // mov ds, ax with ax = 68h: #GP(68h)
    cpuregs[0] = 0x68;
    vmmemaddr[0x2100] = 0xF4;                        // the double-fault handler: hlt
    EXPECT_EQ(VMn_Run(100), VM_STOP_HALTED);
    EXPECT_EQ(eip, 0x2101u);
    // The frame: error code 0, eip of the mov, cs, eflags.
    uint32_t frame[4];
    std::memcpy(frame, vmmemaddr + cpuregs[4], sizeof frame);
    EXPECT_EQ(frame[0], 0u);
    EXPECT_EQ(frame[1], 0x2000u);
    EXPECT_EQ(frame[2], 0x08u);
    EXPECT_EQ(cpuregs[4], 0x90000u - 16);
}

TEST_F(ProtectedMode, HostHandlersSeeExceptionsWithTheirErrorCodes) {
    enter_flat(0x2000);
    cpuregs[0] = 0x6B;                               // beyond the GDT, RPL 3
    vmmemaddr[0x2000] = 0x8E, vmmemaddr[0x2001] = 0xC0;  // mov es, ax
    static int64_t seen;
    seen = -2;
    VMn_HandleExceptions(1);
    VMn_SetIntHandler(13, [](void*, uint32_t) {
        seen = VMn_ErrorCode();
        eip += 2;
        return VM_INT_DONE;
    }, nullptr);
    EXPECT_EQ(VMn_Run(1), VM_STOP_LIMIT);
    VMn_SetIntHandler(13, nullptr, nullptr);
    VMn_HandleExceptions(0);
    EXPECT_EQ(seen, 0x68);
    EXPECT_EQ(eip, 0x2002u);
}

// The 32-bit mode comes from the code segment's D bit; the address-size prefix then selects the
// 16-bit forms, and memory operands add the segment's base.
TEST_F(ProtectedMode, CodeSegmentSelectsTheModeAndSegmentsTheirBases) {
    enter_flat(0x2000);
    put_descriptor(0x1000, 3, 0x000092050000FFFFull);  // 18h: data, base 50000h, limit FFFFh
    vmgdtlimit = 0x1F;
    const uint8_t code[] = {
        0xB8, 0x18, 0x00, 0x00, 0x00,        // mov eax, 18h
        0x8E, 0xD8,                          // mov ds, ax
        0xBB, 0x10, 0x00, 0x01, 0x00,        // mov ebx, 10010h
        0x67, 0x8B, 0x07,                    // mov eax, [bx] (16-bit form: 0010h)
        0x8B, 0x0B,                          // mov ecx, [ebx]: 10010h, inside the limit? no
    };
    std::memcpy(vmmemaddr + 0x2000, code, sizeof code);
    const uint32_t value = 0xCAFEF00D;
    std::memcpy(vmmemaddr + 0x50010, &value, 4);
    EXPECT_EQ(VMn_Run(4), VM_STOP_LIMIT);
    EXPECT_EQ(cpuregs[0], value);
    VMSegment ds;
    ASSERT_EQ(VMn_GetSegment(3, &ds), 1);
    EXPECT_EQ(ds.base, 0x50000u);
    EXPECT_EQ(ds.limit, 0xFFFFu);
    EXPECT_EQ(ds.attributes & 0xFF, 0x93);           // the load set the accessed bit
    EXPECT_EQ(vmmemaddr[0x1000 + 0x18 + 5], 0x93);
    // [ebx] at 10010h lies past the limit: #GP, through a gate the IDT does not have, so far as
    // a triple fault.
    vmidtlimit = 0;
    EXPECT_EQ(VMn_Run(1), VM_STOP_TRIPLE_FAULT);
    EXPECT_EQ(eip, 0x200Fu);
}

// At CPL 3 with IOPL 0: the ports the TSS's bitmap clears work, the others fault, and so do cli
// and sti; popf leaves IF alone without a fault.
TEST_F(ProtectedMode, AtAnOuterLevelPortsFollowTheBitmapAndTheInterruptFlagIoplAllows) {
    enter_flat(0x2000);
    const VMSegment tss{0x28, 0x008B, 0x5000, 0x68 + 32, 1};  // a busy 32-bit TSS, bitmap at 68h
    ASSERT_EQ(VMn_SetSegment(7, &tss), 1);
    vmmemaddr[0x5066] = 0x68;
    std::memset(vmmemaddr + 0x5068, 0xFF, 32);
    vmmemaddr[0x5068 + 0xE0 / 8] = 0xF0;                      // ports E0h-E3h allowed
    const VMSegment code3{0x1B, 0xC0FB, 0, 0xFFFFFFFF, 1};
    const VMSegment data3{0x23, 0xC0F3, 0, 0xFFFFFFFF, 1};
    ASSERT_EQ(VMn_SetSegment(1, &code3), 1);
    for (uint32_t n : {0u, 2u, 3u}) ASSERT_EQ(VMn_SetSegment(n, &data3), 1);
    eflags = 0x0002;  // IOPL 0, IF clear
    cpuregs[0] = 0x1234;
    const uint8_t program[] = {
        0xE6, 0xE0,                    // out E0h, al: allowed
        0xE6, 0xE4,                    // out E4h, al: #GP(0)
        0x66, 0xE7, 0xE2,              // out E2h, ax: E2h-E3h allowed
        0xE7, 0xE2,                    // out E2h, eax: E4h-E5h are not
        0xFA,                          // cli: #GP(0)
        0x68, 0x02, 0x32, 0x00, 0x00,  // push 3202h (IF, IOPL 3)
        0x9D,                          // popfd: neither changes
        0x9C,                          // pushfd
        0x58,                          // pop eax
    };
    std::memcpy(vmmemaddr + 0x2000, program, sizeof program);
    static std::vector<uint32_t> faults;
    faults.clear();
    VMn_HandleExceptions(1);
    VMn_SetIntHandler(13, [](void*, uint32_t) {
        faults.push_back(eip);
        faults.push_back(static_cast<uint32_t>(VMn_ErrorCode()));
        eip += vmmemaddr[eip] == 0xFA ? 1 : 2;
        return VM_INT_DONE;
    }, nullptr);
    EXPECT_EQ(VMn_Run(11), VM_STOP_LIMIT);
    VMn_SetIntHandler(13, nullptr, nullptr);
    VMn_HandleExceptions(0);
    EXPECT_EQ(faults, (std::vector<uint32_t>{0x2002, 0, 0x2007, 0, 0x2009, 0}));
    EXPECT_EQ(reports, (std::vector<uint32_t>{0x34, 0x1234}));  // the byte to E0h, the word to E2h
    EXPECT_EQ(cpuregs[0] & 0x3200, 0u);
}

// A rep string in 32-bit code that yields at the service points resumes as a dword string.
TEST_F(ProtectedMode, ARepStringInThirtyTwoBitCodeResumesAtItsSize) {
    enter_flat(0x2000);
    devicecontrolfreq = 2;  // a service point every three instructions
    const uint8_t code[] = {0xF3, 0xAB, 0xF4};  // rep stosd; hlt
    std::memcpy(vmmemaddr + 0x2000, code, sizeof code);
    cpuregs[0] = 0xA5A5A5A5;
    cpuregs[1] = 20;        // ecx
    cpuregs[7] = 0x200000;  // edi
    EXPECT_EQ(VMn_Run(1000), VM_STOP_HALTED);
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(cpuregs[7], 0x200000u + 80);
    for (uint32_t k = 0; k < 20; ++k) {
        uint32_t v;
        std::memcpy(&v, vmmemaddr + 0x200000 + 4 * k, 4);
        EXPECT_EQ(v, 0xA5A5A5A5u) << "dword " << k;
    }
}

// A snapshot keeps the caches; one of the format before them (no caches) still restores, its
// caches as real-mode loads of its selectors leave them.
TEST_F(ProtectedMode, SnapshotsKeepTheCachesAndOldOnesStillRestore) {
    enter_flat(0x2000);
    std::vector<uint8_t> snapshot(VMn_SnapshotSize());
    ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    const VMSegment other{0x18, 0x93, 0x1234, 0xFF, 1};
    VMn_SetSegment(3, &other);
    ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    VMSegment ds;
    VMn_GetSegment(3, &ds);
    EXPECT_EQ(ds.selector, 0x10);
    EXPECT_EQ(ds.limit, 0xFFFFFFFFu);

    // The format before: the same header and state, no caches (header 24 bytes; version at 8).
    const size_t header = 24;
    const size_t caches = 8 * 32 + 8;
    size_t state = 0;
    {
        // The state's size is what lies between the header and the caches: the snapshot's size
        // less the header, the caches and the three blocks.
        state = snapshot.size() - header - caches - (0x400000 >> 12) - 1 - 0x10000 - 0x400000;
    }
    std::vector<uint8_t> old(snapshot.begin(), snapshot.begin() + header + state);
    old.insert(old.end(), snapshot.begin() + header + state + caches, snapshot.end());
    {
        const uint32_t version = 2;
        std::memcpy(old.data() + 8, &version, 4);
        crregs[0] = 0;
        ASSERT_EQ(VMn_Restore(old.data(), static_cast<uint32_t>(old.size())), 1);
        VMn_GetSegment(3, &ds);
        EXPECT_EQ(ds.selector, 0x10);
        EXPECT_EQ(ds.limit, 0xFFFFu);
        EXPECT_EQ(VMn_Restore(old.data(), static_cast<uint32_t>(old.size() - 1)), 0);
    }
}

}  // namespace

namespace {

std::string debug_port_text;
uint32_t debug_port(Device*, uint32_t port, uint32_t, int write, uint32_t value) {
    if (write && port == 0x402) debug_port_text += static_cast<char>(value);
    return 0xFFFFFFFFu;
}

// Debian's SeaBIOS, alone on the core: its first instructions switch to 32-bit protected mode,
// where it prints its banner on the debug port (402h). With no PC around it (no PCI host
// bridge) it then gives up, returns to real mode and halts.
TEST(SeaBios, PrintsItsBannerFromProtectedMode) {
    std::ifstream in("/usr/share/seabios/bios.bin", std::ios::binary);
    if (!in) GTEST_SKIP() << "needs Debian's seabios package (/usr/share/seabios/bios.bin)";
    const std::vector<uint8_t> bios{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(bios.size(), 0x20000u);
    std::memset(cpusregs, 0, sizeof cpusregs);
    std::memset(crregs, 0, sizeof crregs);
    VMn_ForgetDevices();
    ASSERT_EQ(VMn_Init(32u << 20, 1000, 0, 12), 1);
    Range ports{0, 0xFFFF, nullptr};
    Device device{};
    device.ioranges = &ports;
    device.port = debug_port;
    ASSERT_EQ(AddDevice(&device), 1);
    debug_port_text.clear();
    std::memcpy(vmmemaddr + 0xE0000, bios.data(), bios.size());
    cpusregs[1] = 0xF000;
    eip = 0xFFF0;
    static uint64_t in_32bit_code;
    in_32bit_code = 0;
    VMn_SetTraceHook([](void*, uint16_t, uint32_t, const uint8_t*, uint32_t) {
        VMSegment cs;
        VMn_GetSegment(1, &cs);
        if ((crregs[0] & 1) && (cs.attributes & 0x4000)) ++in_32bit_code;
    }, nullptr);
    EXPECT_EQ(VMn_Run(5000000), VM_STOP_HALTED);
    VMn_SetTraceHook(nullptr, nullptr);
    EXPECT_NE(debug_port_text.find("SeaBIOS (version"), std::string::npos) << debug_port_text;
    EXPECT_GT(in_32bit_code, 100000u);
    EXPECT_EQ(crregs[0] & 1, 0u);  // back in real mode when it halts
    VMn_Close();
    VMn_ForgetDevices();
}

}  // namespace
