// Paging through the embedding header alone: a guest of our own (guest/paging.asm, assembled by
// the build) that builds page tables, faults on purpose and reports each error code and cr2,
// and machines whose tables the host writes, for the debugger's translation and for cr3 written
// by the host between runs.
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

constexpr uint32_t kPresent = 1, kWritable = 2, kUser = 4, kAccessed = 0x20;

class Paging : public guest_files::GuestMachine {
protected:
    static uint32_t dword_at(uint32_t physical) {
        uint32_t v;
        std::memcpy(&v, vmmemaddr + physical, 4);
        return v;
    }
    static void put_dword(uint32_t physical, uint32_t v) { std::memcpy(vmmemaddr + physical, &v, 4); }

    // Flat 32-bit protected mode at CPL 0 (GDT at 1000h: 08h code, 10h data), paged through the
    // directory at `directory`, code at `code`.
    static void enter_paged(uint32_t directory, uint32_t code) {
        const uint64_t code_descriptor = 0x00CF9A000000FFFFull, data_descriptor = 0x00CF92000000FFFFull;
        std::memcpy(vmmemaddr + 0x1008, &code_descriptor, 8);
        std::memcpy(vmmemaddr + 0x1010, &data_descriptor, 8);
        vmgdtbase = 0x1000;
        vmgdtlimit = 0x17;
        crregs[0] = 0x80000001u;
        crregs[3] = directory;
        const VMSegment cs{0x08, 0xC09B, 0, 0xFFFFFFFF, 1};
        const VMSegment data{0x10, 0xC093, 0, 0xFFFFFFFF, 1};
        ASSERT_EQ(VMn_SetSegment(1, &cs), 1);
        for (uint32_t n : {0u, 2u, 3u, 4u, 5u}) ASSERT_EQ(VMn_SetSegment(n, &data), 1);
        eip = code;
        cpuregs[4] = 0x90000;
    }
    // A directory at `directory` whose first entry is the table at `table`, which maps the
    // first 1 MiB onto itself.
    static void identity_tables(uint32_t directory, uint32_t table) {
        put_dword(directory, table | kPresent | kWritable | kUser);
        for (uint32_t page = 0; page < 256; ++page)
            put_dword(table + 4 * page, (page << 12) | kPresent | kWritable | kUser);
    }
};

TEST_F(Paging, GuestMapsUnmapsAndProtectsPagesAndEachFaultReportsItsCode) {
    const std::vector<uint8_t> guest = read_guest("paging.bin");
    ASSERT_FALSE(guest.empty()) << "the build assembles guest/paging.asm with nasm";
    std::memcpy(vmmemaddr + 0x10000, guest.data(), guest.size());
    cpusregs[1] = 0x1000;
    eip = 0;
    const int32_t why = VMn_Run(100000);
    ASSERT_EQ(why, VM_STOP_HALTED) << "at " << std::hex << cpusregs[1] << ":" << eip << ", reports " << listed(reports);

    // A page fault reports 14, its error code and cr2; #GP 13 and its error code.
    const std::vector<uint32_t> expected = {
        13, 0,                  // PG without PE
        1, 0x50505050, 0x12345678,
        14, 0, 0x201010,        // CPL 0 read, not present
        14, 2, 0x201020,        // CPL 0 write, not present
        14, 2, 0x201000,        // a write whose second page is not present: cr2 on that page
        0,                      // ... and nothing of it written
        0xC0DE,                 // CPL 0 writes a read-only page while WP is clear
        14, 3, 0x202008,        // with WP set: a protection fault
        0, 0x20, 0x60, 0x20,    // accessed and dirty: untouched, read, written; the directory entry
        0x51515151,             // invlpg
        0x50505050,             // a reload of cr3
        0,                      // paging off: the linear address is the physical one
        0x51515151,             // paging on again: the mapping as it is now
        0xA1A1A1A1, 0xB2B2B2B2, // the same code address on another frame
        1,                      // CPL 3 reads a user page
        14, 5, 0x205000,        // CPL 3 read of a supervisor page
        14, 7, 0x202004,        // CPL 3 write of a read-only page
        14, 4, 0x201030,        // CPL 3 read, not present
        3, 0xFF,
    };
    EXPECT_EQ(reports, expected) << listed(reports);

    // The debugger's view of the tables the guest left.
    uint32_t physical = 0;
    EXPECT_EQ(VMn_Translate(0x200123, &physical), 1);
    EXPECT_EQ(physical, 0x51123u);
    EXPECT_EQ(VMn_Translate(0x204FFF, &physical), 1);
    EXPECT_EQ(physical, 0x56FFFu);
    EXPECT_EQ(VMn_Translate(0x201000, &physical), 0);
    EXPECT_EQ(VMn_Translate(0x400000, &physical), 0) << "no table for the second 4 MiB";
}

// The translation of a debugger: through both levels, without faulting and without marking a
// page accessed; the identity without paging.
TEST_F(Paging, TranslateWalksTheTablesWithoutMarkingThem) {
    identity_tables(0x30000, 0x31000);
    put_dword(0x31000 + 4 * 0x80, 0x57000 | kPresent);   // 80000h -> 57000h, supervisor, read-only
    put_dword(0x31000 + 4 * 0x81, 0x58000);              // not present
    enter_paged(0x30000, 0x2000);
    uint32_t physical = 0;
    EXPECT_EQ(VMn_Translate(0x80ABC, &physical), 1);
    EXPECT_EQ(physical, 0x57ABCu);
    EXPECT_EQ(dword_at(0x31000 + 4 * 0x80) & kAccessed, 0u);
    EXPECT_EQ(dword_at(0x30000) & kAccessed, 0u);
    EXPECT_EQ(VMn_Translate(0x81000, &physical), 0);
    crregs[0] = 1;
    EXPECT_EQ(VMn_Translate(0x81000, &physical), 1);
    EXPECT_EQ(physical, 0x81000u);
}

// What the host writes between runs reaches the next one: a new cr3, and paging switched on.
TEST_F(Paging, HostWritesOfCr3AndCr0CountInTheNextRun) {
    identity_tables(0x30000, 0x31000);
    identity_tables(0x32000, 0x33000);
    put_dword(0x31000 + 4 * 0x80, 0x57000 | kPresent | kWritable);
    put_dword(0x33000 + 4 * 0x80, 0x58000 | kPresent | kWritable);
    put_dword(0x57000, 0x5757);
    put_dword(0x58000, 0x5858);
    put_dword(0x80000, 0x8080);
    const uint8_t code[] = {0xA1, 0x00, 0x00, 0x08, 0x00, 0xF4};  // mov eax, [80000h]; hlt
    std::memcpy(vmmemaddr + 0x2000, code, sizeof code);
    enter_paged(0x30000, 0x2000);
    const struct {
        uint32_t cr0, cr3, eax;
    } runs[] = {{0x80000001u, 0x30000, 0x5757}, {0x80000001u, 0x32000, 0x5858}, {1, 0x32000, 0x8080},
                {0x80000001u, 0x30000, 0x5757}};
    for (const auto& r : runs) {
        crregs[0] = r.cr0;
        crregs[3] = r.cr3;
        eip = 0x2000;
        vmhalted = 0;
        ASSERT_EQ(VMn_Run(10), VM_STOP_HALTED);
        EXPECT_EQ(cpuregs[0], r.eax) << "cr0 " << std::hex << r.cr0 << " cr3 " << r.cr3;
    }
}

// The trace hook reads the bytes of paged code through the tables, and where no page is mapped
// it sees FFh without the run faulting for it: the fetch itself faults (here with no IDT, so a
// triple fault) with cr2 on the page.
TEST_F(Paging, TheTraceHookSeesPagedCodeAndPeeksWithoutFaulting) {
    identity_tables(0x30000, 0x31000);
    put_dword(0x31000 + 4 * 0x80, 0x57000 | kPresent);  // code at 80000h from 57000h
    put_dword(0x31000 + 4 * 0x81, 0);
    const uint8_t code[] = {0x90, 0xE9, 0xFA, 0x0F, 0x00, 0x00};  // nop; jmp 81000h (not mapped)
    std::memcpy(vmmemaddr + 0x57000, code, sizeof code);
    enter_paged(0x30000, 0x80000);
    vmidtlimit = 0;
    struct Seen {
        uint32_t ip;
        uint8_t first;
    };
    std::vector<Seen> seen;
    VMn_SetTraceHook(
        [](void* context, uint16_t, uint32_t ip, const uint8_t* bytes, uint32_t) {
            static_cast<std::vector<Seen>*>(context)->push_back({ip, bytes[0]});
        },
        &seen);
    EXPECT_EQ(VMn_Run(10), VM_STOP_TRIPLE_FAULT);
    VMn_SetTraceHook(nullptr, nullptr);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 0x90);
    EXPECT_EQ(seen[1].first, 0xE9);
    EXPECT_EQ(seen[2].ip, 0x81000u);
    EXPECT_EQ(seen[2].first, 0xFF);
    EXPECT_EQ(crregs[2], 0x81000u);
}

}  // namespace
