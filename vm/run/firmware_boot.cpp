// --boot IMAGE: boot code run on the PC with our minimal BIOS in place of a BIOS image. The
// services a boot sector and a boot loader call are the host's: INT 10h's teletype on the text
// screen, INT 13h over the image (CHS and the EDD extensions), INT 12h, INT 15h (the E820 map,
// A20, the configuration table, extended memory), INT 16h from standard input, INT 19h, INT 1Ah;
// the timer's tick is guest code on IRQ 0. The first sector is loaded at 0000:7C00 and entered
// with DL = 80h for a hard disk image or 00h for a diskette image (recognised by its size).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware.h"
#include "firmware_trace.h"
#include "vm.h"

namespace x86run {
namespace {

using namespace firmware;

// ---- Registers as the services see them. ----
uint8_t al() { return static_cast<uint8_t>(cpuregs[0]); }
uint8_t ah() { return static_cast<uint8_t>(cpuregs[0] >> 8); }
uint8_t reg8(unsigned r, bool high) { return static_cast<uint8_t>(cpuregs[r] >> (high ? 8 : 0)); }
uint16_t reg16(unsigned r) { return static_cast<uint16_t>(cpuregs[r]); }
void set16(unsigned r, uint32_t v) { cpuregs[r] = (cpuregs[r] & 0xFFFF0000u) | (v & 0xFFFF); }
void set_ah(uint8_t v) { cpuregs[0] = (cpuregs[0] & 0xFFFF00FFu) | uint32_t{v} << 8; }
void set_al(uint8_t v) { cpuregs[0] = (cpuregs[0] & 0xFFFFFF00u) | v; }
void set_high(unsigned r, uint8_t v) { cpuregs[r] = (cpuregs[r] & 0xFFFF00FFu) | uint32_t{v} << 8; }
void set_low(unsigned r, uint8_t v) { cpuregs[r] = (cpuregs[r] & 0xFFFFFF00u) | v; }
enum : unsigned { AX, CX, DX, BX, SP, BP, SI, DI };
enum : unsigned { ES, CS, SS, DS };

// The flags a service returns in: the frame's flags are not pushed (the host handler returns
// as an iret would), so the carry is set in eflags itself.
void carry(bool on) { eflags = on ? eflags | 1 : eflags & ~1u; }
void zero(bool on) { eflags = on ? eflags | 0x40 : eflags & ~0x40u; }

uint32_t linear(uint16_t segment, uint32_t offset) { return uint32_t{segment} * 16 + (offset & 0xFFFF); }

// Guest memory for the services: the bytes beyond guest memory are not there.
bool copy_in(uint32_t address, const uint8_t* bytes, uint32_t count) {
    if (uint64_t{address} + count > vmmemsize) return false;
    std::memcpy(vmmemaddr + address, bytes, count);
    return true;
}
bool copy_out(uint32_t address, uint8_t* bytes, uint32_t count) {
    if (uint64_t{address} + count > vmmemsize) return false;
    std::memcpy(bytes, vmmemaddr + address, count);
    return true;
}
uint32_t read32(uint32_t address) { return get_word(address) | uint32_t{get_word(address + 2)} << 16; }
void write32(uint32_t address, uint32_t v) {
    put_word(address, static_cast<uint16_t>(v));
    put_word(address + 2, static_cast<uint16_t>(v >> 16));
}

// ---- The boot image. ----
struct BootDisk {
    std::FILE* file = nullptr;
    bool writable = false;
    uint64_t sectors = 0;
    uint32_t cylinders = 0, heads = 0, sectors_per_track = 0;
    uint8_t drive = 0x80;        // 80h a hard disk, 00h a diskette
    uint8_t floppy_type = 0;     // the INT 13h 08h drive type of a diskette
    uint8_t status = 0;          // the last operation's, for function 01h
};
BootDisk disk;

// The diskette formats of a PC by image size: sectors, heads, sectors a track, drive type.
struct FloppyFormat {
    uint32_t sectors, heads, per_track;
    uint8_t type;
};
constexpr FloppyFormat kFloppies[] = {
    {320, 1, 8, 1},   {360, 1, 9, 1},   {640, 2, 8, 1},    {720, 2, 9, 1},
    {1440, 2, 9, 3},  {2400, 2, 15, 2}, {2880, 2, 18, 4},  {5760, 2, 36, 5},
};

bool open_disk(const std::string& path, std::string& error) {
    disk = BootDisk{};
    disk.file = std::fopen(path.c_str(), "r+b");
    disk.writable = disk.file != nullptr;
    if (!disk.file) disk.file = std::fopen(path.c_str(), "rb");
    if (!disk.file || std::fseek(disk.file, 0, SEEK_END) != 0) {
        error = "cannot read " + named(path) + ": " + std::strerror(errno);
        return false;
    }
    const long size = std::ftell(disk.file);
    if (size < 512) {
        error = named(path) + " is no disk image: smaller than one sector";
        return false;
    }
    disk.sectors = static_cast<uint64_t>(size) / 512;
    for (const FloppyFormat& f : kFloppies) {
        if (size == static_cast<long>(f.sectors) * 512) {
            disk.drive = 0x00;
            disk.heads = f.heads;
            disk.sectors_per_track = f.per_track;
            disk.cylinders = f.sectors / (f.heads * f.per_track);
            disk.floppy_type = f.type;
            return true;
        }
    }
    disk.heads = 16;
    disk.sectors_per_track = 63;
    const uint64_t cylinders = disk.sectors / (16 * 63);
    disk.cylinders = static_cast<uint32_t>(cylinders == 0 ? 1 : cylinders > 1024 ? 1024 : cylinders);
    return true;
}

// Moves `count` sectors from `lba` between the image and guest memory at `address`.
uint8_t transfer(uint64_t lba, uint32_t count, uint32_t address, bool write) {
    if (lba + count > disk.sectors) return 0x04;  // sector not found
    if (write && !disk.writable) return 0x03;     // write protected
    uint8_t sector[512];
    for (uint32_t k = 0; k < count; ++k) {
        if (std::fseek(disk.file, static_cast<long>((lba + k) * 512), SEEK_SET) != 0) return 0x04;
        const uint32_t at = address + 512 * k;
        if (write) {
            if (!copy_out(at, sector, 512) || std::fwrite(sector, 1, 512, disk.file) != 512) return 0x04;
        } else {
            if (std::fread(sector, 1, 512, disk.file) != 512 || !copy_in(at, sector, 512)) return 0x04;
        }
    }
    if (write) std::fflush(disk.file);
    return 0;
}

void disk_result(uint8_t status) {
    disk.status = status;
    guest_byte(kBiosData + 0x41) = status;
    guest_byte(kBiosData + 0x74) = status;
    set_ah(status);
    carry(status != 0);
}

// INT 13h 48h: the EDD drive parameters.
void drive_parameters() {
    const uint32_t at = linear(cpusregs[DS], reg16(SI));
    const uint16_t size = get_word(at);
    if (size < 0x1A) return disk_result(0x01);
    put_word(at, 0x1A);
    put_word(at + 2, 0x0002);  // the CHS values are valid
    write32(at + 4, disk.cylinders);
    write32(at + 8, disk.heads);
    write32(at + 12, disk.sectors_per_track);
    write32(at + 16, static_cast<uint32_t>(disk.sectors));
    write32(at + 20, static_cast<uint32_t>(disk.sectors >> 32));
    put_word(at + 24, 512);
    if (size >= 0x1E) {
        put_word(at, 0x1E);
        write32(at + 26, 0xFFFFFFFF);  // no device parameter table
    }
    disk_result(0);
}

int disk_service(void*, uint32_t) {
    const uint8_t function = ah(), drive = reg8(DX, false);
    if (function == 0x00 || function == 0x0D) {  // reset
        disk_result(drive == disk.drive ? 0 : 0x01);
        return VM_INT_DONE;
    }
    if (function == 0x01) {
        set_al(disk.status);
        disk_result(0);
        return VM_INT_DONE;
    }
    if (drive != disk.drive) {
        disk_result(function == 0x15 ? 0 : 0x01);  // no such drive (15h: "not present")
        if (function == 0x15) set_ah(0);
        return VM_INT_DONE;
    }
    const bool extended = disk.drive & 0x80;
    switch (function) {
        case 0x02:
        case 0x03:
        case 0x04: {
            const uint32_t count = al();
            const uint32_t cylinder = reg8(CX, true) | (uint32_t{reg8(CX, false)} & 0xC0) << 2;
            const uint32_t sector = reg8(CX, false) & 0x3F, head = reg8(DX, true);
            if (count == 0 || sector == 0 || sector > disk.sectors_per_track || head >= disk.heads ||
                cylinder >= disk.cylinders) {
                set_al(0);
                disk_result(0x04);
                return VM_INT_DONE;
            }
            const uint64_t lba = (uint64_t{cylinder} * disk.heads + head) * disk.sectors_per_track + sector - 1;
            const uint8_t status = function == 0x04 ? (lba + count > disk.sectors ? 0x04 : 0)
                                                    : transfer(lba, count, linear(cpusregs[ES], reg16(BX)), function == 0x03);
            set_al(status ? 0 : static_cast<uint8_t>(count));
            disk_result(status);
            return VM_INT_DONE;
        }
        case 0x08: {
            const uint32_t last_cylinder = disk.cylinders - 1;
            set_high(CX, static_cast<uint8_t>(last_cylinder));
            set_low(CX, static_cast<uint8_t>((last_cylinder >> 2 & 0xC0) | disk.sectors_per_track));
            set_high(DX, static_cast<uint8_t>(disk.heads - 1));
            set_low(DX, 1);
            if (!extended) {
                set_low(BX, disk.floppy_type);
                cpusregs[ES] = kBiosSegment;  // the diskette parameter table
                set16(DI, 0xEFC7);
            }
            set_al(0);
            disk_result(0);
            return VM_INT_DONE;
        }
        case 0x15:
            if (extended) {
                set16(CX, static_cast<uint32_t>(disk.sectors >> 16));
                set16(DX, static_cast<uint32_t>(disk.sectors));
            }
            disk_result(0);
            set_ah(extended ? 0x03 : 0x01);  // a fixed disk; a diskette drive without change line
            return VM_INT_DONE;
        case 0x41:
            if (!extended || reg16(BX) != 0x55AA) {
                disk_result(0x01);
                return VM_INT_DONE;
            }
            set16(BX, 0xAA55);
            set16(CX, 0x0001);  // the fixed-disk access subset: 42h-44h, 47h, 48h
            disk_result(0);
            set_ah(0x30);       // EDD 3.0
            return VM_INT_DONE;
        case 0x42:
        case 0x43:
        case 0x44:
        case 0x47: {
            if (!extended) {
                disk_result(0x01);
                return VM_INT_DONE;
            }
            const uint32_t packet = linear(cpusregs[DS], reg16(SI));
            const uint32_t count = get_word(packet + 2);
            const uint32_t buffer = linear(get_word(packet + 6), get_word(packet + 4));
            const uint64_t lba = read32(packet + 8) | uint64_t{read32(packet + 12)} << 32;
            uint8_t status = 0;
            if (function == 0x42 || function == 0x43) status = transfer(lba, count, buffer, function == 0x43);
            else if (lba + (function == 0x47 ? 0 : count) > disk.sectors) status = 0x04;
            if (status) put_word(packet + 2, 0);
            disk_result(status);
            return VM_INT_DONE;
        }
        case 0x48:
            if (!extended) disk_result(0x01);
            else drive_parameters();
            return VM_INT_DONE;
        default:
            disk_result(0x01);  // invalid function
            return VM_INT_DONE;
    }
}

// ---- The video service: a text screen of 80x25 at B8000h. ----
constexpr uint32_t kColumns = 80, kRows = 25;

uint32_t cursor() { return get_word(kBiosData + 0x50); }  // page 0: low byte column, high row
void set_cursor(uint32_t row, uint32_t column) {
    put_word(kBiosData + 0x50, static_cast<uint16_t>(row << 8 | column));
}
void put_cell(uint32_t row, uint32_t column, uint8_t c, uint8_t attribute) {
    put_word(kTextScreen + 2 * (row * kColumns + column), static_cast<uint16_t>(attribute << 8 | c));
}
void scroll_up(uint32_t lines, uint8_t attribute, uint32_t top, uint32_t bottom) {
    for (uint32_t row = top; row <= bottom; ++row)
        for (uint32_t column = 0; column < kColumns; ++column) {
            const uint32_t from = row + lines;
            const uint16_t cell = from <= bottom && lines != 0 ? get_word(kTextScreen + 2 * (from * kColumns + column))
                                                               : static_cast<uint16_t>(attribute << 8 | ' ');
            put_word(kTextScreen + 2 * (row * kColumns + column), cell);
        }
}

void teletype(uint8_t c) {
    uint32_t row = cursor() >> 8, column = cursor() & 0xFF;
    switch (c) {
        case '\r': column = 0; break;
        case '\n': ++row; break;
        case 8: if (column) --column; break;
        case 7: break;
        default:
            put_cell(row, column, c, 0x07);
            if (++column == kColumns) {
                column = 0;
                ++row;
            }
    }
    if (row == kRows) {
        scroll_up(1, 0x07, 0, kRows - 1);
        row = kRows - 1;
    }
    set_cursor(row, column);
}

int video_service(void*, uint32_t) {
    switch (ah()) {
        case 0x00:  // set mode: every mode is the text screen here
            scroll_up(0, 0x07, 0, kRows - 1);
            set_cursor(0, 0);
            guest_byte(kBiosData + 0x49) = 3;
            break;
        case 0x01: put_word(kBiosData + 0x60, reg16(CX)); break;
        case 0x02: set_cursor(reg8(DX, true) % kRows, reg8(DX, false) % kColumns); break;
        case 0x03:
            set16(DX, cursor());
            set16(CX, get_word(kBiosData + 0x60));
            break;
        case 0x05: break;  // one page
        case 0x06:
            scroll_up(al() > kRows ? 0 : al(), reg8(BX, true), reg8(CX, true) % kRows,
                      reg8(DX, true) < kRows ? reg8(DX, true) : kRows - 1);
            break;
        case 0x08: set16(AX, 0x0700 | (get_word(kTextScreen + 2 * ((cursor() >> 8) * kColumns + (cursor() & 0xFF))) & 0xFF)); break;
        case 0x09:
        case 0x0A: {
            const uint32_t row = cursor() >> 8, column = cursor() & 0xFF;
            for (uint32_t k = 0; k < reg16(CX) && column + k < kColumns; ++k)
                put_cell(row, column + k, al(), ah() == 0x09 ? reg8(BX, false) : 0x07);
            break;
        }
        case 0x0E: teletype(al()); break;
        case 0x0F:
            set16(AX, 0x5000 | guest_byte(kBiosData + 0x49));
            set_high(BX, 0);
            break;
        case 0x12: set_low(BX, 0x10); break;  // EGA information: none beyond a colour text screen
        case 0x1A: set_al(0x1A); set16(BX, 0x0008); break;  // a VGA with a colour display
        case 0x13: {
            uint32_t at = linear(cpusregs[ES], reg16(BP));
            const uint32_t saved = cursor();
            set_cursor(reg8(DX, true) % kRows, reg8(DX, false) % kColumns);
            for (uint32_t k = 0; k < reg16(CX); ++k) {
                teletype(guest_byte(at & (vmmemsize - 1)));
                at += (al() & 2) ? 2 : 1;
            }
            if (!(al() & 1)) put_word(kBiosData + 0x50, static_cast<uint16_t>(saved));
            break;
        }
        default: break;  // the graphics and palette functions: nothing to show them on
    }
    return VM_INT_DONE;
}

// ---- Memory, the system services. ----
uint32_t memory_kb() { return vmmemsize / 1024; }

// The E820 map: conventional memory below the EBDA, the EBDA and the ROM areas reserved, the
// memory above 1 MiB.
struct MapEntry {
    uint64_t base, length;
    uint32_t type;
};
MapEntry map_entry(uint32_t k) {
    switch (k) {
        case 0: return {0, kEbdaSegment * 16u, 1};
        case 1: return {kEbdaSegment * 16u, 0xA0000 - kEbdaSegment * 16u, 2};
        case 2: return {0xF0000, 0x10000, 2};
        default: return {0x100000, uint64_t{vmmemsize} - 0x100000, 1};
    }
}
constexpr uint32_t kMapEntries = 4;

// The gate as a BIOS sets it: through both of its doors, the 8042's output port and port 92h,
// whose outputs the board ORs together.
void set_a20_gate(bool on) {
    pc::Pc& pc = *bios_pc;
    const auto out = [](Device& device, uint32_t port, uint32_t value) { device.port(&device, port, 1, 1, value); };
    out(pc.kbc.device, 0x64, 0xD1);
    out(pc.kbc.device, 0x60, on ? (pc.kbc.output_port | 2u) : (pc.kbc.output_port & ~2u));
    out(pc.port92.device, 0x92, on ? (pc.port92.value | 2u) : (pc.port92.value & ~2u));
}

int system_service(void*, uint32_t) {
    const uint16_t ax = reg16(AX);
    carry(false);
    if (cpuregs[AX] == 0xE820 && cpuregs[DX] == 0x534D4150 && cpuregs[CX] >= 20) {
        const uint32_t k = cpuregs[BX];
        if (k >= kMapEntries || (k == kMapEntries - 1 && vmmemsize <= 0x100000)) {
            carry(true);
            return VM_INT_DONE;
        }
        const MapEntry e = map_entry(k);
        const uint32_t at = linear(cpusregs[ES], reg16(DI));
        write32(at, static_cast<uint32_t>(e.base));
        write32(at + 4, static_cast<uint32_t>(e.base >> 32));
        write32(at + 8, static_cast<uint32_t>(e.length));
        write32(at + 12, static_cast<uint32_t>(e.length >> 32));
        write32(at + 16, e.type);
        cpuregs[AX] = 0x534D4150;
        cpuregs[CX] = 20;
        cpuregs[BX] = k + 1 < kMapEntries && !(k + 1 == kMapEntries - 1 && vmmemsize <= 0x100000) ? k + 1 : 0;
        return VM_INT_DONE;
    }
    const uint32_t extended = memory_kb() > 1024 ? memory_kb() - 1024 : 0;
    switch (ax) {
        case 0x2400:
        case 0x2401:
            set_a20_gate(ax == 0x2401);
            set_ah(0);
            return VM_INT_DONE;
        case 0x2402: set_al(static_cast<uint8_t>(VMn_GetA20())); set_ah(0); return VM_INT_DONE;
        case 0x2403: set16(BX, 0x0003); set_ah(0); return VM_INT_DONE;  // by the 8042 and port 92h
        case 0xE801: {
            const uint32_t below16 = extended < 15 * 1024 ? extended : 15 * 1024;
            const uint32_t above16 = memory_kb() > 16 * 1024 ? (memory_kb() - 16 * 1024) / 64 : 0;
            set16(AX, below16);
            set16(CX, below16);
            set16(BX, above16);
            set16(DX, above16);
            return VM_INT_DONE;
        }
        default: break;
    }
    switch (ah()) {
        case 0x88: set16(AX, extended > 0xFFFF ? 0xFFFF : extended); return VM_INT_DONE;
        case 0xC0:
            cpusregs[ES] = kBiosSegment;
            set16(BX, 0xE6F5);
            set_ah(0);
            return VM_INT_DONE;
        case 0x86: set_ah(0); return VM_INT_DONE;  // a wait: the machine's time is its own
        default:
            set_ah(0x86);  // not supported
            carry(true);
            return VM_INT_DONE;
    }
}

int memory_size_service(void*, uint32_t) {
    set16(AX, get_word(kBiosData + 0x13));
    return VM_INT_DONE;
}

// ---- The keyboard: bytes from standard input. ----
bool input_ended = false;
int peeked = -1;

int peek_key() {
    if (peeked < 0 && !input_ended) {
        const int c = std::getchar();
        if (c == EOF) input_ended = true;
        else peeked = c;
    }
    return peeked;
}

uint16_t key_word(int c) {
    static const char scan_of[] = "\0\0" "1234567890-=\0\0qwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./";
    uint8_t scan = 0;
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (uint8_t k = 0; k < sizeof scan_of - 1; ++k)
        if (scan_of[k] == lower && lower) scan = k;
    if (c == '\n') {
        c = '\r';
        scan = 0x1C;
    }
    if (c == ' ') scan = 0x39;
    return static_cast<uint16_t>(scan << 8 | (c & 0xFF));
}

bool waiting_for_key = false;

int keyboard_service(void*, uint32_t) {
    switch (ah()) {
        case 0x00:
        case 0x10: {
            const int c = peek_key();
            if (c < 0) {  // nothing will come: the run ends here
                waiting_for_key = true;
                VMn_Stop();
                return VM_INT_DONE;
            }
            peeked = -1;
            set16(AX, key_word(c));
            return VM_INT_DONE;
        }
        case 0x01:
        case 0x11: {
            const int c = peek_key();
            zero(c < 0);
            if (c >= 0) set16(AX, key_word(c));
            return VM_INT_DONE;
        }
        case 0x02:
        case 0x12: set_al(0); return VM_INT_DONE;
        default: return VM_INT_DONE;
    }
}

// ---- INT 19h and INT 1Ah. ----
bool load_boot_sector() {
    if (transfer(0, 1, 0x7C00, false) != 0) return false;
    cpusregs[CS] = 0;
    eip = 0x7C00;
    set_low(DX, disk.drive);
    return true;
}

int bootstrap_service(void*, uint32_t) {
    if (!load_boot_sector()) carry(true);
    return VM_INT_DONE;
}

int clock_service(void*, uint32_t) {
    carry(false);
    switch (ah()) {
        case 0x00:
            set16(CX, get_word(kBiosData + 0x6E));
            set16(DX, get_word(kBiosData + 0x6C));
            set_al(guest_byte(kBiosData + 0x70));
            guest_byte(kBiosData + 0x70) = 0;
            return VM_INT_DONE;
        case 0x01:
            put_word(kBiosData + 0x6E, reg16(CX));
            put_word(kBiosData + 0x6C, reg16(DX));
            return VM_INT_DONE;
        case 0x02:
        case 0x04: {
            // The real-time clock's registers, as the CMOS chip shows them now.
            pc::Cmos& cmos = bios_pc->cmos;
            const auto rtc = [&](uint8_t index) {
                cmos.device.port(&cmos.device, 0x70, 1, 1, index);
                return static_cast<uint8_t>(cmos.device.port(&cmos.device, 0x71, 1, 0, 0));
            };
            if (ah() == 0x02) {
                set_high(CX, rtc(0x04));
                set_low(CX, rtc(0x02));
                set_high(DX, rtc(0x00));
                set_low(DX, 0);
            } else {
                set_high(CX, rtc(0x32));
                set_low(CX, rtc(0x09));
                set_high(DX, rtc(0x08));
                set_low(DX, rtc(0x07));
            }
            return VM_INT_DONE;
        }
        default: return VM_INT_DONE;
    }
}

// The timer's tick as guest code, as a BIOS has it: count in 40:6Ch, the user's hook, EOI.
constexpr uint16_t kTimerTick = 0xFEA5;
constexpr uint8_t kTimerTickCode[] = {
    0x50,                                // push ax
    0x1E,                                // push ds
    0x31, 0xC0,                          // xor ax,ax
    0x8E, 0xD8,                          // mov ds,ax
    0x83, 0x06, 0x6C, 0x04, 0x01,        // add word [46Ch],1
    0x83, 0x16, 0x6E, 0x04, 0x00,        // adc word [46Eh],0
    0xCD, 0x1C,                          // int 1Ch
    0xB0, 0x20,                          // mov al,20h
    0xE6, 0x20,                          // out 20h,al
    0x1F,                                // pop ds
    0x58,                                // pop ax
    0xCF,                                // iret
};

// The tables the services point at: the diskette parameters and the configuration of an AT.
void install_tables() {
    const uint32_t bios = uint32_t{kBiosSegment} * 16;
    const uint8_t diskette[] = {0xAF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08};
    std::memcpy(&guest_byte(bios + 0xEFC7), diskette, sizeof diskette);
    const uint8_t configuration[] = {0x08, 0x00, 0xFC, 0x01, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(&guest_byte(bios + 0xE6F5), configuration, sizeof configuration);
    std::memcpy(&guest_byte(bios + kTimerTick), kTimerTickCode, sizeof kTimerTickCode);
    put_word(0x08 * 4, kTimerTick);
    put_word(0x1E * 4, 0xEFC7);  // the diskette parameter table's vector
    put_word(0x1E * 4 + 2, kBiosSegment);
}

// The 8259s and the 8254 as a BIOS leaves them: vectors 08h and 70h, only the timer unmasked,
// channel 0 at 18.2 Hz.
void program_chips(pc::Pc& pc) {
    const auto out = [](Device& device, uint32_t port, uint32_t value) { device.port(&device, port, 1, 1, value); };
    for (const auto& [port, value] : {std::pair{0x20u, 0x11u}, {0x21u, 0x08u}, {0x21u, 0x04u}, {0x21u, 0x01u},
                                      {0xA0u, 0x11u}, {0xA1u, 0x70u}, {0xA1u, 0x02u}, {0xA1u, 0x01u},
                                      {0x21u, 0xFEu}, {0xA1u, 0xFFu}})
        out(pc.pics.device, port, value);
    out(pc.pit.device, 0x43, 0x36);
    out(pc.pit.device, 0x40, 0x00);
    out(pc.pit.device, 0x40, 0x00);
}

void set_services() {
    VMn_SetIntHandler(0x10, video_service, nullptr);
    VMn_SetIntHandler(0x12, memory_size_service, nullptr);
    VMn_SetIntHandler(0x13, disk_service, nullptr);
    VMn_SetIntHandler(0x15, system_service, nullptr);
    VMn_SetIntHandler(0x16, keyboard_service, nullptr);
    VMn_SetIntHandler(0x19, bootstrap_service, nullptr);
    VMn_SetIntHandler(0x1A, clock_service, nullptr);
}

void clear_services() {
    for (const uint32_t v : {0x10u, 0x12u, 0x13u, 0x15u, 0x16u, 0x19u, 0x1Au}) VMn_SetIntHandler(v, nullptr, nullptr);
}

}  // namespace

int run_boot(const Options& options) {
    std::string error;
    if (!open_disk(options.boot, error)) {
        if (disk.file) std::fclose(disk.file);
        disk.file = nullptr;
        return refuse(error);
    }
    static pc::Pc pc;
    pc = pc::Pc{};
    pc::PcConfig config;
    config.memory_mb = options.memory_mb;
    config.post_ports = options.post_ports;
    config.debug_ports = options.debug_ports == 1;
    config.serial_input = options.serial;
    if (!pc::start_pc(pc, config, error)) {
        VMn_Close();
        pc::stop_pc(pc);
        std::fclose(disk.file);
        return fail(kExitFailed, error);
    }
    bios_pc = &pc;
    install_bios();
    install_tables();
    // The BIOS data area of a PC with this disk: a hard disk counted, or a diskette drive.
    if (disk.drive & 0x80) guest_byte(kBiosData + 0x75) = 1;
    else put_word(kBiosData + 0x10, static_cast<uint16_t>(get_word(kBiosData + 0x10) | 0x0001));
    program_chips(pc);
    set_services();
    input_ended = false;
    peeked = -1;
    waiting_for_key = false;
    if (options.screen) start_screen_watch();

    int status;
    if (!load_boot_sector()) {
        status = refuse(named(options.boot) + ": its first sector cannot be read");
    } else if (get_word(0x7C00 + 510) != 0xAA55) {
        status = refuse(named(options.boot) + " is not bootable: its first sector does not end in 55 AA");
    } else {
        cpusregs[SS] = 0;
        cpuregs[SP] = 0x7C00;
        cpusregs[DS] = cpusregs[ES] = 0;
        eflags = 0x202;
        const int32_t reason = VMn_Run(options.max_instructions ? options.max_instructions : kDefaultBiosLimit);
        flush_trace();
        VMn_SetHostHookContext(nullptr, nullptr);
        print_screen(options.screen);
        pc::end_debug_line(pc.debug);
        if (waiting_for_key)
            status = fail(0, "the boot code waits for a key at " + where() + " and standard input has ended; the run ends");
        else
            status = report_pc_stop(reason, pc, "the boot code", options);
    }
    clear_services();
    status = finish(status);
    pc::stop_pc(pc);
    bios_pc = nullptr;
    std::fclose(disk.file);
    disk.file = nullptr;
    return status;
}

}  // namespace x86run
