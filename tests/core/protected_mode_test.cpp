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

#include "guest/guest_files.h"
#include "vm.h"

namespace {

using guest_files::listed;
using guest_files::reports;
using guest_files::read_guest;

class ProtectedMode : public guest_files::GuestMachine {
protected:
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

// Virtual-8086 mode entered by iret and left by interrupts and faults with the V86 frame, the
// IOPL-sensitive instructions, then task switches by jmp, call and iret, through a task gate
// and the IDT, to a 32-bit and a 286 TSS and into V86 mode, with the busy bits, NT, the back
// link and #TS.
TEST_F(ProtectedMode, GuestRunsVirtual8086CodeAndSwitchesTasks) {
    const std::vector<uint8_t> guest = read_guest("v86_tasks.bin");
    ASSERT_FALSE(guest.empty()) << "the build assembles guest/v86_tasks.asm with nasm";
    std::memcpy(vmmemaddr + 0x10000, guest.data(), guest.size());
    cpusregs[1] = 0x1000;
    eip = 0;
    const int32_t why = VMn_Run(100000);
    ASSERT_EQ(why, VM_STOP_HALTED) << "at " << std::hex << cpusregs[1] << ":" << eip << ", reports " << listed(reports);

    const std::vector<uint32_t> expected = {
        0x86,                  // out from V86 mode through the bitmap
        3, 0,                  // int3 at IOPL 0 is entered: eip after it
        13, 0, 0,              // int 40h at IOPL 0: #GP(0) on the instruction; the V86 frame:
        0x1000, 0x20000,       //   cs, eflags (VM, IOPL 0)
        0xFFF0, 0x3000,        //   esp, ss
        0, 0x1000, 0, 0,       //   es, ds, fs, gs
        0,                     //   the handler's ds, zeroed by the entry
        13, 0, 0,              // cli at IOPL 0: #GP(0) as well
        0x1000, 0x20000,       //   cs, eflags (VM, IOPL 0)
        0xFFF0, 0x3000,        //   esp, ss
        0, 0x1000, 0, 0,       //   es, ds, fs, gs
        0,                     //   the handler's ds, zeroed by the entry
        0x3200,                // cli, sti and pushf pass at IOPL 3
        0x3000,                // an iret in V86 mode leaves IOPL as it is
        0x40, 0, 0x1000,       // int 40h: eip after the int, cs
        0x23200, 0x3000,       //   eflags (VM, IOPL 3, IF), ss
        0x1000, 0, 0,          //   ds; VM and IF clear in the handler, which runs at ring 0
        0x87,                  // back in V86 mode by iretd
        0x60, 0x89, 0x8B, 0, 8,  // task B by jmp: TR, A released, B busy, no NT, CR0.TS
        0xA0A, 0x48, 0x8B, 0x89, // back in A by jmp: A's own ebx, TR, the busy bits
        0x4000, 0x48, 0x8B,    // task B by call: NT, the back link, the caller busy
        0, 0x89,               // back in A by iret: NT clear, B released
        0x70, 0x4000, 0x48,    // the 286 task by call through a task gate
        0x70, 0x4000, 0x48,    // the same task by int 42h through the IDT's task gate
        13, 0x48, 0,           // jmp to the running (busy) task
        10, 0x78, 0,           // jmp to a TSS below the minimum limit: #TS(78h)
        0x88, 0x1000, 0x23000, 0x80,  // a task whose TSS sets VM runs in V86 mode
        0x89,                  // back in A by jmp from that task's ring 0
        0xE0F,
    };
    EXPECT_EQ(reports, expected) << listed(reports);
    VMSegment tr;
    ASSERT_EQ(VMn_GetSegment(7, &tr), 1);
    EXPECT_EQ(tr.selector, 0x48);
    EXPECT_EQ(tr.base, 0x20000u);
    EXPECT_EQ(crregs[0] & 8, 8u);
}

// A hardware interrupt in V86 mode (set up by the host): the ring 0 handler's stack from the
// TSS holds the whole V86 frame, and the data segments are null in the handler.
TEST_F(ProtectedMode, HardwareInterruptInVirtual8086ModeEntersRingZeroWithTheFrame) {
    enter_flat(0x2100);
    const VMSegment tss{0x28, 0x008B, 0x5000, 0x67, 1};
    ASSERT_EQ(VMn_SetSegment(7, &tss), 1);
    const uint32_t esp0 = 0x80000, ss0 = 0x10;
    std::memcpy(vmmemaddr + 0x5004, &esp0, 4);
    std::memcpy(vmmemaddr + 0x5008, &ss0, 4);
    vmidtbase = 0x3000;
    vmidtlimit = 0x20 * 8 + 7;
    const uint64_t gate = 0x00008E0000082100ull;  // 08h:2100h, a 32-bit interrupt gate
    std::memcpy(vmmemaddr + 0x3000 + 0x20 * 8, &gate, 8);
    vmmemaddr[0x2100] = 0xF4;                     // the handler: hlt
    // V86 mode: each selector differs from its cache, so the run loads it as V86 mode does.
    eflags = 0x20202;
    const uint16_t selectors[6] = {0x600, 0x300, 0x400, 0x500, 0x700, 0x800};
    std::memcpy(cpusregs, selectors, sizeof selectors);
    eip = 0;
    cpuregs[4] = 0x100;
    std::memset(vmmemaddr + 0x3000, 0x90, 4);     // nops at 0300:0000
    VMn_SetIrqAck([](void*) { return uint32_t{0x20}; }, nullptr);
    VMn_RaiseIrq();
    EXPECT_EQ(VMn_Run(10), VM_STOP_HALTED);
    VMn_LowerIrq();
    VMn_SetIrqAck(nullptr, nullptr);
    EXPECT_EQ(eip, 0x2101u);
    EXPECT_EQ(cpusregs[1], 0x08);
    EXPECT_EQ(cpuregs[4], esp0 - 36);
    EXPECT_EQ(eflags & 0x20200, 0u);
    uint32_t frame[9];
    std::memcpy(frame, vmmemaddr + esp0 - 36, sizeof frame);
    EXPECT_EQ(frame[0], 0u);                      // eip: the interrupt came before the first nop
    EXPECT_EQ(frame[1], 0x300u);
    EXPECT_EQ(frame[2], 0x20202u);
    EXPECT_EQ(frame[3], 0x100u);
    EXPECT_EQ(frame[4], 0x400u);
    EXPECT_EQ(frame[5], 0x600u);                  // es, ds, fs, gs
    EXPECT_EQ(frame[6], 0x500u);
    EXPECT_EQ(frame[7], 0x700u);
    EXPECT_EQ(frame[8], 0x800u);
    for (uint32_t n : {0u, 3u, 4u, 5u}) {
        VMSegment s;
        ASSERT_EQ(VMn_GetSegment(n, &s), 1);
        EXPECT_EQ(s.selector, 0) << "segment " << n;
        EXPECT_EQ(s.usable, 0u) << "segment " << n;
    }
}

// A fault after a task switch has committed belongs to the new task: #TS for its bad cs
// returns to the new task's eip, with TR, the busy bits and the old task's saved state already
// switched.
TEST_F(ProtectedMode, AFaultAfterTheCommitOfATaskSwitchIsTheNewTasks) {
    enter_flat(0x2000);
    put_descriptor(0x1000, 5, 0x00008B0050000067ull);  // 28h: the running task, busy
    put_descriptor(0x1000, 6, 0x0000890060000067ull);  // 30h: an available TSS at 6000h
    vmgdtlimit = 0x37;
    const VMSegment tss{0x28, 0x008B, 0x5000, 0x67, 1};
    ASSERT_EQ(VMn_SetSegment(7, &tss), 1);
    const uint32_t new_eip = 0x4444, new_flags = 2, bad_cs = 0x68;  // beyond the GDT
    std::memcpy(vmmemaddr + 0x6020, &new_eip, 4);
    std::memcpy(vmmemaddr + 0x6024, &new_flags, 4);
    std::memcpy(vmmemaddr + 0x604C, &bad_cs, 4);
    const uint8_t jump[] = {0xEA, 0, 0, 0, 0, 0x30, 0x00};  // jmp 30h:0
    std::memcpy(vmmemaddr + 0x2000, jump, sizeof jump);
    static uint32_t seen_eip;
    static int64_t seen_error;
    seen_eip = 0;
    seen_error = -2;
    VMn_HandleExceptions(1);
    VMn_SetIntHandler(10, [](void*, uint32_t) {
        seen_eip = eip;
        seen_error = VMn_ErrorCode();
        VMn_Stop();
        return VM_INT_DONE;
    }, nullptr);
    EXPECT_EQ(VMn_Run(10), VM_STOP_STOPPED);
    VMn_SetIntHandler(10, nullptr, nullptr);
    VMn_HandleExceptions(0);
    EXPECT_EQ(seen_error, 0x68);
    EXPECT_EQ(seen_eip, new_eip);
    VMSegment tr;
    ASSERT_EQ(VMn_GetSegment(7, &tr), 1);
    EXPECT_EQ(tr.selector, 0x30);
    uint32_t saved_eip;
    std::memcpy(&saved_eip, vmmemaddr + 0x5020, 4);
    EXPECT_EQ(saved_eip, 0x2007u);
    EXPECT_EQ(vmmemaddr[0x1000 + 0x28 + 5], 0x89);
    EXPECT_EQ(vmmemaddr[0x1000 + 0x30 + 5], 0x8B);
    EXPECT_EQ(crregs[0] & 8, 8u);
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
