// The arena, range lists, device registration into the maps, and device access routing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine_fixture.h"

namespace {

class Devices : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        VMn_ForgetDevices();  // the table outlives the machines of earlier tests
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

// Whatever AllocHeap took before, the next node is aligned, and the arena holds it exactly when
// the rounded top plus one node fits.
TEST(Arena, NodesAreAlignedAfterAnyAllocation) {
    constexpr uint32_t align = alignof(Range);
    for (uint32_t taken = 0; taken <= 2 * align; ++taken) {
        SCOPED_TRACE(taken);
        const uint32_t rounded = (taken + align - 1) / align * align;
        for (const uint32_t spare : {0u, 1u}) {
            ASSERT_EQ(CreateHeap(1 + rounded + sizeof(Range) - 1 + spare), 1);
            if (taken) {
                ASSERT_NE(AllocHeap(taken), nullptr);
            }
            Range* list = nullptr;
            EXPECT_EQ(AddRange(&list, 5, 6), static_cast<int>(spare));
            if (list) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % align, 0u);
                EXPECT_EQ(list->hi, 6u);
            }
            FreeHeap();
        }
    }
}

// A second CreateHeap without FreeHeap: the nodes of the first arena stay readable, and the one
// FreeHeap frees both blocks (the leak checkers of the sanitizer and memcheck runs see to that).
TEST(Arena, ASecondArenaKeepsTheFirstUntilFreeHeap) {
    ASSERT_EQ(CreateHeap(1 + 2 * sizeof(Range)), 1);
    Range* list = nullptr;
    ASSERT_EQ(AddRange(&list, 0x10, 0x1F), 1);
    ASSERT_EQ(AddRange(&list, 0x30, 0x3F), 1);
    ASSERT_EQ(CreateHeap(1 + sizeof(Range)), 1);
    ASSERT_EQ(AddRange(&list, 0x20, 0x2F), 1);
    EXPECT_EQ(AddRange(&list, 0x40, 0x4F), 0);  // the new arena is full; the old one is not reused
    std::vector<uint32_t> bounds;
    for (Range* r = list; r; r = r->next) bounds.insert(bounds.end(), {r->lo, r->hi});
    EXPECT_EQ(bounds, (std::vector<uint32_t>{0x10, 0x1F, 0x20, 0x2F, 0x30, 0x3F}));
    FreeHeap();
    EXPECT_EQ(AllocHeap(1), nullptr);
    FreeHeap();  // nothing left to free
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

// dev_n is the embedder's to write; from ten up nothing is registered and nothing marked.
TEST_F(Devices, DeviceCountWrittenAboveTenIsRefused) {
    Device d{};
    ASSERT_EQ(AddRange(&d.ioranges, 0x60, 0x60), 1);
    for (const uint32_t count : {10u, 11u, 255u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        dev_n = count;
        EXPECT_EQ(AddDevice(&d), 0);
        EXPECT_EQ(dev_n, count);
        EXPECT_EQ(iotab[0x60], 0);
    }
}

// Nodes built by hand that AddDevice must not take: each device also has a good node of each
// kind in front, which must stay unmarked and unclamped.
TEST_F(Devices, DeviceWithAWronglyLyingRangeIsRefusedAndLeavesNoTrace) {
    struct Case {
        const char* what;
        bool io;
        uint32_t lo, hi;
    };
    const Case cases[] = {
        {"ports lo above hi", true, 0x200, 0x100},
        {"ports wholly beyond FFFFh", true, 0x10000, 0x10010},
        {"ports at the top of 32 bits", true, 0xFFFFFFFF, 0xFFFFFFFF},
        {"memory lo above hi", false, 0xB0000, 0xA0000},
        {"memory lo above hi, both beyond", false, 0xFFFFFFFF, 0},
        {"memory starting at its end", false, kMemory, kMemory + 0xFFF},
        {"memory at the top of 32 bits", false, 0xFFFFF000, 0xFFFFFFFF},
    };
    Device first{};
    ASSERT_EQ(AddRange(&first.ioranges, 0x3F8, 0x3FF), 1);
    ASSERT_EQ(AddDevice(&first), 1);
    const std::vector<uint8_t> ports(iotab, iotab + 0x10000);
    const std::vector<uint8_t> granules(vmmemtypetab, vmmemtypetab + vmmemtypetabsize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Range bad{c.lo, c.hi, nullptr};
        Range good_io{0xFFF0, 0x1FFFF, nullptr}, good_memory{0xA0000, 0x7FFFFFFF, nullptr};
        (c.io ? good_io : good_memory).next = &bad;
        Device d{};
        d.ioranges = &good_io;
        d.memranges = &good_memory;
        EXPECT_EQ(AddDevice(&d), 0);
        EXPECT_EQ(dev_n, 1u);
        EXPECT_EQ(devicetab[1], nullptr);
        EXPECT_EQ(good_io.hi, 0x1FFFFu);
        EXPECT_EQ(good_memory.hi, 0x7FFFFFFFu);
        EXPECT_EQ((std::vector<uint8_t>(iotab, iotab + 0x10000)), ports);
        EXPECT_EQ((std::vector<uint8_t>(vmmemtypetab, vmmemtypetab + vmmemtypetabsize)), granules);
    }
}

// A range marks every granule it touches, also when its bounds are not granule-aligned.
TEST_F(Devices, UnalignedMemoryRangeMarksEveryGranuleItTouches) {
    Device d{};
    ASSERT_EQ(AddRange(&d.memranges, 0xA0FFF, 0xA1000), 1);
    ASSERT_EQ(AddDevice(&d), 1);
    EXPECT_EQ(vmmemtypetab[0x9F], 0);
    EXPECT_EQ(vmmemtypetab[0xA0], 1);
    EXPECT_EQ(vmmemtypetab[0xA1], 1);
    EXPECT_EQ(vmmemtypetab[0xA2], 0);
}

// The granule shift lowered after VMn_Init: the marks still end with the map VMn_Init allocated.
TEST_F(Devices, MarksStayInsideTheMapWhenTheShiftIsLowered) {
    const uint32_t size = vmmemtypetabsize;  // 0x101 for 1 MiB in 4 KiB granules
    vmmemtypetabshf = 0;
    Device straddling{}, beyond{};
    ASSERT_EQ(AddRange(&straddling.memranges, 0x80, 0x2000), 1);
    ASSERT_EQ(AddRange(&beyond.memranges, 0x10000, 0x20000), 1);
    EXPECT_EQ(AddDevice(&straddling), 1);
    EXPECT_EQ(AddDevice(&beyond), 1);
    EXPECT_EQ(vmmemtypetabsize, size);
    EXPECT_EQ(vmmemtypetab[0x7F], 0);
    for (uint32_t g = 0x80; g < size; ++g) ASSERT_EQ(vmmemtypetab[g], 1) << g;
    vmmemtypetabshf = 12;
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

// A range clamped to the end of guest memory marks the granule that holds vmmemsize; the bytes of
// that granule beyond guest memory still read 0xFF and drop writes, through the loop as well.
TEST(DeviceRouting, AddressesBeyondGuestMemoryReachNoDevice) {
    struct Case {
        uint32_t memory;
        uint32_t lo, hi;
    };
    const Case cases[] = {
        {0x100000, 0xFF000, 0xFFFFFFFF},
        {0x100000, 0x100000 - 1, 0x100000},
        {0x100800, 0x100000, 0x7FFFFFFF},  // the last granule is half RAM, half beyond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        dev_n = 0;
        ASSERT_EQ(VMn_Init(c.memory, 0, 0, 12), 1);
        ASSERT_EQ(CreateHeap(64), 1);
        Device top{};
        top.access = record_access;
        ASSERT_EQ(AddRange(&top.memranges, c.lo, c.hi), 1);
        ASSERT_EQ(AddDevice(&top), 1);
        EXPECT_EQ(top.memranges->hi, c.memory);
        ASSERT_NE(memory_type(c.memory), 0);

        accesses.clear();
        EXPECT_EQ(dev_read_b(c.memory - 1), 0x88u);
        EXPECT_EQ(accesses.size(), 1u);
        accesses.clear();
        EXPECT_EQ(dev_read_b(c.memory), 0xFFu);
        EXPECT_EQ(dev_read_q(c.memory + 0x7F), ~uint64_t{0});
        dev_write_w(c.memory, 0x1234);
        EXPECT_TRUE(accesses.empty());

        // mov al, [bx]; mov [bx], al with ds:bx just past the end of guest memory.
        cpusregs[3] = 0xFFFF;
        cpuregs[3] = c.memory - 0xFFFF0;
        cpuregs[0] = 0;
        std::memcpy(vmmemaddr + 0xFF000, "\x8A\x07\x88\x07", 4);
        devicecontrolfreq = 1;
        sysretfreq = 0;
        VMn_SetHostHook([] { vmrun = 0; });
        VMn_Start();
        VMn_SetHostHook(nullptr);
        EXPECT_EQ(tsc, 2u);
        EXPECT_EQ(cpuregs[0] & 0xFF, 0xFFu);
        EXPECT_TRUE(accesses.empty());
        VMn_Close();
        VMn_ForgetDevices();
        FreeHeap();
    }
}

// A map byte or dev_n written by the embedder never takes a device from past devicetab, nor from
// a slot nothing was registered in.
TEST_F(Devices, MarkNamingNoRegisteredDeviceReachesNone) {
    for (const uint32_t count : {0u, 3u, 200u}) {
        SCOPED_TRACE(count);
        dev_n = count;
        for (const uint8_t mark : {1, 2, 10, 11, 200, 255}) {
            vmmemtypetab[0xB8] = mark;
            EXPECT_EQ(dev_read_w(0xB8000), 0xFFFFu) << int{mark};
            dev_write_b(0xB8000, 1);
        }
    }
}

int service_calls;
void count_service(Device*) { ++service_calls; }

uint64_t forget_on_access(Device* device, uint32_t address, uint32_t size, int write, uint64_t value) {
    record_access(device, address, size, write, value);
    VMn_ForgetDevices();
    return 0x42;
}

TEST_F(Devices, ForgottenDevicesAreUnmarkedAndNeverReachedAgain) {
    accesses.clear();
    service_calls = 0;
    Device screen{}, keyboard{};
    screen.access = forget_on_access;
    keyboard.service = count_service;
    ASSERT_EQ(AddRange(&screen.memranges, 0xB8000, 0xB8FFF), 1);
    ASSERT_EQ(AddRange(&keyboard.ioranges, 0x60, 0x64), 1);
    ASSERT_EQ(AddDevice(&keyboard), 1);
    ASSERT_EQ(AddDevice(&screen), 1);

    // mov al, [bx]; mov al, [bx]: the first read forgets every device from inside its access.
    cpusregs[3] = 0xB800;
    place_code({0x8A, 0x07, 0x8A, 0x07});
    run(2);
    EXPECT_EQ(accesses.size(), 1u);
    EXPECT_EQ(cpuregs[0] & 0xFF, 0u);  // the second read is RAM again
    EXPECT_EQ(service_calls, 0);
    EXPECT_EQ(dev_n, 0u);
    for (Device* d : devicetab) EXPECT_EQ(d, nullptr);
    for (uint32_t p = 0; p < 0x10000; ++p) ASSERT_EQ(iotab[p], 0) << p;
    for (uint32_t g = 0; g < vmmemtypetabsize; ++g) ASSERT_EQ(vmmemtypetab[g], 0) << g;

    // The table starts afresh: the next device is number 0 again.
    ASSERT_EQ(AddDevice(&keyboard), 1);
    EXPECT_EQ(iotab[0x60], 1);
}

// The device table outlives the machine: a record is still called after VMn_Close and a new
// VMn_Init, until it is forgotten. VMn_ForgetDevices also works with no machine.
TEST(DeviceTable, OutlivesTheMachineUntilForgotten) {
    dev_n = 0;
    ASSERT_EQ(VMn_Init(0x100000, 0, 0, 12), 1);
    Device keyboard{};
    keyboard.service = count_service;
    ASSERT_EQ(AddDevice(&keyboard), 1);
    VMn_Close();

    auto run_one = [] {
        service_calls = 0;
        ASSERT_EQ(VMn_Init(0x100000, 0, 0, 12), 1);
        VMn_SetHostHook([] { vmrun = 0; });
        VMn_Start();
        VMn_SetHostHook(nullptr);
        VMn_Close();
    };
    run_one();
    EXPECT_EQ(service_calls, 1);
    VMn_ForgetDevices();  // no machine: only the table is cleared
    EXPECT_EQ(dev_n, 0u);
    EXPECT_EQ(devicetab[0], nullptr);
    run_one();
    EXPECT_EQ(service_calls, 0);
}

}  // namespace
