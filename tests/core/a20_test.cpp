// The A20 gate: with it off every linear address is taken modulo 1 MiB, for data, stack, string
// and code accesses, and for a device reached through the wrap; with it on (the default) the
// addresses from 100000h reach the memory there.
#include <vector>

#include "machine_fixture.h"

namespace {

class A20 : public MachineTest {
protected:
    static constexpr uint32_t kTwoMiB = 0x200000;  // memory above 1 MiB, so that a wrap shows

    void SetUp() override {
        MachineTest::SetUp();
        VMn_Close();
        ASSERT_EQ(VMn_Init(kTwoMiB, 0, 0, 12), 1);
        // A different mark below and above 1 MiB at each place a test reads.
        for (uint32_t k = 0; k < 0x20; ++k) {
            vmmemaddr[k] = static_cast<uint8_t>(0x10 + k);
            vmmemaddr[0x100000 + k] = static_cast<uint8_t>(0xA0 + k);
        }
        vmmemaddr[0xFFFFF] = 0x5F;
    }
    void TearDown() override {
        VMn_SetA20(1);  // the gate outlives the machine: leave the next test the default
        MachineTest::TearDown();
    }
};

TEST_F(A20, IsOnByDefaultAndVMnInitLeavesItAsLastSet) {
    EXPECT_EQ(VMn_GetA20(), 1);
    VMn_SetA20(0);
    EXPECT_EQ(VMn_GetA20(), 0);
    VMn_Close();
    ASSERT_EQ(VMn_Init(kTwoMiB, 0, 0, 12), 1);
    EXPECT_EQ(VMn_GetA20(), 0);
    VMn_SetA20(1);
    EXPECT_EQ(VMn_GetA20(), 1);
}

// Each case runs the same code with the gate on and off; the off column is the low memory.
TEST_F(A20, DataStackAndStringAccessesWrapOnlyWithTheGateOff) {
    for (const int on : {1, 0}) {
        SCOPED_TRACE(on ? "gate on" : "gate off");
        SetUp();
        VMn_SetA20(on);
        cpusregs[3] = 0xFFFF;  // ds
        cpusregs[2] = 0xFFFF;  // ss
        cpuregs[4] = 0x18;     // sp: the pushes land at FFFF:0016 = 100006h
        cpuregs[0] = 0x7766;
        place_code({
            0xA0, 0x10, 0x00,        // mov al,[0010]      100000h or 0
            0x8B, 0x1E, 0x0F, 0x00,  // mov bx,[000F]      FFFFFh and the byte after it
            0x88, 0x26, 0x11, 0x00,  // mov [0011],ah
            0x50,                    // push ax
            0x59,                    // pop cx
        });
        run(5);
        const uint32_t high = on ? 0x100000 : 0;
        EXPECT_EQ(cpuregs[0] & 0xFF, vmmemaddr[high]);
        EXPECT_EQ(cpuregs[3] & 0xFFFF, 0x5Fu | uint32_t{vmmemaddr[high]} << 8);
        EXPECT_EQ(vmmemaddr[high + 1], 0x77);
        EXPECT_EQ(vmmemaddr[high + 6], cpuregs[0] & 0xFF);
        EXPECT_EQ(vmmemaddr[high + 7], 0x77);
        EXPECT_EQ(cpuregs[1] & 0xFFFF, cpuregs[0] & 0xFFFF);
        // The other side of the wrap is untouched.
        EXPECT_EQ(vmmemaddr[(high ^ 0x100000) + 1], on ? 0x11 : 0xA1);

        // rep movsb from FFFF:0010 to 2000:0000 and rep stosb onto FFFF:0018.
        cpusregs[0] = 0x2000;
        cpuregs[6] = 0x10;  // si
        cpuregs[7] = 0;     // di
        cpuregs[1] = 4;     // cx
        place_code({0xF3, 0xA4});
        run(4);  // an iteration counts as an instruction
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(vmmemaddr[0x20000 + k], vmmemaddr[high + k]);
        cpusregs[0] = 0xFFFF;
        cpuregs[7] = 0x18;
        cpuregs[1] = 3;
        cpuregs[0] = 0xEE;
        place_code({0xF3, 0xAA});
        run(3);
        for (uint32_t k = 8; k < 11; ++k) EXPECT_EQ(vmmemaddr[high + k], 0xEE);
        EXPECT_EQ(vmmemaddr[(high ^ 0x100000) + 8], on ? 0x18 : 0xA8);
    }
}

// Code at FFFF:0010 is fetched from 0 with the gate off, also after the same cs:ip ran with the
// gate on (nothing decoded there is reused for the other memory), and back again.
TEST_F(A20, CodeFetchWrapsAndTheDecodedCacheFollowsTheGate) {
    place(0x100000, {0xB0, 0x01, 0xF4});  // mov al,1; hlt
    place(0x000000, {0xB0, 0x02, 0xF4});  // mov al,2; hlt
    for (const int on : {1, 0, 1, 0}) {
        SCOPED_TRACE(on ? "gate on" : "gate off");
        VMn_SetA20(on);
        cpusregs[1] = 0xFFFF;
        eip = 0x10;
        cpuregs[0] = 0;
        run(1);
        EXPECT_EQ(cpuregs[0] & 0xFF, on ? 1u : 2u);
    }
    // A far jump into the wrap from code below 1 MiB.
    VMn_SetA20(0);
    cpusregs[1] = 0x1000;
    eip = 0;
    place_code({0xEA, 0x10, 0x00, 0xFF, 0xFF});  // jmp FFFF:0010
    cpuregs[0] = 0;
    run(2);
    EXPECT_EQ(cpuregs[0] & 0xFF, 2u);
}

struct Seen {
    std::vector<uint32_t> addresses;
};

uint64_t record_access(Device* device, uint32_t address, uint32_t, int write, uint64_t) {
    static_cast<Seen*>(device->user)->addresses.push_back(address);
    return write ? 0 : 0x42;
}

TEST_F(A20, AWrappedAccessReachesTheDeviceOfTheLowAddress) {
    VMn_ForgetDevices();
    ASSERT_EQ(CreateHeap(256), 1);
    Seen seen;
    Device device{};
    device.access = record_access;
    device.user = &seen;
    ASSERT_EQ(AddRange(&device.memranges, 0, 0xFFF), 1);
    ASSERT_EQ(AddDevice(&device), 1);
    VMn_SetA20(0);
    cpusregs[3] = 0xFFFF;
    place_code({0xA0, 0x14, 0x00});  // mov al,[0014]
    run(1);
    EXPECT_EQ(cpuregs[0] & 0xFF, 0x42u);
    EXPECT_EQ(seen.addresses, std::vector<uint32_t>{4});
    VMn_ForgetDevices();
    FreeHeap();
}

TEST_F(A20, ASnapshotCarriesTheGate) {
    VMn_SetA20(0);
    std::vector<uint8_t> snapshot(VMn_SnapshotSize());
    ASSERT_EQ(VMn_Save(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    VMn_SetA20(1);
    ASSERT_EQ(VMn_Restore(snapshot.data(), static_cast<uint32_t>(snapshot.size())), 1);
    EXPECT_EQ(VMn_GetA20(), 0);
    cpusregs[3] = 0xFFFF;
    place_code({0xA0, 0x10, 0x00});
    run(1);
    EXPECT_EQ(cpuregs[0] & 0xFF, vmmemaddr[0]);
}

}  // namespace
