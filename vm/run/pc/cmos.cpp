#include "cmos.h"

namespace x86run::pc {
namespace {

constexpr uint8_t kStatusA = 0x0A, kStatusB = 0x0B, kStatusC = 0x0C, kStatusD = 0x0D;

uint8_t bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }

bool leap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct Clock {
    uint32_t year, month, day, weekday, hour, minute, second;
};

// The clock `seconds` after the start, 1990-01-01 00:00:00, a Monday.
Clock clock_at(uint64_t seconds) {
    Clock c{};
    c.second = static_cast<uint32_t>(seconds % 60);
    c.minute = static_cast<uint32_t>(seconds / 60 % 60);
    c.hour = static_cast<uint32_t>(seconds / 3600 % 24);
    uint64_t days = seconds / 86400;
    c.weekday = static_cast<uint32_t>((days + 1) % 7) + 1;  // 1 Sunday .. 7 Saturday
    c.year = 1990;
    while (days >= (leap(c.year) ? 366u : 365u)) days -= leap(c.year++) ? 366 : 365;
    static const uint32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    c.month = 1;
    for (uint32_t m = 0; m < 12; ++m) {
        const uint32_t length = lengths[m] + (m == 1 && leap(c.year) ? 1 : 0);
        if (days < length) break;
        days -= length;
        ++c.month;
    }
    c.day = static_cast<uint32_t>(days) + 1;
    return c;
}

uint8_t clock_register(const Cmos& cmos, uint8_t index, uint64_t us) {
    const Clock c = clock_at(us / 1000000);
    const bool binary = cmos.ram[kStatusB] & 4, hours24 = cmos.ram[kStatusB] & 2;
    const auto shown = [&](uint32_t v) { return binary ? static_cast<uint8_t>(v) : bcd(v); };
    switch (index) {
        case 0x00: return shown(c.second);
        case 0x02: return shown(c.minute);
        case 0x04: {
            if (hours24) return shown(c.hour);
            const uint32_t h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
            return static_cast<uint8_t>(shown(h12) | (c.hour >= 12 ? 0x80 : 0));
        }
        case 0x06: return shown(c.weekday);
        case 0x07: return shown(c.day);
        case 0x08: return shown(c.month);
        case 0x09: return shown(c.year % 100);
        case 0x32: return shown(c.year / 100);
        default: return cmos.ram[index];
    }
}

// The periodic interrupt's period in microseconds, from status A's rate bits (0 for off).
uint64_t periodic_us(const Cmos& cmos) {
    const unsigned rate = cmos.ram[kStatusA] & 0x0F;
    if (rate == 0) return 0;
    const unsigned shift = rate < 3 ? rate + 7 : rate - 1;  // 1 and 2 are the fast 256 and 128 ticks
    return (uint64_t{1000000} << shift) / 32768;
}

}  // namespace

void cmos_configure(Cmos& cmos, uint32_t memory_kb, bool disk, uint32_t cylinders, uint32_t heads,
                    uint32_t sectors) {
    uint8_t* r = cmos.ram;
    r[kStatusA] = 0x26;  // 32.768 kHz time base, 1024 Hz periodic rate
    r[kStatusB] = 0x02;  // 24 hours, BCD, no interrupts
    r[kStatusD] = 0x80;  // the battery is good
    r[0x10] = 0x00;      // no diskette drives
    r[0x12] = disk ? 0xF0 : 0x00;  // drive C: of the extended type in 19h
    r[0x19] = disk ? 47 : 0;
    r[0x14] = 0x00;      // no diskette, no coprocessor, an EGA/VGA display
    r[0x15] = 640 & 0xFF;
    r[0x16] = 640 >> 8;
    const uint32_t extended = memory_kb > 1024 ? memory_kb - 1024 : 0;
    const uint32_t shown = extended > 0xFFFF ? 0xFFFF : extended;
    r[0x17] = r[0x30] = static_cast<uint8_t>(shown);
    r[0x18] = r[0x31] = static_cast<uint8_t>(shown >> 8);
    // Memory above 16 MiB in 64 KiB blocks, where the BIOSes of this family look for it.
    const uint32_t above16 = memory_kb > 16384 ? (memory_kb - 16384) / 64 : 0;
    r[0x34] = static_cast<uint8_t>(above16);
    r[0x35] = static_cast<uint8_t>(above16 >> 8);
    // The disk's geometry in the user-defined type's bytes.
    r[0x1B] = static_cast<uint8_t>(cylinders);
    r[0x1C] = static_cast<uint8_t>(cylinders >> 8);
    r[0x1D] = static_cast<uint8_t>(heads);
    r[0x23] = static_cast<uint8_t>(sectors);
    // Boot from the hard disk first (the bytes the Bochs BIOS reads), no diskette signature check.
    r[0x2D] = 0x20;
    r[0x3D] = 0x02;
    r[0x38] = 0x01;
    cmos_checksum(cmos);
}

void cmos_checksum(Cmos& cmos) {
    uint32_t sum = 0;
    for (unsigned k = 0x10; k <= 0x2D; ++k) sum += cmos.ram[k];
    cmos.ram[0x2E] = static_cast<uint8_t>(sum >> 8);
    cmos.ram[0x2F] = static_cast<uint8_t>(sum);
}

void cmos_service(Cmos& cmos) {
    const uint64_t now = cmos.now_us ? cmos.now_us() : 0;
    const uint64_t before = cmos.last_service_us;
    cmos.last_service_us = now;
    uint8_t flags = 0;
    if (const uint64_t p = periodic_us(cmos); p && now / p != before / p) flags |= 0x40;
    if (now / 1000000 != before / 1000000) flags |= 0x10;
    if (!flags) return;
    cmos.ram[kStatusC] |= flags;
    if (cmos.ram[kStatusB] & flags & 0x50) {
        cmos.ram[kStatusC] |= 0x80;
        if (cmos.irq8) cmos.irq8();
    }
}

uint32_t cmos_port(Device* device, uint32_t port, uint32_t, int write, uint32_t value) {
    Cmos& cmos = *static_cast<Cmos*>(device->user);
    if ((port & 1) == 0) {
        if (write) cmos.index = static_cast<uint8_t>(value & 0x7F);
        return 0xFF;
    }
    const uint8_t index = cmos.index;
    const uint64_t us = cmos.now_us ? cmos.now_us() : 0;
    if (write) {
        if (index == kStatusC || index == kStatusD) return 0;  // read only
        if (index == kStatusA) {
            cmos.ram[index] = static_cast<uint8_t>((value & 0x7F) | (cmos.ram[index] & 0x80));
            return 0;
        }
        // The clock counts machine time: setting it is not modelled (the alarm bytes are kept).
        if ((index <= 9 && index != 1 && index != 3 && index != 5) || index == 0x32) return 0;
        cmos.ram[index] = static_cast<uint8_t>(value);
        return 0;
    }
    if (index == kStatusA) return (cmos.ram[kStatusA] & 0x7F) | (us % 1000000 >= 1000000 - 244 ? 0x80 : 0);
    if (index == kStatusC) {
        const uint8_t c = cmos.ram[kStatusC];
        cmos.ram[kStatusC] = 0;
        return c;
    }
    return clock_register(cmos, index, us);
}

bool add_cmos(Cmos& cmos) {
    cmos.device = Device{};
    cmos.device.user = &cmos;
    cmos.device.port = cmos_port;
    if (!AddRange(&cmos.device.ioranges, 0x70, 0x71)) return false;
    return AddDevice(&cmos.device) == 1;
}

}  // namespace x86run::pc
