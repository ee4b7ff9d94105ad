// The MC146818 real-time clock and its CMOS RAM at 70h (index; bit 7 masks NMI) and 71h. The
// clock counts in the machine's own time from a fixed start (1 January 1990, 00:00:00), so a run
// sees the same dates every time; it shows BCD or binary and 12 or 24 hours as status register
// B selects. Status A's update-in-progress bit is set in the last 244 us of each second; the
// periodic and update-ended interrupts raise IRQ 8 through status C. The configuration bytes of
// an AT: the diskette and disk types, the equipment byte, base and extended memory, with the
// checksum over 10h-2Dh at 2Eh/2Fh that BIOSes verify.
#pragma once

#include <cstdint>

#include "vm.h"

namespace x86run::pc {

struct Cmos {
    Device device{};
    uint8_t ram[128] = {};
    uint8_t index = 0;
    uint64_t (*now_us)() = nullptr;  // microseconds of machine time; the PC's, or a test's
    void (*irq8)() = nullptr;
    uint64_t last_service_us = 0;
};

// The configuration of a PC with `memory_kb` KiB in all (640 of them below 1 MiB) and a hard
// disk of `disk_type` (0 none, 47 a user-defined type) with its geometry.
void cmos_configure(Cmos& cmos, uint32_t memory_kb, bool disk, uint32_t cylinders, uint32_t heads,
                    uint32_t sectors);
// Recomputes the checksum at 2Eh/2Fh.
void cmos_checksum(Cmos& cmos);
// The periodic and update-ended interrupts due since the last call.
void cmos_service(Cmos& cmos);
uint32_t cmos_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_cmos(Cmos& cmos);

}  // namespace x86run::pc
