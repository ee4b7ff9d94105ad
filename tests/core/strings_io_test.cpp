// The string instructions (alone and repeated, both directions, both address sizes, the source
// override, faults at the segment limit, and a long rep yielding to the pacing points), and the
// port instructions reaching devices through the port map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "machine_fixture.h"

namespace {

constexpr uint32_t kEs = 0x10000, kSs = 0x30000, kDs = 0x20000, kFs = 0x40000;  // segment bases
constexpr uint32_t kCode = 0xFF000;  // F000:F000
constexpr uint32_t kZf = 0x40, kDf = 0x400;

class StringsIo : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        VMn_ForgetDevices();  // the table outlives the machines of earlier tests
        ASSERT_EQ(CreateHeap(1024), 1);
        cpusregs[0] = kEs >> 4;
        cpusregs[2] = kSs >> 4;
        cpusregs[3] = kDs >> 4;
        cpusregs[4] = kFs >> 4;
        cpuregs[4] = 0x0100;  // sp
        eflags = 0x0002;
    }
    void TearDown() override {
        MachineTest::TearDown();
        VMn_ForgetDevices();
        FreeHeap();
    }
    static void place_bytes(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t k = 0; k < bytes.size(); ++k) vmmemaddr[address + k] = bytes[k];
    }
    static std::vector<uint8_t> bytes_at(uint32_t address, size_t n) {
        return {vmmemaddr + address, vmmemaddr + address + n};
    }
    static uint16_t word_at(uint32_t a) { return static_cast<uint16_t>(vmmemaddr[a] | vmmemaddr[a + 1] << 8); }
};

// ---- Strings: one table of instructions run to their end.
struct StringCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eflags_in;
    uint32_t eax, ecx, esi, edi;
    uint32_t src_at;  // where `src` is placed (a linear address)
    std::vector<uint8_t> src;
    uint32_t dst_at;  // where `dst` is placed before and `want` is read after
    std::vector<uint8_t> dst;
    uint64_t iterations;
    // After the run:
    uint32_t want_eax, want_ecx, want_esi, want_edi;
    std::vector<uint8_t> want;
    std::optional<bool> want_zf;
};

TEST_F(StringsIo, StringInstructionsMoveCompareAndStepTheirRegisters) {
    const StringCase cases[] = {
        {"rep movsb with cx 0 does nothing, though ecx is not 0", {0xF3, 0xA4}, 0,
         0, 0x00010000, 0x10, 0x20, kDs + 0x10, {1, 2}, kEs + 0x20, {9, 9}, 1,
         0, 0x00010000, 0x10, 0x20, {9, 9}, {}},
        {"rep movsw copies words forward", {0xF3, 0xA5}, 0,
         0, 3, 0x10, 0x20, kDs + 0x10, {1, 2, 3, 4, 5, 6, 7}, kEs + 0x20, {0, 0, 0, 0, 0, 0, 0}, 3,
         0, 0, 0x16, 0x26, {1, 2, 3, 4, 5, 6, 0}, {}},
        {"rep movsb goes byte by byte: an overlapping copy one byte up repeats the first byte",
         {0x26, 0xF3, 0xA4}, 0,
         0, 4, 0x30, 0x31, kEs + 0x30, {0xAB, 1, 2, 3, 4, 5}, kEs + 0x30, {}, 4,
         0, 0, 0x34, 0x35, {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 5}, {}},
        {"rep movsw onto its own source one byte up moves word by word", {0x26, 0xF3, 0xA5}, 0,
         0, 3, 0x30, 0x31, kEs + 0x30, {1, 2, 3, 4, 5, 6, 7, 8}, kEs + 0x30, {}, 3,
         0, 0, 0x36, 0x37, {1, 1, 2, 2, 4, 4, 6, 8}, {}},
        {"walking down onto its own source repeats the top byte", {0x26, 0xF3, 0xA4}, kDf,
         0, 4, 0x34, 0x33, kEs + 0x30, {1, 2, 3, 4, 5, 6}, kEs + 0x30, {}, 4,
         0, 0, 0x30, 0x2F, {5, 5, 5, 5, 5, 6}, {}},
        {"with DF set rep movsb walks down", {0xF3, 0xA4}, kDf,
         0, 3, 0x12, 0x22, kDs + 0x10, {1, 2, 3}, kEs + 0x20, {0, 0, 0, 0}, 3,
         0, 0, 0x0F, 0x1F, {1, 2, 3, 0}, {}},
        {"the source takes a segment override (ss), the destination stays es", {0x36, 0xA5}, 0,
         0, 7, 0x40, 0x50, kSs + 0x40, {0x34, 0x12}, kEs + 0x50, {0, 0}, 1,
         0, 7, 0x42, 0x52, {0x34, 0x12}, {}},
        {"movs with fs, and 66 moves a dword", {0x64, 0x66, 0xA5}, 0,
         0, 0, 0x40, 0x50, kFs + 0x40, {1, 2, 3, 4}, kEs + 0x50, {0, 0, 0, 0, 0}, 1,
         0, 0, 0x44, 0x54, {1, 2, 3, 4, 0}, {}},
        {"si and di wrap at 16 bits and keep the upper halves of esi and edi", {0xF3, 0xA4}, 0,
         0, 0xABCD0002, 0x5678FFFF, 0x9ABCFFFF, kDs + 0xFFFF, {0x11}, kEs + 0xFFFF, {0}, 2,
         0, 0xABCD0000, 0x56780001, 0x9ABC0001, {0x11}, {}},
        {"repe cmpsb stops after the first difference", {0xF3, 0xA6}, 0,
         0, 10, 0x10, 0x20, kDs + 0x10, {'a', 'b', 'c', 'x'}, kEs + 0x20, {'a', 'b', 'd', 'x'}, 3,
         0, 7, 0x13, 0x23, {'a', 'b', 'd', 'x'}, false},
        {"repe cmpsb runs out the count when all are equal", {0xF3, 0xA6}, 0,
         0, 3, 0x10, 0x20, kDs + 0x10, {'a', 'b', 'c'}, kEs + 0x20, {'a', 'b', 'c'}, 3,
         0, 0, 0x13, 0x23, {'a', 'b', 'c'}, true},
        {"repne cmpsw stops at the first equal word", {0xF2, 0xA7}, 0,
         0, 10, 0x10, 0x20, kDs + 0x10, {1, 0, 2, 0, 3, 0}, kEs + 0x20, {9, 0, 9, 0, 3, 0}, 3,
         0, 7, 0x16, 0x26, {9, 0, 9, 0, 3, 0}, true},
        {"repne scasb finds al", {0xF2, 0xAE}, 0,
         '$', 100, 0, 0x20, 0, {}, kEs + 0x20, {'h', 'i', '$', '!'}, 3,
         '$', 97, 0, 0x23, {'h', 'i', '$', '!'}, true},
        {"repe scasw stops at the first word unlike ax, walking down", {0xF3, 0xAF}, kDf,
         0x1234, 5, 0, 0x24, 0, {}, kEs + 0x20, {0x00, 0x00, 0x34, 0x12, 0x34, 0x12}, 3,
         0x1234, 2, 0, 0x1E, {0x00, 0x00, 0x34, 0x12, 0x34, 0x12}, false},
        {"scasb without rep compares once and sets the flags of al - [di]", {0xAE}, 0,
         5, 3, 0, 0x20, 0, {}, kEs + 0x20, {5}, 1,
         5, 3, 0, 0x21, {5}, true},
        {"lodsw loads ax, leaving the upper half of eax", {0xAD}, 0,
         0xDEAD0000, 0, 0x10, 0, kDs + 0x10, {0x34, 0x12}, kEs, {}, 1,
         0xDEAD1234, 0, 0x12, 0, {}, {}},
        {"rep lodsb keeps the last byte", {0xF3, 0xAC}, 0,
         0, 3, 0x10, 0, kDs + 0x10, {1, 2, 3}, kEs, {}, 3,
         3, 0, 0x13, 0, {}, {}},
        {"66 stosd stores eax", {0x66, 0xAB}, 0,
         0x44332211, 0, 0, 0x20, 0, {}, kEs + 0x20, {0, 0, 0, 0, 0}, 1,
         0x44332211, 0, 0, 0x24, {0x11, 0x22, 0x33, 0x44, 0}, {}},
        {"rep stosw fills, ignoring a segment override", {0x2E, 0xF3, 0xAB}, 0,
         0xBEEF, 2, 0, 0x20, 0, {}, kEs + 0x20, {0, 0, 0, 0, 0}, 2,
         0xBEEF, 0, 0, 0x24, {0xEF, 0xBE, 0xEF, 0xBE, 0}, {}},
        {"67 takes esi, edi and ecx", {0x67, 0xF3, 0xA4}, 0,
         0, 2, 0x0000FFFE, 0x0000FFFE, kDs + 0xFFFE, {7, 8}, kEs + 0xFFFE, {0, 0}, 2,
         0, 0, 0x00010000, 0x00010000, {7, 8}, {}},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        place_bytes(kCode, c.code);
        place_bytes(c.src_at, c.src);
        place_bytes(c.dst_at, c.dst);
        eflags = 0x0002 | c.eflags_in;
        cpuregs[0] = c.eax;
        cpuregs[1] = c.ecx;
        cpuregs[6] = c.esi;
        cpuregs[7] = c.edi;
        run(static_cast<uint32_t>(c.iterations));
        EXPECT_EQ(tsc, c.iterations);
        EXPECT_EQ(eip, 0xF000u + c.code.size());
        EXPECT_EQ(cpuregs[0], c.want_eax);
        EXPECT_EQ(cpuregs[1], c.want_ecx);
        EXPECT_EQ(cpuregs[6], c.want_esi);
        EXPECT_EQ(cpuregs[7], c.want_edi);
        if (!c.want.empty()) {
            EXPECT_EQ(bytes_at(c.dst_at, c.want.size()), c.want);
        }
        if (c.want_zf) {
            EXPECT_EQ((eflags & kZf) != 0, *c.want_zf);
        }
    }
}

// A count of 0x10000 under 0x67: the whole segment in one instruction, every iteration counted.
TEST_F(StringsIo, AddressSize32RunsAFullSegmentCount) {
    for (uint32_t k = 0; k < 0x10000; ++k) vmmemaddr[kDs + k] = static_cast<uint8_t>(k * 7 + 1);
    place_code({0x67, 0xF3, 0xA4});
    cpuregs[1] = 0x10000;
    run(0x10000);
    EXPECT_EQ(tsc, 0x10000u);
    EXPECT_EQ(eip, 0xF003u);
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(cpuregs[6], 0x10000u);
    EXPECT_EQ(cpuregs[7], 0x10000u);
    EXPECT_EQ(bytes_at(kEs, 0x10000), bytes_at(kDs, 0x10000));
}

// A long rep stops at the pacing point on its own first byte, with its state in the registers,
// and the next start finishes it; every iteration counts once. movsb goes in runs, cmpsb one
// element at a time.
TEST_F(StringsIo, RepYieldsAtThePacingPointAndResumes) {
    const std::vector<uint8_t> codes[] = {
        {0x64, 0xF3, 0xA4, 0x90},  // fs: rep movsb; nop
        {0x64, 0xF3, 0xA6, 0x90},  // fs: repe cmpsb; nop (over equal bytes)
    };
    for (const std::vector<uint8_t>& code : codes) {
        SCOPED_TRACE(code[2] == 0xA4 ? "movsb" : "cmpsb");
        TearDown();
        SetUp();
        const bool copies = code[2] == 0xA4;
        for (uint32_t k = 0; k < 0x100; ++k) {
            vmmemaddr[kFs + k] = static_cast<uint8_t>(k + 1);
            if (!copies) vmmemaddr[kEs + k] = static_cast<uint8_t>(k + 1);
        }
        place_bytes(kCode, code);
        cpuregs[1] = 0x100;
        run(10);
        EXPECT_EQ(tsc, 10u);
        EXPECT_EQ(eip, 0xF000u);  // on the override prefix, so the resumed instruction keeps its source
        EXPECT_EQ(cpuregs[1], 0xF6u);
        EXPECT_EQ(cpuregs[6], 10u);
        EXPECT_EQ(cpuregs[7], 10u);
        if (copies) {
            EXPECT_EQ(vmmemaddr[kEs + 9], 10);
            EXPECT_EQ(vmmemaddr[kEs + 10], 0);
        }

        run(0xF6);
        EXPECT_EQ(tsc, 0x100u);
        EXPECT_EQ(eip, 0xF003u);
        EXPECT_EQ(cpuregs[1], 0u);
        EXPECT_EQ(cpuregs[6], 0x100u);
        EXPECT_EQ(bytes_at(kEs, 0x100), bytes_at(kFs, 0x100));
        run(1);  // the nop after it
        EXPECT_EQ(eip, 0xF004u);
        EXPECT_EQ(tsc, 0x101u);
    }
}

// Each access to a device's memory lets the embedder's function run, which may change the
// machine: the rep ends its dispatch there and goes on in the next, still counting exactly.
// Here the device stops the machine at its second write: the rep stops after that iteration.
TEST_F(StringsIo, RepIntoDeviceMemoryCountsEveryIteration) {
    static std::vector<std::pair<uint32_t, uint64_t>> writes;
    writes.clear();
    Device screen{};
    screen.access = [](Device*, uint32_t address, uint32_t size, int write, uint64_t value) -> uint64_t {
        if (write) writes.emplace_back(address, value);
        if (writes.size() == 2) vmrun = 0;
        EXPECT_EQ(size, 2u);
        return 0;
    };
    ASSERT_EQ(AddRange(&screen.memranges, 0xB8000, 0xBFFFF), 1);
    ASSERT_EQ(AddDevice(&screen), 1);
    cpusregs[0] = 0xB800;
    cpuregs[0] = 0x0741;
    cpuregs[1] = 4;
    cpuregs[7] = 0x10;
    place_code({0xF3, 0xAB, 0x90});
    run(5);
    EXPECT_EQ(tsc, 2u);
    EXPECT_EQ(eip, 0xF000u);
    EXPECT_EQ(cpuregs[1], 2u);
    EXPECT_EQ(cpuregs[7], 0x14u);

    vmrun = 1;
    run(3);
    EXPECT_EQ(tsc, 5u);
    EXPECT_EQ(eip, 0xF003u);
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(cpuregs[7], 0x18u);
    const std::vector<std::pair<uint32_t, uint64_t>> want = {
        {0xB8010, 0x0741}, {0xB8012, 0x0741}, {0xB8014, 0x0741}, {0xB8016, 0x0741}};
    EXPECT_EQ(writes, want);
}

// Runs of plain RAM go at once; where a run meets a device's granule or the end of guest memory
// the rest goes element by element, so that every device access and every unmapped byte is as
// the single steps would make it. The device here holds es:1000-1FFF in a shadow of its own.
struct BoundaryCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eflags_in;
    uint16_t ds;
    uint32_t ecx, esi, edi;
    uint32_t first, length;  // the destination's lowest linear address and its bytes
    uint32_t device_bytes;   // how many of them the device takes
};

TEST_F(StringsIo, RepRunsStopAtDevicesAndTheEndOfMemory) {
    static constexpr uint32_t kLow = kEs + 0x1000, kHigh = kEs + 0x1FFF;
    static uint8_t shadow[0x1000];
    static uint32_t device_bytes;
    Device store{};
    store.access = [](Device*, uint32_t address, uint32_t size, int write, uint64_t value) -> uint64_t {
        uint64_t v = 0;
        for (uint32_t k = 0; k < size; ++k) {
            const uint32_t a = address + k;
            if (a < kLow || a > kHigh) continue;
            if (write) {
                shadow[a - kLow] = static_cast<uint8_t>(value >> (8 * k));
                ++device_bytes;
            } else {
                v |= uint64_t{shadow[a - kLow]} << (8 * k);
            }
        }
        return v;
    };
    ASSERT_EQ(AddRange(&store.memranges, kLow, kHigh), 1);
    ASSERT_EQ(AddDevice(&store), 1);
    const auto view = [](uint32_t a) { return a >= kLow && a <= kHigh ? shadow[a - kLow] : vmmemaddr[a]; };

    const BoundaryCase cases[] = {
        {"rep movsb from RAM through the device into RAM again", {0xF3, 0xA4}, 0, kDs >> 4, 0x1020, 0x100,
         0x0FF0, kEs + 0x0FF0, 0x1020, 0x1000},
        {"rep movsw walking down from RAM through the device into RAM again", {0xF3, 0xA5}, kDf, kDs >> 4,
         0x808, 0x1106, 0x2006, kEs + 0x0FF8, 0x1010, 0x1000},
        {"rep movsb from the last bytes of guest memory on past its end", {0xF3, 0xA4}, 0, 0xFFFF, 0x20,
         0, 0x4000, kEs + 0x4000, 0x20, 0},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(shadow, 0, sizeof shadow);
        device_bytes = 0;
        tsc = 0;
        eip = 0xF000;
        place_bytes(kCode, c.code);
        const uint32_t bytes = c.length / c.ecx;
        const uint32_t source_low = uint32_t{c.ds} * 16 + c.esi - ((c.eflags_in & kDf) ? c.length - bytes : 0);
        std::vector<uint8_t> want(c.length);
        for (uint32_t k = 0; k < c.length; ++k) {
            const uint32_t a = source_low + k;
            if (a < kMemory) vmmemaddr[a] = static_cast<uint8_t>(0x37 * k + 1);
            want[k] = a < kMemory ? vmmemaddr[a] : 0xFF;
        }
        cpusregs[3] = c.ds;
        eflags = 0x0002 | c.eflags_in;
        cpuregs[1] = c.ecx;
        cpuregs[6] = c.esi;
        cpuregs[7] = c.edi;
        run(c.ecx);
        EXPECT_EQ(tsc, c.ecx);
        EXPECT_EQ(eip, 0xF002u);
        EXPECT_EQ(cpuregs[1], 0u);
        std::vector<uint8_t> got(c.length);
        for (uint32_t k = 0; k < c.length; ++k) got[k] = view(c.first + k);
        EXPECT_EQ(got, want);
        EXPECT_EQ(device_bytes, c.device_bytes);
    }
}

// A word or dword crossing offset FFFF faults with 13 before the iteration touches anything;
// the pushed ip is the instruction's first byte, and the registers are those the iterations
// before it left.
struct FaultCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t ecx, esi, edi;
    uint64_t iterations_before;
    uint32_t want_ecx, want_esi, want_edi;
};

TEST_F(StringsIo, StringAccessAcrossTheSegmentEndFaultsWith13) {
    const FaultCase cases[] = {
        {"movsw with si FFFF", {0xA5}, 9, 0xFFFF, 0x10, 0, 9, 0xFFFF, 0x10},
        {"movsw with di FFFF leaves the source unread and si as it was", {0xA5}, 9, 0x10, 0xFFFF, 0,
         9, 0x10, 0xFFFF},
        {"rep movsw reaching si FFFF after three words", {0xF3, 0xA5}, 5, 0xFFF9, 0x10, 3, 2, 0xFFFF,
         0x16},
        {"66 stosd with di FFFD", {0x66, 0xAB}, 0, 0, 0xFFFD, 0, 0, 0, 0xFFFD},
        {"67 lodsb with esi 10000", {0x67, 0xAC}, 0, 0x10000, 0, 0, 0, 0x10000, 0},
        {"67 rep stosb past edi FFFF", {0x67, 0xF3, 0xAA}, 4, 0, 0xFFFE, 2, 2, 0, 0x10000},
        {"rep cmpsw with di FFFF", {0x26, 0xF3, 0xA7}, 3, 0x10, 0xFFFF, 0, 3, 0x10, 0xFFFF},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        vmmemaddr[4 * 13] = 0x00;  // vector 13: 0500:0000
        vmmemaddr[4 * 13 + 1] = 0x00;
        vmmemaddr[4 * 13 + 2] = 0x00;
        vmmemaddr[4 * 13 + 3] = 0x05;
        place_bytes(kCode, c.code);
        cpuregs[1] = c.ecx;
        cpuregs[6] = c.esi;
        cpuregs[7] = c.edi;
        cpuregs[0] = 0x11223344;
        const std::vector<uint8_t> target = bytes_at(kEs + 0xFFF0, 0x10);
        run(static_cast<uint32_t>(c.iterations_before + 1));
        EXPECT_EQ(tsc, c.iterations_before + 1);
        EXPECT_EQ(cpusregs[1], 0x0500);
        EXPECT_EQ(eip, 0u);
        EXPECT_EQ(cpuregs[4], 0x00FAu);
        EXPECT_EQ(word_at(kSs + 0xFA), 0xF000);  // the first byte, prefixes included
        EXPECT_EQ(word_at(kSs + 0xFC), 0xF000);
        EXPECT_EQ(cpuregs[1], c.want_ecx);
        EXPECT_EQ(cpuregs[6], c.want_esi);
        EXPECT_EQ(cpuregs[7], c.want_edi);
        if (c.iterations_before == 0) {
            EXPECT_EQ(bytes_at(kEs + 0xFFF0, 0x10), target);
        }
    }
}

// ---- Ports: a device that claims ports and logs every call of its port function.
struct PortCall {
    uint32_t device, port, size;
    int write;
    uint32_t value;
    bool operator==(const PortCall&) const = default;
};
std::vector<PortCall> port_calls;

uint32_t log_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value) {
    const uint32_t n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device->user));
    port_calls.push_back({n, port, size, write, value});
    // A read answers with the port number in every byte position it covers, device first.
    return (n << 28) | (port & 0xFF) * 0x010101u;
}

struct PortCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eax, edx;
    std::vector<PortCall> want_calls;
    uint32_t want_eax;
};

class Ports : public StringsIo {
protected:
    Device first{}, second{};
    void SetUp() override {
        StringsIo::SetUp();
        port_calls.clear();
        first.user = reinterpret_cast<void*>(uintptr_t{1});
        second.user = reinterpret_cast<void*>(uintptr_t{2});
        first.port = second.port = log_port;
        ASSERT_EQ(AddRange(&first.ioranges, 0x60, 0x64), 1);
        ASSERT_EQ(AddRange(&first.ioranges, 0xF0, 0xF3), 1);
        ASSERT_EQ(AddRange(&first.ioranges, 0x3F8, 0x3F8), 1);
        ASSERT_EQ(AddRange(&second.ioranges, 0x3F9, 0x3FF), 1);
        ASSERT_EQ(AddDevice(&first), 1);
        ASSERT_EQ(AddDevice(&second), 1);
    }
};

TEST_F(Ports, InAndOutReachTheDeviceThatClaimsThePort) {
    const PortCase cases[] = {
        {"in al,60h", {0xE4, 0x60}, 0xAABBCCDD, 0, {{1, 0x60, 1, 0, 0}}, 0xAABBCC60},
        {"in ax,F0h: the port byte is not sign-extended", {0xE5, 0xF0}, 0xAABBCCDD, 0,
         {{1, 0xF0, 2, 0, 0}}, 0xAABBF0F0},
        {"66 in eax,dx", {0x66, 0xED}, 0, 0xFFFF0060, {{1, 0x60, 4, 0, 0}}, 0x10606060},
        {"out F2h,ax", {0xE7, 0xF2}, 0x12345678, 0, {{1, 0xF2, 2, 1, 0x5678}}, 0x12345678},
        {"out dx,al", {0xEE}, 0x12345678, 0x3FA, {{2, 0x3FA, 1, 1, 0x78}}, 0x12345678},
        {"66 out dx,eax", {0x66, 0xEF}, 0x12345678, 0x3FC, {{2, 0x3FC, 4, 1, 0x12345678}},
         0x12345678},
        {"in ax,dx across two devices: bytes, low port first", {0xED}, 0, 0x3F8,
         {{1, 0x3F8, 1, 0, 0}, {2, 0x3F9, 1, 0, 0}}, 0xF9F8},
        {"out dx,ax across two devices", {0xEF}, 0xBEEF, 0x3F8,
         {{1, 0x3F8, 1, 1, 0xEF}, {2, 0x3F9, 1, 1, 0xBE}}, 0xBEEF},
        {"66 in eax,dx half claimed: the unclaimed bytes read all ones", {0x66, 0xED}, 0, 0x63,
         {{1, 0x63, 1, 0, 0}, {1, 0x64, 1, 0, 0}}, 0xFFFF6463},
        {"in ax,dx on an unclaimed port reads all ones", {0xED}, 0xAABB0000, 0x1234, {}, 0xAABBFFFF},
        {"out on an unclaimed port goes nowhere", {0xE6, 0x10}, 0x55, 0, {}, 0x55},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.what);
        port_calls.clear();
        tsc = 0;
        eip = 0xF000;
        place_bytes(kCode, c.code);
        cpuregs[0] = c.eax;
        cpuregs[2] = c.edx;
        run(1);
        EXPECT_EQ(eip, 0xF000u + c.code.size());
        EXPECT_EQ(port_calls, c.want_calls);
        EXPECT_EQ(cpuregs[0], c.want_eax);
    }
}

TEST_F(Ports, InsAndOutsMoveBetweenPortAndMemory) {
    cpuregs[2] = 0x62;
    cpuregs[1] = 2;
    cpuregs[7] = 0x40;
    place_code({0xF3, 0x6D});  // rep insw
    run(2);
    EXPECT_EQ(port_calls, (std::vector<PortCall>{{1, 0x62, 2, 0, 0}, {1, 0x62, 2, 0, 0}}));
    EXPECT_EQ(bytes_at(kEs + 0x40, 5), (std::vector<uint8_t>{0x62, 0x62, 0x62, 0x62, 0}));
    EXPECT_EQ(cpuregs[1], 0u);
    EXPECT_EQ(cpuregs[7], 0x44u);
    EXPECT_EQ(eip, 0xF002u);
    EXPECT_EQ(tsc, 2u);

    port_calls.clear();
    place(kFs + 0x10, {0xA1, 0xB2, 0xC3});
    cpuregs[2] = 0x3F8;
    cpuregs[1] = 3;
    cpuregs[6] = 0x12;
    eflags |= kDf;
    place_code({0x64, 0xF3, 0x6E});  // fs: rep outsb, walking down
    run(3);
    EXPECT_EQ(port_calls, (std::vector<PortCall>{{1, 0x3F8, 1, 1, 0xC3}, {1, 0x3F8, 1, 1, 0xB2},
                                                 {1, 0x3F8, 1, 1, 0xA1}}));
    EXPECT_EQ(cpuregs[6], 0x0Fu);
    EXPECT_EQ(eip, 0xF005u);
    EXPECT_EQ(tsc, 5u);
}

// ins checks the destination's limit before it reads the port: the read is not repeated when
// the handler returns.
TEST_F(Ports, InsAtTheSegmentEndFaultsBeforeReadingThePort) {
    cpuregs[2] = 0x60;
    cpuregs[7] = 0xFFFF;
    place_code({0x6D});
    run(1);
    EXPECT_TRUE(port_calls.empty());
    EXPECT_EQ(cpuregs[7], 0xFFFFu);
    EXPECT_EQ(word_at(kSs + 0xFA), 0xF000);
}

}  // namespace
