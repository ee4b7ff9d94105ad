/*
 * Emulates an ATA disk that moves its data through a port, one 512-byte sector at a time. Port
 * accesses arrive at ata_port, which keeps the task file registers and passes command bytes to
 * command() and data port accesses to data(). A command checks its sector range and prepares the
 * buffer; data() then moves bytes and, at each full sector, stores it or fetches the next. Between
 * accesses the transfer's state lives in AtaDisk. ata_open has to come before disk commands, since
 * it sets the image and its size.
 */
#include "ata.h"

#include <cerrno>
#include <cstring>

namespace x86run::pc {
namespace {

constexpr uint8_t BSY = 0x80, DRDY = 0x40, DSC = 0x10, DRQ = 0x08, ERR = 0x01;
constexpr uint8_t ABRT = 0x04, IDNF = 0x10, UNC = 0x40;

bool slave_selected(const AtaDisk& d) { return d.drive_head & 0x10; }

// Bit 1 of the control register masks interrupts. A request made while it is set is dropped, not
// held until the bit clears.
void raise(AtaDisk& d) {
    if (!(d.control & 2) && d.irq) d.irq(true);
}

void abort_command(AtaDisk& d, uint8_t why = ABRT) {
    d.error = why;
    d.status = DRDY | DSC | ERR;
    // Position 512 closes the data port: with DRQ clear as well, data() moves no bytes and
    // advances no transfer.
    d.position = 512;
    raise(d);
}

void done(AtaDisk& d) {
    d.error = 0;
    d.status = DRDY | DSC;
    raise(d);
}

// The sector the task file names, in LBA or CHS; false when it lies beyond the disk.
bool task_sector(const AtaDisk& d, uint64_t& lba) {
    if (d.drive_head & 0x40) {
        lba = uint64_t{d.drive_head & 0x0Fu} << 24 | uint64_t{d.cylinder_high} << 16 | uint64_t{d.cylinder_low} << 8 | d.sector;
    } else {
        const uint32_t cylinder = d.cylinder_low | uint32_t{d.cylinder_high} << 8, head = d.drive_head & 0x0Fu;
        // CHS sectors count from 1, so 0 is refused here, before the subtraction below could wrap.
        if (d.sector == 0 || d.sector > d.sectors_per_track || head >= d.heads) return false;
        // With 16 heads and 63 sectors, cylinder 1, head 0, sector 1 gives (1 * 16 + 0) * 63 + 1 -
        // 1 = 1008.
        lba = (uint64_t{cylinder} * d.heads + head) * d.sectors_per_track + d.sector - 1;
    }
    return lba < d.sectors;
}

// The task file moved on to the sector after `lba`, as after a transfer.
void set_task_sector(AtaDisk& d, uint64_t lba) {
    // The registers end up naming `lba` itself, in the addressing mode the guest chose; the upper
    // four bits of drive_head are kept. In CHS, 1008 gives track 16, thus cylinder 1, head 0,
    // sector 1.
    if (d.drive_head & 0x40) {
        d.sector = static_cast<uint8_t>(lba);
        d.cylinder_low = static_cast<uint8_t>(lba >> 8);
        d.cylinder_high = static_cast<uint8_t>(lba >> 16);
        d.drive_head = static_cast<uint8_t>((d.drive_head & 0xF0) | ((lba >> 24) & 0x0F));
        return;
    }
    const uint64_t track = lba / d.sectors_per_track;
    d.sector = static_cast<uint8_t>(lba % d.sectors_per_track + 1);
    const uint64_t cylinder = track / d.heads;
    d.drive_head = static_cast<uint8_t>((d.drive_head & 0xF0) | (track % d.heads));
    d.cylinder_low = static_cast<uint8_t>(cylinder);
    d.cylinder_high = static_cast<uint8_t>(cylinder >> 8);
}

bool read_sector(AtaDisk& d, uint64_t lba) {
    // Seeking every time keeps sectors independent of the last file position, and C requires it
    // when a stream turns from writing to reading.
    return std::fseek(d.image, static_cast<long>(lba * 512), SEEK_SET) == 0 &&
           std::fread(d.buffer, 1, 512, d.image) == 512;
}

// The flush makes an error that stdio would report later count against this sector, while the
// guest can still be told.
bool write_sector(AtaDisk& d, uint64_t lba) {
    return std::fseek(d.image, static_cast<long>(lba * 512), SEEK_SET) == 0 &&
           std::fwrite(d.buffer, 1, 512, d.image) == 512 && std::fflush(d.image) == 0;
}

void put_string(uint16_t* words, unsigned first, unsigned count, const char* text) {
    // Two characters a word, the first in the high byte, blank-padded.
    for (unsigned k = 0; k < count; ++k) {
        const size_t n = std::strlen(text);
        // "1.0" in four words becomes 312Eh, 3020h, 2020h, 2020h.
        const char a = 2 * k < n ? text[2 * k] : ' ', b = 2 * k + 1 < n ? text[2 * k + 1] : ' ';
        words[first + k] = static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
    }
}

void identify(AtaDisk& d) {
    uint16_t w[256] = {};
    w[0] = 0x0040;  // fixed disk
    w[1] = static_cast<uint16_t>(d.cylinders);
    w[3] = static_cast<uint16_t>(d.heads);
    w[4] = static_cast<uint16_t>(512 * d.sectors_per_track);  // the old unformatted bytes a track and
    w[5] = 512;                                                // a sector, which BIOSes still read
    w[6] = static_cast<uint16_t>(d.sectors_per_track);
    put_string(w, 10, 10, "X86RUN0001");
    put_string(w, 23, 4, "1.0");
    put_string(w, 27, 20, "x86run raw image");
    w[47] = 0x8001;  // one sector per READ MULTIPLE
    w[49] = 0x0200;  // LBA
    w[53] = 0x0001;  // words 54-58 valid
    w[54] = static_cast<uint16_t>(d.cylinders);
    w[55] = static_cast<uint16_t>(d.heads);
    w[56] = static_cast<uint16_t>(d.sectors_per_track);
    const uint64_t chs = uint64_t{d.cylinders} * d.heads * d.sectors_per_track;
    w[57] = static_cast<uint16_t>(chs);
    w[58] = static_cast<uint16_t>(chs >> 16);
    // 28-bit addressing can name no more sectors than this, so a larger count is capped.
    const uint64_t lba28 = d.sectors < 0x0FFFFFFF ? d.sectors : 0x0FFFFFFF;
    w[60] = static_cast<uint16_t>(lba28);
    w[61] = static_cast<uint16_t>(lba28 >> 16);
    w[80] = 0x0010;  // ATA-1 to ATA-4
    for (unsigned k = 0; k < 256; ++k) {
        d.buffer[2 * k] = static_cast<uint8_t>(w[k]);
        d.buffer[2 * k + 1] = static_cast<uint8_t>(w[k] >> 8);
    }
    d.position = 0;
    d.writing = false;
    // Zero sectors left while DRQ is set is how data() tells IDENTIFY from a sector transfer.
    d.left = 0;
    d.status = DRDY | DSC | DRQ;
    raise(d);
}

// The next sector of a READ SECTORS into the buffer, or the command's end.
void next_read(AtaDisk& d) {
    // Used for the first sector by command() and for later ones by data(), so an unreadable sector
    // ends the command wherever it occurs.
    if (!read_sector(d, d.lba)) return abort_command(d, UNC);
    d.position = 0;
    d.writing = false;
    d.status = DRDY | DSC | DRQ;
    raise(d);
}

void command(AtaDisk& d, uint8_t c) {
    if (slave_selected(d)) return;  // no device 1: nothing answers
    if (d.irq) d.irq(false);
    // A count register of 0 asks for 256 sectors.
    const uint32_t count = d.count ? d.count : 256;
    switch (c) {
        case 0xEC: return identify(d);
        case 0x20: case 0x21: case 0x30: case 0x31: case 0x40: case 0x41: {
            uint64_t lba = 0;
            // The whole range is checked before anything moves, so a request running past the end
            // transfers nothing.
            if (!task_sector(d, lba) || lba + count > d.sectors) return abort_command(d, IDNF);
            d.lba = lba;
            d.left = count;
            if (c >= 0x40) {  // VERIFY: nothing moves
                set_task_sector(d, lba + count - 1);
                d.count = 0;
                return done(d);
            }
            if (c >= 0x30) {
                if (!d.writable) return abort_command(d);
                d.position = 0;
                d.writing = true;
                d.status = DRDY | DSC | DRQ;  // the first sector is asked for without an interrupt
                return;
            }
            return next_read(d);
        }
        case 0x91:  // INITIALIZE DEVICE PARAMETERS: the geometry is the disk's own
        case 0x10: case 0x70: case 0xEF: case 0xC6: case 0xE0: case 0xE1: case 0xE5: case 0xE7:
            return done(d);
        default: return abort_command(d);
    }
}

// A byte pair through the data port.
uint32_t data(AtaDisk& d, bool write, uint32_t value, uint32_t size) {
    uint32_t result = 0;
    // Bytes go low first. An access stops at the sector's end, so one access never spans two
    // sectors.
    for (uint32_t k = 0; k < size && d.position < 512; ++k) {
        if (write) d.buffer[d.position] = static_cast<uint8_t>(value >> (8 * k));
        else result |= uint32_t{d.buffer[d.position]} << (8 * k);
        ++d.position;
    }
    if (d.position < 512 || !(d.status & DRQ)) return result;
    // A whole sector moved.
    if (d.writing) {
        if (!write_sector(d, d.lba)) {
            abort_command(d, UNC);
            return result;
        }
    }
    if (d.left == 0) {  // IDENTIFY
        d.status = DRDY | DSC;
        return result;
    }
    // Runs before lba advances, so the registers name the sector just moved.
    set_task_sector(d, d.lba);
    --d.left;
    // A count of 0 wraps to 255 here and is back at 0 after 256 sectors.
    --d.count;
    ++d.lba;
    if (d.left == 0) {
        d.status = DRDY | DSC;
        // A read already interrupted when this sector became ready; a write interrupts after each
        // sector is stored. Three sectors thus give three interrupts either way.
        if (d.writing) raise(d);
        return result;
    }
    if (d.writing) {
        // DRQ is still set, so rewinding the buffer is enough to accept the next sector.
        d.position = 0;
        raise(d);
    } else {
        next_read(d);
    }
    return result;
}

}  // namespace

bool ata_open(AtaDisk& d, const char* path) {
    d.image = std::fopen(path, "r+b");
    d.writable = d.image != nullptr;
    // Without write access the disk still opens, and write commands are aborted.
    if (!d.image) d.image = std::fopen(path, "rb");
    if (!d.image) return false;
    if (std::fseek(d.image, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(d.image);
    // Also catches the -1 ftell returns on failure.
    if (size < 512) {
        errno = EINVAL;
        return false;
    }
    d.sectors = static_cast<uint64_t>(size) / 512;
    // A tail shorter than a sector is ignored, and cylinders round down: 20480 sectors / 1008
    // gives 20. Sectors past the last whole cylinder stay reachable by LBA.
    const uint64_t cylinders = d.sectors / (d.heads * d.sectors_per_track);
    d.cylinders = static_cast<uint32_t>(cylinders == 0 ? 1 : cylinders > 16383 ? 16383 : cylinders);
    return true;
}

void ata_close(AtaDisk& d) {
    if (d.image) std::fclose(d.image);
    // Clearing the pointer makes a second close harmless.
    d.image = nullptr;
}

uint32_t ata_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value) {
    AtaDisk& d = *static_cast<AtaDisk*>(device->user);
    const uint8_t v = static_cast<uint8_t>(value);
    // Tested first, because 3F6h & 7 is 6 and would otherwise reach the drive/head register.
    if (port == 0x3F6) {
        if (!write) return slave_selected(d) ? 0 : d.status;  // the alternate status: no interrupt cleared
        if (v & 4) {
            // The reset finishes only when a later write clears bit 2, so the old control value
            // must be compared before it is replaced below.
            d.status = BSY;  // held in reset while SRST is set
        } else if (d.control & 4) {  // SRST released: the reset completes
            d.status = DRDY | DSC;
            d.error = 1;  // diagnostic passed
            d.count = d.sector = 1;
            d.cylinder_low = d.cylinder_high = 0;
            d.drive_head = 0xA0;
            d.position = 512;
        }
        d.control = v;
        return 0;
    }
    // With device 1 selected nothing drives the registers: they read 0 (the drive/head register
    // is the host's own latch).
    const bool absent = slave_selected(d) && (port & 7) != 6;
    // Writes go on: the registers are stored even with device 1 selected, but command() ignores
    // the command byte.
    if (absent && !write) return 0;
    switch (port & 7) {
        case 0:
            if (absent) return 0;
            return data(d, write, value, size);
        case 1: if (write) d.features = v; return d.error;
        case 2: if (write) d.count = v; return d.count;
        case 3: if (write) d.sector = v; return d.sector;
        case 4: if (write) d.cylinder_low = v; return d.cylinder_low;
        case 5: if (write) d.cylinder_high = v; return d.cylinder_high;
        // Bits 7 and 5 always read back as 1.
        case 6: if (write) d.drive_head = v | 0xA0; return d.drive_head;
        default:
            if (write) {
                command(d, v);
                return 0;
            }
            if (d.irq) d.irq(false);  // reading the status ends the interrupt request
            return d.status;
    }
}

bool add_ata(AtaDisk& d) {
    d.device = Device{};
    // The port handler finds its disk through this pointer, so `d` must stay at the same address
    // while the device is in use.
    d.device.user = &d;
    d.device.port = ata_port;
    if (!AddRange(&d.device.ioranges, 0x1F0, 0x1F7) || !AddRange(&d.device.ioranges, 0x3F6, 0x3F6)) return false;
    return AddDevice(&d.device) == 1;
}

}  // namespace x86run::pc
