// Guest memory: the guarded reads and writes, the raw RAM and device functions of
// memcalltabread / memcalltabwrite, and the memory-operand accessors of rmcalltab.
#include <algorithm>
#include <iterator>

#include "accessors.h"
#include "core.h"
#include "paging.h"

uint8_t* vmmemaddr;
uint32_t vmmemsize;
uint8_t* vmmemtypetab;
uint32_t vmmemtypetabshf;
uint32_t vmmemtypetabsize;

uint64_t a20_mask = ~uint64_t{0};
uint32_t direct_end;
uint32_t map_granules;

void a20_update() {
    const bool wrap = a20_mask != ~uint64_t{0};
    direct_end = wrap ? std::min<uint32_t>(vmmemsize, 0x100000) : vmmemsize;
    // The granules below 1 MiB; the first one at least, however large.
    const uint32_t low = std::max<uint32_t>(0x100000 >> (vmmemtypetabshf & 31), 1);
    map_granules = wrap ? std::min(vmmemtypetabsize, low) : vmmemtypetabsize;
    // Paged, no linear address is a guest address: everything takes the guarded path.
    if (paging_follow()) direct_end = map_granules = 0;
    loop_resync();
}

void VMn_SetA20(int on) {
    a20_mask = on ? ~uint64_t{0} : 0xFFFFF;
    a20_update();
}

int VMn_GetA20() { return a20_mask == ~uint64_t{0}; }

uint64_t _mem_read_b(uint32_t address) { return guest_read<1>(address); }
uint64_t _mem_read_w(uint32_t address) { return guest_read<2>(address); }
uint64_t _mem_read_d(uint32_t address) { return guest_read<4>(address); }
uint64_t _mem_read_q(uint32_t address) { return guest_read<8>(address); }
void _mem_write_b(uint32_t address, uint64_t value) { guest_write<1>(address, value); }
void _mem_write_w(uint32_t address, uint64_t value) { guest_write<2>(address, value); }
void _mem_write_d(uint32_t address, uint64_t value) { guest_write<4>(address, value); }
void _mem_write_q(uint32_t address, uint64_t value) { guest_write<8>(address, value); }

namespace {

// The device whose number the map holds for the address, or null. Beyond guest memory nothing
// is mapped, whatever the last granule's mark says (a range clamped to the end marks the granule
// that holds vmmemsize). The map and dev_n are the embedder's to write, so a mark counts only
// when it names a registered slot of devicetab.
Device* device_at(uint32_t address) {
    if (address >= vmmemsize) return nullptr;
    // The whole map: the address is physical (after the A20 gate), so the part of the map the
    // fast paths use would only hide devices from paged accesses.
    const uint32_t granule = address >> (vmmemtypetabshf & 31);
    const uint32_t mark = granule < vmmemtypetabsize ? vmmemtypetab[granule] : 0;
    return mark != 0 && mark <= dev_n && mark <= std::size(devicetab) ? devicetab[mark - 1] : nullptr;
}

// The low `Bytes` bytes set: all ones for a read of an absent device, the kept part of a value.
template <unsigned Bytes>
constexpr uint64_t width_mask = Bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * Bytes)) - 1;

template <unsigned Bytes>
uint64_t dev_read(uint32_t linear) {
    const auto address = static_cast<uint32_t>(linear & a20_mask);
    Device* device = device_at(address);
    if (!device || !device->access) return width_mask<Bytes>;
    return embedder_call([=] { return device->access(device, address, Bytes, 0, 0); }) & width_mask<Bytes>;
}

template <unsigned Bytes>
void dev_write(uint32_t linear, uint64_t value) {
    const auto address = static_cast<uint32_t>(linear & a20_mask);
    Device* device = device_at(address);
    if (!device || !device->access) return;
    embedder_call([=] { device->access(device, address, Bytes, 1, value & width_mask<Bytes>); });
}

}  // namespace

// Byte by byte, each byte checked on its own; 64-bit sums so that an access near 4 GiB does
// not wrap back into guest memory. With the A20 gate off a byte's address is taken modulo
// 1 MiB, and a byte that wrapped goes where its wrapped address lies, RAM or device.
namespace {

bool wrapped_to_device(uint64_t a, uint64_t wrapped) {
    return wrapped != a && memory_type(static_cast<uint32_t>(wrapped)) != 0;
}

}  // namespace

uint64_t guest_read_slow(uint32_t address, unsigned bytes) {
    if (paging_on) return paged_read(address, bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        const uint64_t a = uint64_t{address} + i, w = a & a20_mask;
        const uint64_t byte = wrapped_to_device(a, w) ? dev_read<1>(static_cast<uint32_t>(w))
                              : w < vmmemsize        ? vmmemaddr[w]
                                                     : 0xFF;
        value |= byte << (8 * i);
    }
    return value;
}

void guest_write_slow(uint32_t address, unsigned bytes, uint64_t value) {
    if (paging_on) {
        paged_write(address, bytes, value);
        return;
    }
    for (unsigned i = 0; i < bytes; ++i) {
        const uint64_t a = uint64_t{address} + i, w = a & a20_mask;
        const auto byte = static_cast<uint8_t>(value >> (8 * i));
        if (wrapped_to_device(a, w)) dev_write<1>(static_cast<uint32_t>(w), byte);
        else if (w < vmmemsize) vmmemaddr[w] = byte;
    }
}

// Within one page, so that the A20 gate (which wraps at 1 MiB, a page boundary) acts once.
uint64_t physical_read(uint32_t address, unsigned bytes) {
    const auto a = static_cast<uint32_t>(address & a20_mask);
    if (device_at(a)) {
        switch (bytes) {
        case 1: return dev_read<1>(a);
        case 2: return dev_read<2>(a);
        case 4: return dev_read<4>(a);
        case 8: return dev_read<8>(a);
        }
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) value |= physical_read(a + i, 1) << (8 * i);
        return value;
    }
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (uint64_t{a} + bytes <= vmmemsize) {
            std::memcpy(&value, vmmemaddr + a, bytes);
            return value;
        }
    }
    for (unsigned i = 0; i < bytes; ++i) {
        const uint64_t at = uint64_t{a} + i;
        value |= uint64_t{at < vmmemsize ? vmmemaddr[at] : uint8_t{0xFF}} << (8 * i);
    }
    return value;
}

void physical_write(uint32_t address, unsigned bytes, uint64_t value) {
    const auto a = static_cast<uint32_t>(address & a20_mask);
    if (device_at(a)) {
        switch (bytes) {
        case 1: return dev_write<1>(a, value);
        case 2: return dev_write<2>(a, value);
        case 4: return dev_write<4>(a, value);
        case 8: return dev_write<8>(a, value);
        }
        for (unsigned i = 0; i < bytes; ++i) physical_write(a + i, 1, value >> (8 * i));
        return;
    }
    for (unsigned i = 0; i < bytes; ++i) {
        const uint64_t at = uint64_t{a} + i;
        if (at < vmmemsize) vmmemaddr[at] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t dev_read_b(uint32_t address) { return dev_read<1>(address); }
uint64_t dev_read_w(uint32_t address) { return dev_read<2>(address); }
uint64_t dev_read_d(uint32_t address) { return dev_read<4>(address); }
uint64_t dev_read_q(uint32_t address) { return dev_read<8>(address); }
void dev_write_b(uint32_t address, uint64_t value) { dev_write<1>(address, value); }
void dev_write_w(uint32_t address, uint64_t value) { dev_write<2>(address, value); }
void dev_write_d(uint32_t address, uint64_t value) { dev_write<4>(address, value); }
void dev_write_q(uint32_t address, uint64_t value) { dev_write<8>(address, value); }

constinit const std::array<MemReader, 8> memcalltabread = {
    _mem_read_b, _mem_read_w, _mem_read_d, _mem_read_q,
    dev_read_b,  dev_read_w,  dev_read_d,  dev_read_q,
};
constinit const std::array<MemWriter, 8> memcalltabwrite = {
    _mem_write_b, _mem_write_w, _mem_write_d, _mem_write_q,
    dev_write_b,  dev_write_w,  dev_write_d,  dev_write_q,
};

namespace {

// A memory operand: the calculator of its form fetches the SIB and displacement bytes, and the
// granule of its first byte sends the whole access to RAM or to the device.
template <unsigned Mod>
uint32_t operand_address() {
    return _call(addrcalltab[adsize * 24 + 8 * Mod + (rmpar & 7)]);
}
// Where the accessors of the address's granule begin in memcalltabread/memcalltabwrite: the
// RAM accessors at 0, the device accessors at 4; the size code is added to it.
inline unsigned accessor_slot(uint32_t address) { return memory_type(address) ? 4 : 0; }

template <unsigned Size, unsigned Mod>
void mem_get() {
    const uint32_t a = operand_address<Mod>();
    ddval = static_cast<uint32_t>(_call1p(memcalltabread[accessor_slot(a) + Size], a));
}

template <unsigned Size, unsigned Mod>
void mem_set() {
    const uint32_t a = operand_address<Mod>();
    _call2p(memcalltabwrite[accessor_slot(a) + Size], a, ddval);
}

}  // namespace

void mem_get_b0() { mem_get<0, 0>(); }
void mem_set_b0() { mem_set<0, 0>(); }
void mem_get_w0() { mem_get<1, 0>(); }
void mem_set_w0() { mem_set<1, 0>(); }
void mem_get_d0() { mem_get<2, 0>(); }
void mem_set_d0() { mem_set<2, 0>(); }
void mem_get_b1() { mem_get<0, 1>(); }
void mem_set_b1() { mem_set<0, 1>(); }
void mem_get_w1() { mem_get<1, 1>(); }
void mem_set_w1() { mem_set<1, 1>(); }
void mem_get_d1() { mem_get<2, 1>(); }
void mem_set_d1() { mem_set<2, 1>(); }
void mem_get_b2() { mem_get<0, 2>(); }
void mem_set_b2() { mem_set<0, 2>(); }
void mem_get_w2() { mem_get<1, 2>(); }
void mem_set_w2() { mem_set<1, 2>(); }
void mem_get_d2() { mem_get<2, 2>(); }
void mem_set_d2() { mem_set<2, 2>(); }
