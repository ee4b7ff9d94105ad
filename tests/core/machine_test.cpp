// The machine's life cycle, the code fetch, the loop with its pacing hooks, and real
// instructions dispatched through x86calltab.
#include <gtest/gtest.h>

#include <vector>

#include "machine_fixture.h"

namespace {

using Machine = MachineTest;

TEST(MachineInit, RefusesTooLittleMemoryAndTooWideAGranule) {
    VMn_Close();
    EXPECT_EQ(VMn_Init(0xFFFFF, 0, 0, 12), 0);
    EXPECT_EQ(vmrun, 0);
    EXPECT_EQ(vmmemaddr, nullptr);
    EXPECT_EQ(VMn_Init(0x100000, 0, 0, 32), 0);
    EXPECT_EQ(vmmemaddr, nullptr);
    EXPECT_EQ(VMn_Init(0x100000, 0, 0, 31), 1);
    VMn_Close();
}

TEST_F(Machine, InitSetsUpMemoryMapsAndStartAddress) {
    EXPECT_EQ(vmrun, 1);
    EXPECT_EQ(vmmemsize, 0x100000u);
    EXPECT_EQ(cpusregs[1], 0xF000);
    EXPECT_EQ(eip, 0xF000u);
    EXPECT_EQ(csip(), 0xFF000u);
    EXPECT_EQ(tsc, 0u);
    EXPECT_EQ(wordsize, 0);
    EXPECT_EQ(vmmemtypetabsize, (0x100000u >> 12) + 1);
    for (uint32_t i = 0; i < vmmemtypetabsize; ++i) ASSERT_EQ(vmmemtypetab[i], 0) << i;
    for (uint32_t p = 0; p < 0x10000; ++p) ASSERT_EQ(iotab[p], 0) << p;
}

TEST_F(Machine, AddrtabsHoldsTheBitIndexOfEachSingleOverride) {
    const uint32_t single[] = {1, 2, 4, 8, 16, 32, 64};
    for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(addrtabs[single[k]], k);
    EXPECT_EQ(addrtabs[3], 0);
    EXPECT_EQ(addrtabs[0], 0);
    EXPECT_EQ(addrtabs[6], 0);
}

TEST_F(Machine, FirstInstructionIsFetchedAtFF000) {
    cpuregs[0] = 0x5A;
    place(0xFF000, {0x88, 0xC3});  // mov bl, al
    place(0xFFFF0, {0x88, 0xC1});  // mov cl, al: where a processor would start
    run(1);
    EXPECT_EQ(cpuregs[3], 0x5Au);
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(eip, 0xF002u);
}

TEST_F(Machine, SecondInitReplacesTheMachine) {
    vmmemaddr[0x1234] = 0x77;
    cpuregs[2] = 0x99;
    eip = 0x1234;
    tsc = 55;
    ASSERT_EQ(VMn_Init(0x200000, 3, 4, 16), 1);
    EXPECT_EQ(vmmemsize, 0x200000u);
    EXPECT_EQ(vmmemaddr[0x1234], 0);
    EXPECT_EQ(eip, 0xF000u);
    EXPECT_EQ(tsc, 0u);
    EXPECT_EQ(cpuregs[2], 0x99u);  // only cs and ip are reset
    EXPECT_EQ(devicecontrolfreq, 3u);
    EXPECT_EQ(sysretfreq, 4u);
    EXPECT_EQ(vmmemtypetabsize, (0x200000u >> 16) + 1);
}

TEST_F(Machine, CloseStopsTheMachineAndStartOnAClosedMachineReturns) {
    VMn_Close();
    EXPECT_EQ(vmrun, 0);
    EXPECT_EQ(vmmemaddr, nullptr);
    EXPECT_EQ(vmmemtypetab, nullptr);
    EXPECT_EQ(iotab, nullptr);
    VMn_Start();
    EXPECT_EQ(tsc, 0u);
    EXPECT_EQ(eip, 0xF000u);
    // Nothing of the released memory can be reached.
    EXPECT_EQ(_mem_read_d(0), 0xFFFFFFFFu);
    _mem_write_b(0, 0);
}

TEST_F(Machine, HookCanCloseTheMachine) {
    devicecontrolfreq = 2;
    sysretfreq = 0;
    VMn_SetHostHook(VMn_Close);
    VMn_Start();
    EXPECT_EQ(tsc, 3u);
    EXPECT_EQ(vmrun, 0);
    EXPECT_EQ(vmmemaddr, nullptr);
}

TEST_F(Machine, CodeFetchReadsAtCsIpAndAdvancesEip) {
    cpusregs[1] = 0x1000;
    eip = 0x00012345;
    place(0x12345, {0x34, 0x12, 0x78, 0x56});
    EXPECT_EQ(mem_code_w(), 0x1234u);
    EXPECT_EQ(eip, 0x00012347u);
    eip = 0x00012345;
    EXPECT_EQ(mem_code_d(), 0x56781234u);
    EXPECT_EQ(eip, 0x00012349u);
    eip = 0x00012345;
    EXPECT_EQ(mem_code_b(), 0x34u);
    EXPECT_EQ(eip, 0x00012346u);
    // A word at ip 0xFFFF reads on past the end of the segment.
    eip = 0xFFFF;
    place(0x1FFFF, {0xCD, 0xAB});
    EXPECT_EQ(mem_code_w(), 0xABCDu);
    EXPECT_EQ(eip, 0x10001u);
}

TEST_F(Machine, SegmentPrefixAndNopAreOneInstruction) {
    place_code({0x26, 0x90});
    run(1);
    EXPECT_EQ(tsc, 1u);
    EXPECT_EQ(eip, 0xF002u);
    EXPECT_EQ(funcindex, uint32_t{NOP});
    EXPECT_NE(flags & F_ES, 0u);
}

// Counts the device-service and host-service calls, with the instruction count at each.
std::vector<uint64_t> service_at;
std::vector<uint64_t> host_at;
uint32_t host_calls_to_run;

void count_service(Device*) { service_at.push_back(tsc); }
void count_host() {
    host_at.push_back(tsc);
    if (host_at.size() == host_calls_to_run) vmrun = 0;
}

class Pacing : public MachineTest {
protected:
    Device counter{};
    void SetUp() override {
        MachineTest::SetUp();
        service_at.clear();
        host_at.clear();
        counter.service = count_service;
        ASSERT_EQ(AddDevice(&counter), 1);
        VMn_SetHostHook(count_host);
    }
};

TEST_F(Pacing, IntervalZeroServesAfterEveryInstruction) {
    devicecontrolfreq = 0;
    sysretfreq = 0;
    host_calls_to_run = 4;
    VMn_Start();
    EXPECT_EQ(service_at, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(host_at, (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST_F(Pacing, IntervalNineServesAfterEveryTenthInstruction) {
    devicecontrolfreq = 9;
    sysretfreq = 2;
    host_calls_to_run = 2;
    VMn_Start();
    EXPECT_EQ(service_at, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(host_at, (std::vector<uint64_t>{30, 60}));
    EXPECT_EQ(tsc, 60u);
}

TEST_F(Machine, MovRegisterToRegister) {
    cpuregs[0] = 0xAAAA11C5;  // al = 0xC5
    cpuregs[3] = 0x12345678;
    place_code({0x88, 0xC3});  // mov bl, al
    run(1);
    EXPECT_EQ(param[0], 0x0300u);
    EXPECT_EQ(param[1], 0x0000u);
    EXPECT_EQ(cpuregs[3], 0x123456C5u);
    EXPECT_EQ(cpuregs[0], 0xAAAA11C5u);
}

TEST_F(Machine, MovWithDirectionSwapsTheOperands) {
    cpuregs[0] = 0x12345678;
    cpuregs[3] = 0x000000EE;
    place_code({0x8A, 0xC3});  // mov al, bl
    run(1);
    EXPECT_EQ(cpuregs[0], 0x123456EEu);
    EXPECT_EQ(cpuregs[3], 0xEEu);
}

TEST_F(Machine, MovToMemoryWritesAtDsBx) {
    cpuregs[0] = 0x42;
    cpuregs[3] = 0x0010;
    cpusregs[3] = 0x2000;
    place_code({0x88, 0x07, 0x88, 0x47, 0x05});  // mov [bx], al; mov [bx+5], al
    run(2);
    EXPECT_EQ(vmmemaddr[0x20010], 0x42);
    EXPECT_EQ(vmmemaddr[0x20015], 0x42);
    EXPECT_EQ(eip, 0xF005u);  // the displacement byte was fetched by the operand
}

TEST_F(Machine, MovFromMemoryReadsBeforeTheDestination) {
    cpusregs[3] = 0x2000;
    cpuregs[6] = 0x100;
    vmmemaddr[0x20100 + 0x1234] = 0x9C;
    place_code({0x8A, 0x84, 0x34, 0x12});  // mov al, [si+1234h]
    run(1);
    EXPECT_EQ(cpuregs[0] & 0xFF, 0x9Cu);
    EXPECT_EQ(eip, 0xF004u);
}

TEST_F(Machine, PushWritesTheWordBelowSpAndMovesSp) {
    cpuregs[0] = 0xFFFF8001;
    cpuregs[4] = 0x0100;
    cpusregs[2] = 0x3000;
    place_code({0x50});  // push ax
    run(1);
    EXPECT_EQ(cpuregs[4], 0x00FEu);
    EXPECT_EQ(vmmemaddr[0x300FE], 0x01);
    EXPECT_EQ(vmmemaddr[0x300FF], 0x80);
}

TEST_F(Machine, TableRowsFollowTheOperationNumbers) {
    for (Handler h : x86calltab[0]) EXPECT_EQ(h, nullptr);
    for (Handler h : x86calltab[NOP]) EXPECT_EQ(h, x86_NOP);
    for (uint32_t row = 1; row < FCNT - 1; ++row)
        for (Handler h : x86calltab[row]) ASSERT_NE(h, nullptr) << "row " << row;
    EXPECT_NE(x86calltab[MOV][1], x86calltab[MOV][2]);
}

// Every operation a 386 executes in real mode has its bodies; what is left is the x87.
TEST_F(Machine, OnlyTheX87RowsLackBodies) {
    std::vector<uint32_t> without;
    for (uint32_t row = 1; row < FCNT - 1; ++row)
        if (!x86hasbody[row]) without.push_back(row);
    std::vector<uint32_t> x87;
    for (uint32_t row = FADD; row <= FCOMIP; ++row) x87.push_back(row);
    EXPECT_EQ(without, x87);
}

TEST_F(Machine, X87InstructionConsumesItsEncodingAndChangesNothing) {
    // fadd dword ptr [bx+1234h]; mov bl, al
    place_code({0xD8, 0x87, 0x34, 0x12, 0x88, 0xC3});
    cpuregs[0] = 0x11;
    run(1);
    EXPECT_EQ(eip, 0xF004u);
    run(1);
    EXPECT_EQ(tsc, 2u);
    EXPECT_EQ(cpuregs[3] & 0xFF, 0x11u);
}

TEST_F(Machine, EndlessPrefixesEndAfterFifteenBytes) {
    std::memset(vmmemaddr, 0x26, vmmemsize);
    run(3);
    EXPECT_EQ(tsc, 3u);
    EXPECT_EQ(eip, 0xF000u + 45);
}

TEST_F(Machine, FourteenPrefixesAndAnInstructionStillDispatch) {
    cpuregs[0] = 0x66;
    for (uint32_t i = 0; i < 14; ++i) vmmemaddr[csip() + i] = 0x2E;
    place(csip() + 14, {0x88, 0xC3});
    run(1);
    // The limit cuts the walk after the opcode: the instruction is not dispatched, bl is not
    // written.
    EXPECT_EQ(cpuregs[3], 0u);
    EXPECT_EQ(eip, 0xF000u + 15);
    eip = 0xF000 + 1;  // 13 prefixes, then mov bl, al: 15 bytes
    run(1);
    EXPECT_EQ(cpuregs[3], 0x66u);
    EXPECT_EQ(eip, 0xF000u + 16);
}

TEST_F(Machine, CodeBeyondGuestMemoryIsUndefinedAndTheHostRegainsControl) {
    cpusregs[1] = 0xFFFF;
    eip = 0x0100;  // 0x1000F0, beyond 1 MiB: reads 0xFF 0xFF ..., an undefined code
    run(2);
    EXPECT_EQ(tsc, 2u);
    EXPECT_EQ(eip, 0x0100u + 30);
}

TEST_F(Machine, GuestMemoryEndsAtItsSize) {
    const uint32_t last = vmmemsize - 1;
    vmmemaddr[last] = 0x12;
    EXPECT_EQ(_mem_read_b(last), 0x12u);
    EXPECT_EQ(_mem_read_b(last + 1), 0xFFu);
    EXPECT_EQ(_mem_read_w(last), 0xFF12u);
    EXPECT_EQ(_mem_read_d(last - 1), 0xFFFF1200u);
    EXPECT_EQ(_mem_read_q(last), 0xFFFFFFFFFFFFFF12u);
    EXPECT_EQ(_mem_read_d(0xFFFFFFFE), 0xFFFFFFFFu);

    _mem_write_d(last - 1, 0xAABBCCDD);
    EXPECT_EQ(vmmemaddr[last - 1], 0xDD);
    EXPECT_EQ(vmmemaddr[last], 0xCC);
    _mem_write_q(0xFFFFFFFC, ~uint64_t{0});  // near 4 GiB: nothing wraps back to address 0
    EXPECT_EQ(vmmemaddr[0], 0);

    cpusregs[1] = 0xFFFF;
    eip = 0x000F;  // cs:ip is guest address 0xFFFFF, the last byte
    vmmemaddr[last] = 0x34;
    EXPECT_EQ(mem_code_w(), 0xFF34u);
}

TEST_F(Machine, MemoryOperandsBeyondGuestMemoryAreUnmapped) {
    cpusregs[3] = 0xFFFF;  // ds base 0xFFFF0
    cpuregs[3] = 0xFFF0;   // bx: ds:bx is 0x10FFE0, beyond memory and beyond the map
    cpuregs[0] = 0x5A;
    place_code({0x88, 0x07, 0x8A, 0x27});  // mov [bx], al; mov ah, [bx]
    run(2);
    EXPECT_EQ(cpuregs[0], 0xFF5Au);

    // A word operand at the last byte: the inside byte is written, the other dropped.
    cpuregs[3] = 0x000F;  // ds:bx = 0xFFFFF
    cpuregs[0] = 0xBEEF;
    place_code({0x89, 0x07, 0x8B, 0x17});  // mov [bx], ax; mov dx, [bx]
    run(2);
    EXPECT_EQ(vmmemaddr[0xFFFFF], 0xEF);
    EXPECT_EQ(cpuregs[2] & 0xFFFF, 0xFFEFu);
}

TEST_F(Machine, MemoryOperandReadsAreZeroExtended) {
    cpusregs[3] = 0x1000;
    cpuregs[3] = 0x20;
    vmmemaddr[0x10020] = 0x80;
    vmmemaddr[0x10021] = 0x90;
    cpuregs[0] = cpuregs[2] = 0xFFFFFFFF;
    // movzx eax, byte [bx]; movzx edx, word [bx]
    place_code({0x66, 0x0F, 0xB6, 0x07, 0x66, 0x0F, 0xB7, 0x17});
    run(2);
    EXPECT_EQ(cpuregs[0], 0x80u);
    EXPECT_EQ(cpuregs[2], 0x9080u);
}

}  // namespace
