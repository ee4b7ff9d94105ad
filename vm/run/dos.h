// The DOS side of x86run: what the loader, the interrupt services and the file services share.
// One program runs per process, so the layer's state is one set of globals, like the machine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modes.h"
#include "vm.h"

namespace x86run::dos {

// Where things lie in the guest's first megabyte.
inline constexpr uint16_t kEntrySegment = 0xF000;  // the layer's own default vector entries
inline constexpr uint16_t kFirstBlock = 0x0100;    // the first memory control block
inline constexpr uint16_t kMemoryTop = 0xA000;     // 640 KiB, where the blocks end
inline constexpr uint32_t kBiosData = 0x400;

// The default entry of vector n: `int n` (served by the host), then an iret that only runs if
// the host declined.
constexpr uint16_t entry_offset(uint32_t vector) { return static_cast<uint16_t>(vector * 4); }

// DOS error codes returned in AX with the carry set.
enum Error : uint16_t {
    kBadFunction = 1,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyFiles = 4,
    kAccessDenied = 5,
    kBadHandle = 6,
    kMcbDestroyed = 7,
    kNoMemory = 8,
    kBadBlock = 9,
    kBadAccess = 0x0C,
    kBadDrive = 0x0F,
    kCurrentDirectory = 0x10,  // a directory to remove is the current one
    kNotSameDevice = 0x11,
    kNoMoreFiles = 0x12,
};

// ---- guest memory, bounded where it meets host memory ----
// DOS programs run with the A20 gate off: an address from 1 MiB on reaches the first 64 KiB,
// for the layer's own accesses as for the program's.
inline constexpr uint32_t kWrap = 0xFFFFF;
inline uint32_t linear(uint16_t segment, uint16_t offset) { return uint32_t{segment} * 16 + offset; }
inline uint8_t peek8(uint32_t a) {
    a &= kWrap;
    return a < vmmemsize ? vmmemaddr[a] : 0xFF;
}
inline void poke8(uint32_t a, uint8_t v) {
    a &= kWrap;
    if (a < vmmemsize) vmmemaddr[a] = v;
}
inline uint16_t peek16(uint32_t a) { return static_cast<uint16_t>(peek8(a) | peek8(a + 1) << 8); }
inline void poke16(uint32_t a, uint16_t v) {
    poke8(a, v & 0xFF);
    poke8(a + 1, v >> 8);
}
// An ASCIIZ string at a linear address, at most `limit` bytes.
std::string peek_string(uint32_t a, uint32_t limit = 128);
void poke_bytes(uint32_t a, const void* bytes, uint32_t n);
void peek_bytes(uint32_t a, void* bytes, uint32_t n);

// ---- registers ----
inline uint16_t ax() { return cpuregs[0] & 0xFFFF; }
inline uint16_t cx() { return cpuregs[1] & 0xFFFF; }
inline uint16_t dx() { return cpuregs[2] & 0xFFFF; }
inline uint16_t bx() { return cpuregs[3] & 0xFFFF; }
inline uint16_t si() { return cpuregs[6] & 0xFFFF; }
inline uint16_t di() { return cpuregs[7] & 0xFFFF; }
inline uint8_t al() { return cpuregs[0] & 0xFF; }
inline uint8_t ah() { return (cpuregs[0] >> 8) & 0xFF; }
inline uint8_t dl() { return cpuregs[2] & 0xFF; }
inline uint16_t es() { return cpusregs[0]; }
inline uint16_t ds() { return cpusregs[3]; }
inline void set16(int r, uint16_t v) { cpuregs[r] = (cpuregs[r] & 0xFFFF0000u) | v; }
inline void set_ax(uint16_t v) { set16(0, v); }
inline void set_cx(uint16_t v) { set16(1, v); }
inline void set_dx(uint16_t v) { set16(2, v); }
inline void set_bx(uint16_t v) { set16(3, v); }
inline void set_al(uint8_t v) { cpuregs[0] = (cpuregs[0] & ~0xFFu) | v; }
inline void set_carry(bool on) { eflags = on ? eflags | 1u : eflags & ~1u; }
inline void set_zero(bool on) { eflags = on ? eflags | 0x40u : eflags & ~0x40u; }
// A call that failed: carry set, the error code in AX.
inline void fail(uint16_t error) {
    set_ax(error);
    set_carry(true);
}
inline void succeed() { set_carry(false); }

// ---- the run ----
// Ends the program with a return code (the process's exit status).
void terminate(int status);
// Stops the run on a service the layer does not have.
void unsupported(uint32_t vector);

// ---- standard streams ----
void out_byte(uint8_t b);                        // standard output, buffered
void console_write(const uint8_t* p, size_t n);  // the same, with the cursor moved as on the screen
void flush_out();
void err_bytes(const uint8_t* p, size_t n);  // standard error, after what stdout holds
int in_byte();                         // the next byte of standard input, or -1 at its end
bool in_ready();                       // a byte can be read without reaching the end
size_t in_line(uint8_t* p, size_t n);  // up to n bytes, up to and with a line end

// ---- memory blocks ----
void init_blocks();
// A block of `paragraphs` for `owner`: its segment (after the control block), or 0 with the
// largest free size in `largest`.
uint16_t allocate_block(uint16_t paragraphs, uint16_t owner, uint16_t& largest);
uint16_t free_block(uint16_t segment);                                  // 0 or an error
uint16_t resize_block(uint16_t segment, uint16_t paragraphs, uint16_t& largest);  // 0 or an error
void set_block_owner(uint16_t segment, uint16_t owner);

// ---- the program ----
extern uint16_t psp;
extern uint32_t dta;  // linear address of the disk transfer area
// Loads the program of `options` and sets the registers for its start; false after printing
// why it was refused.
bool load_program(const Options& options);

// ---- files (dos_files.cpp) ----
bool init_files(const std::string& root);  // false after printing why
void file_service();                        // int 21h functions that touch files and directories
bool is_file_function(uint8_t function);
// The DOS name of a host file for the environment: C:\NAME.EXT
std::string dos_program_name(const std::string& host_path);

}  // namespace x86run::dos
