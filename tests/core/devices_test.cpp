// The arena, range lists, device registration into the maps, and device access routing.
#include <gtest/gtest.h>

#include <vector>

#include "machine_fixture.h"

namespace {

class Devices : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(CreateHeap(1024), 1);
    }
    void TearDown() override {
        FreeHeap();
        MachineTest::TearDown();
    }
};

TEST_F(Devices, AddRangeOrdersTheBounds) {
    Range* list = nullptr;
    ASSERT_EQ(AddRange(&list, 0x3FF, 0x3F8), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->lo, 0x3F8u);
    EXPECT_EQ(list->hi, 0x3FFu);
    EXPECT_EQ(list->next, nullptr);
}

TEST_F(Devices, AddRangeKeepsTheHeadAndInsertsAfterIt) {
    Range* list = nullptr;
    ASSERT_EQ(AddRange(&list, 1, 1), 1);
    ASSERT_EQ(AddRange(&list, 2, 2), 1);
    ASSERT_EQ(AddRange(&list, 3, 3), 1);
    std::vector<uint32_t> order;
    for (Range* r = list; r; r = r->next) order.push_back(r->lo);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 2}));
}

TEST(Arena, HoldsItsSizeLessOneByte) {
    ASSERT_EQ(CreateHeap(1 + sizeof(Range)), 1);
    Range* list = nullptr;
    EXPECT_EQ(AddRange(&list, 0, 1), 1);
    EXPECT_EQ(AddRange(&list, 2, 3), 0);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % alignof(Range), 0u);
    FreeHeap();

    ASSERT_EQ(CreateHeap(10), 1);
    EXPECT_NE(AllocHeap(9), nullptr);
    EXPECT_EQ(AllocHeap(1), nullptr);
    FreeHeap();
    EXPECT_EQ(AllocHeap(1), nullptr);
    EXPECT_EQ(AddRange(&list, 0, 1), 0);  // no arena
}

TEST_F(Devices, IoRangesAreClampedAndMarkedWithTheDeviceNumberPlusOne) {
    Device first{}, second{};
    ASSERT_EQ(AddRange(&first.ioranges, 0x60, 0x64), 1);
    ASSERT_EQ(AddRange(&second.ioranges, 0x3F8, 0x12345), 1);
    ASSERT_EQ(AddDevice(&first), 1);
    ASSERT_EQ(AddDevice(&second), 1);
    EXPECT_EQ(dev_n, 2u);
    EXPECT_EQ(devicetab[0], &first);
    EXPECT_EQ(second.ioranges->lo, 0x3F8u);
    EXPECT_EQ(second.ioranges->hi, 0xFFFFu);
    EXPECT_EQ(iotab[0x5F], 0);
    EXPECT_EQ(iotab[0x60], 1);
    EXPECT_EQ(iotab[0x64], 1);
    EXPECT_EQ(iotab[0x65], 0);
    EXPECT_EQ(iotab[0x3F7], 0);
    for (uint32_t p = 0x3F8; p <= 0xFFFF; ++p) ASSERT_EQ(iotab[p], 2) << p;
}

TEST_F(Devices, MemoryRangesMarkTheirGranules) {
    Device video{};
    ASSERT_EQ(AddRange(&video.memranges, 0xA0000, 0xBFFFF), 1);
    ASSERT_EQ(AddDevice(&video), 1);
    EXPECT_EQ(vmmemtypetab[0x9F], 0);
    for (uint32_t g = 0xA0; g <= 0xBF; ++g) ASSERT_EQ(vmmemtypetab[g], 1) << g;
    EXPECT_EQ(vmmemtypetab[0xC0], 0);
}

TEST_F(Devices, MemoryRangeBeyondGuestMemoryIsClampedToTheLastMapByte) {
    Device top{};
    ASSERT_EQ(AddRange(&top.memranges, 0xFF000, 0x7FFFFFFF), 1);
    ASSERT_EQ(AddDevice(&top), 1);
    EXPECT_EQ(top.memranges->hi, vmmemsize);
    EXPECT_EQ(vmmemtypetab[0xFE], 0);
    EXPECT_EQ(vmmemtypetab[0xFF], 1);
    EXPECT_EQ(vmmemtypetab[vmmemsize >> 12], 1);
}

TEST_F(Devices, TenDevicesAtMost) {
    Device devices[11]{};
    for (int k = 0; k < 10; ++k) ASSERT_EQ(AddDevice(&devices[k]), 1) << k;
    EXPECT_EQ(AddDevice(&devices[10]), 0);
    EXPECT_EQ(dev_n, 10u);
}

TEST_F(Devices, AddDeviceWithoutMapsIsRefused) {
    Device d{};
    VMn_Close();
    EXPECT_EQ(AddDevice(&d), 0);
    EXPECT_EQ(dev_n, 0u);
}

struct Access {
    Device* device;
    uint32_t address, size;
    int write;
    uint64_t value;
    bool operator==(const Access&) const = default;
};
std::vector<Access> accesses;

uint64_t record_access(Device* device, uint32_t address, uint32_t size, int write, uint64_t value) {
    accesses.push_back({device, address, size, write, value});
    return 0x1122334455667788u;
}

TEST_F(Devices, AccessesInADeviceGranuleReachItsAccessFunction) {
    accesses.clear();
    Device plain{}, screen{};
    screen.access = record_access;
    ASSERT_EQ(AddRange(&plain.memranges, 0x90000, 0x90FFF), 1);
    ASSERT_EQ(AddRange(&screen.memranges, 0xB8000, 0xB8FFF), 1);
    ASSERT_EQ(AddDevice(&plain), 1);
    ASSERT_EQ(AddDevice(&screen), 1);

    cpusregs[3] = 0xB800;
    cpuregs[0] = 0x41;
    cpuregs[3] = 0x0002;
    place_code({0x88, 0x07, 0x8A, 0x27});  // mov [bx], al; mov ah, [bx]
    run(2);
    const std::vector<Access> expected = {
        {&screen, 0xB8002, 1, 1, 0x41},
        {&screen, 0xB8002, 1, 0, 0},
    };
    EXPECT_EQ(accesses, expected);
    EXPECT_EQ(cpuregs[0], 0x8841u);      // the device's byte
    EXPECT_EQ(vmmemaddr[0xB8002], 0);  // RAM under the device is untouched

    EXPECT_EQ(memcalltabread[6](0xB8010), 0x55667788u);
    EXPECT_EQ(memcalltabread[7](0xB8010), 0x1122334455667788u);
    memcalltabwrite[5](0xB8020, 0xABCDEF);
    EXPECT_EQ(accesses.back(), (Access{&screen, 0xB8020, 2, 1, 0xCDEF}));

    // A device without an access function reads as all ones and ignores writes.
    accesses.clear();
    cpusregs[3] = 0x9000;
    place_code({0x88, 0x07, 0x8A, 0x27});
    run(2);
    EXPECT_TRUE(accesses.empty());
    EXPECT_EQ(cpuregs[0], 0xFF41u);
    EXPECT_EQ(vmmemaddr[0x90002], 0);
    EXPECT_EQ(dev_read_w(0x90000), 0xFFFFu);
    EXPECT_EQ(dev_read_q(0x90000), ~uint64_t{0});
}

}  // namespace
