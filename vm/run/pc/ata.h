// An ATA hard disk as device 0 of the primary channel (1F0h-1F7h, 3F6h; IRQ 14) over a raw
// image: its geometry from its size (16 heads, 63 sectors a track), IDENTIFY DEVICE, READ and
// WRITE SECTORS (20h/21h, 30h/31h) in CHS and LBA addressing, INITIALIZE DEVICE PARAMETERS,
// RECALIBRATE, SEEK, VERIFY, SET FEATURES and SET MULTIPLE accepted. Device 1 is absent; every
// other command is aborted. Writes go to the image file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vm.h"

namespace x86run::pc {

struct AtaDisk {
    Device device{};
    std::FILE* image = nullptr;
    bool writable = false;
    uint64_t sectors = 0;
    uint32_t cylinders = 0, heads = 16, sectors_per_track = 63;
    // Task file.
    uint8_t error = 0, features = 0, count = 0, sector = 0, cylinder_low = 0, cylinder_high = 0;
    uint8_t drive_head = 0xA0, status = 0x50, control = 0;
    // The sector moving through the data port.
    uint8_t buffer[512] = {};
    uint32_t position = 512;      // 512: nothing to move
    bool writing = false;
    uint32_t left = 0;            // sectors still to move in the command
    uint64_t lba = 0;             // the sector in the buffer
    void (*irq)(bool level) = nullptr;
};

// Opens `path` (read-write if it can); false with errno set when it cannot be read or is empty.
bool ata_open(AtaDisk& disk, const char* path);
void ata_close(AtaDisk& disk);
uint32_t ata_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_ata(AtaDisk& disk);

}  // namespace x86run::pc
