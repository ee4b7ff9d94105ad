// The DOS side of x86run: what the loader, the interrupt services and the file services share.
// One program runs per process, so the layer's state is one set of globals, like the machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modes.h"
#include "vm.h"

namespace x86run::dos {

// Where things lie in the guest's first megabyte. Below the first memory control block lies
// what DOS keeps for itself (its list of lists, system file table, current directory structure
// and device headers), then comes the resident shell's block and its environment, then the
// free memory a program is loaded into, as a DOS 3.30 booted with its shell leaves it.
inline constexpr uint16_t kEntrySegment = 0xF000;  // the layer's own default vector entries
inline constexpr uint16_t kDosData = 0x0080;       // DOS's own tables
inline constexpr uint16_t kFirstBlock = 0x0C10;    // the first memory control block
inline constexpr uint16_t kShellPsp = kFirstBlock + 1;
inline constexpr uint16_t kShellParagraphs = 0x00BF;            // its PSP and resident part
inline constexpr uint16_t kShellEnvironmentParagraphs = 0x0010;
inline constexpr uint16_t shell_environment() { return kShellPsp + kShellParagraphs + 1; }
inline constexpr uint32_t kBiosData = 0x400;
// In DOS's segment: the list of lists (52h gives its address) and two zero bytes, the lead-byte
// table with no lead bytes (6300h).
inline constexpr uint16_t kListOfLists = 0x0026;
inline constexpr uint16_t kLeadBytes = 0x0010;
inline constexpr uint8_t kDrives = 5;  // A: to E:, C: the only one there
// Where the blocks end: 640 KiB unless --memory says less; and the version 30h reports.
extern uint16_t memory_top;
extern uint8_t dos_major, dos_minor;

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
    kBadEnvironment = 0x0A,
    kBadFormat = 0x0B,
    kBadDrive = 0x0F,
    kCurrentDirectory = 0x10,  // a directory to remove is the current one
    kNotSameDevice = 0x11,
    kNoMoreFiles = 0x12,
    kFileExists = 0x50,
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

// ---- what a service gives back ----
// A service takes plain values and returns its answer, or a DOS error code instead; the glue
// of the interrupt tables (dos_registers.h) reads the caller's registers and writes the answer.
struct Result {
    uint16_t error = 0;  // a DOS error code, 0 when the call succeeded
    uint32_t value = 0;  // the answer (a handle, a count, a position, a word of status)
};
constexpr Result done(uint32_t value = 0) { return {0, value}; }
constexpr Result failed(uint16_t error) { return {error, 0}; }
// The error a service failed with, which 59h tells again.
extern uint16_t last_error;

// ---- the system's own state and services (dos.cpp) ----
struct SystemFlags {
    uint8_t switch_char = '/';  // 37h
    uint8_t break_check = 0;    // 33h
    uint8_t verify = 0;         // 2Eh, 54h
};
extern SystemFlags system_flags;
// 36h: drive C: (or the default drive) in clusters of 64 sectors of 512 bytes; not valid for
// any other drive.
struct DiskSpace {
    bool valid = false;
    uint16_t sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
};
DiskSpace disk_space(uint8_t drive);
// 38h: set the country (only the United States is there), its conventions as DOS lays them out.
Result set_country(uint16_t code);
void country_information(uint8_t info[34]);
// 59h: what DOS says of an error code: its class, the action suggested, where it happened.
struct ErrorDetail {
    uint8_t error_class, action, locus;
};
ErrorDetail error_detail(uint16_t code);

// ---- the caller of the current service ----
// Where the caller resumes, its flags, and its stack as it is after the call returns.
struct Caller {
    uint16_t cs, ip, flags, ss, sp;
};
extern Caller caller;
// For a service that starts or ends a program: the call returns nowhere; the machine goes on at
// cs:ip with ss:sp and these flags.
void transfer(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp, uint16_t flags);

// ---- the run ----
// Ends the run with a status (the process's exit status).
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

// ---- the console (dos_console.cpp) ----
// The character functions read handle 0 and write handle 1, so that they follow a redirection.
int standard_in();  // the next byte, ^Z at the end of the input
bool standard_ready();
void standard_out(uint8_t c);
// ^C read by 01h, 08h or 0Ah with no handler of the program's: echoed, and the program ends as
// DOS's int 23h ends it. True when it did.
bool control_c(int c);
void write_until_dollar(uint32_t text);  // 09h
void buffered_input(uint32_t buffer);    // 0Ah: the buffer's size, the count read, the line
// The BIOS's screen and keyboard (int 10h, int 16h): the cursor of page 0 (row in the high
// byte), and keys as scan code and character.
void set_cursor(uint8_t row, uint8_t column);
uint16_t cursor_position();
uint16_t wait_key();                    // the end of the input reads as Ctrl-Z
std::optional<uint16_t> key_waiting();  // the next key, not taken, if there is one
void screen_out(uint8_t c);  // the BIOS's teletype: to the screen, whatever handle 1 is
void move_cursor(uint8_t c);
void reset_console();  // standard input as at the start of a run

// ---- devices (dos_devices.cpp) ----
// The character devices a name can open, with any extension, in any folder (and as \\DEV\\NAME):
// never a host file.
enum class DosDevice : uint8_t { None, Con, Nul, Aux, Prn, Clock };
DosDevice device_named(const std::string& path);
uint16_t device_information(DosDevice device);  // 44h/00h's word for it

// The code of the layer's own that a far pointer of DOS's leads to (38h's case map): a retf.
inline constexpr uint16_t kFarReturn = 0x0400;  // in kEntrySegment, after the vector entries
// The dispatcher that CP/M-style programs reach with call 5 (function in CL), behind the far jump
// that stands in vectors 30h-31h, where the PSP's far call at 05h lands through the 1 MiB wrap.
inline constexpr uint16_t kCallFiveEntry = 0x0410;  // in kEntrySegment

// ---- the clock (dos_devices.cpp) ----
void update_tick_count();
void reset_clock();
// int 1Ah 00h: the ticks since midnight, and whether midnight passed since the last call.
struct Ticks {
    uint32_t count;
    uint8_t midnight;
};
Ticks take_ticks();
struct DosDate {
    unsigned year, month, day, weekday;
};
struct DosTime {
    unsigned hour, minute, second, hundredths;
};
DosDate current_date();
DosTime current_time();
// Set the date (keeping the time of day) or the time (keeping the date): false when invalid.
bool set_current_date(unsigned year, unsigned month, unsigned day);
bool set_current_time(unsigned hour, unsigned minute, unsigned second, unsigned hundredths);

// ---- memory blocks ----
void init_blocks();  // the chain as DOS leaves it, with the shell's blocks at its start
// A block of `paragraphs` for `owner`: its segment (after the control block), or 0 with the
// largest free size in `largest`.
uint16_t allocate_block(uint16_t paragraphs, uint16_t owner, uint16_t& largest);
uint16_t free_block(uint16_t segment);                                  // 0 or an error
void free_blocks_of(uint16_t owner);
uint16_t resize_block(uint16_t segment, uint16_t paragraphs, uint16_t& largest);  // 0 or an error
void set_block_owner(uint16_t segment, uint16_t owner);

// ---- programs and processes (dos_process.cpp, loader.cpp) ----
extern uint16_t psp;  // the current process: owner of what 48h allocates, its handle table used
extern uint32_t dta;  // linear address of the disk transfer area
// Loads the program of `options` and sets the registers for its start; false after printing
// why it was refused.
bool load_program(const Options& options);

// A program image read from a file, and what loading it takes.
struct Image {
    std::vector<uint8_t> bytes;
    bool exe = false;
    uint32_t header = 0, load_bytes = 0;           // .EXE: the header's size, the bytes loaded
    uint32_t min_paragraphs = 0, max_paragraphs = 0;  // the block, the PSP's 10h included
};
struct Start {
    uint16_t cs, ip, ss, sp;
};
// Why `bytes` named `name` is no program that can run, or "" with `image` filled in.
std::string check_image(std::vector<uint8_t> bytes, const std::string& name, Image& image);
// The image at `load` (the segment after the PSP, or an overlay's), relocated by `relocation`;
// its start for a process whose PSP is `process` in a block of `paragraphs`.
Start place_image(const Image& image, uint16_t load, uint16_t relocation, uint16_t process, uint32_t paragraphs);
// A PSP for `process` in a block of `paragraphs`, with `parent`, `environment`, the tail (its
// count byte and text) and the two FCBs of 16 bytes.
void build_psp(uint16_t process, uint32_t paragraphs, uint16_t parent, uint16_t environment,
               const std::string& tail, const uint8_t* fcb1, const uint8_t* fcb2);
// An argument as an FCB at 5Ch or 6Ch holds it: drive, 8 + 3 blank-padded, zeros after.
void fcb_of_argument(const std::string& argument, uint8_t fcb[16]);
// The registers DOS leaves to a starting program.
void start_registers(uint16_t process, const Start& start);
// The environment block: `variables` (NAME=VALUE each), then the program's DOS path; its segment
// (owned by `owner`), or 0 when memory is short.
uint16_t build_environment(const std::vector<std::string>& variables, const std::string& program, uint16_t owner);
// The variables of the environment at `segment`.
std::vector<std::string> environment_variables(uint16_t segment);
// The environment of the first program: COMSPEC, PATH, then --env, names upper-cased.
std::vector<std::string> first_environment(const Options& options, const std::string& program);

// ---- files (dos_files.cpp) ----
bool init_files(const std::string& root);  // false after printing why
// Handle calls of the current process. A name is a DOS path, confined to the root; a handle's
// answer is its number, a read's or a write's the bytes moved, a seek's the new position.
Result create_file(const std::string& path, bool only_new);  // 3Ch, 5Bh
Result open_file(const std::string& path, uint8_t mode);      // 3Dh: access in bits 0-2, 80h private
Result close_file(uint16_t handle);
Result read_file(uint16_t handle, std::span<uint8_t> buffer);
Result write_file(uint16_t handle, std::span<const uint8_t> bytes);  // none: cut the file there
Result seek_file(uint16_t handle, uint8_t origin, uint32_t offset);   // 0 start, 1 here, 2 end
Result duplicate_handle(uint16_t handle);                            // 45h
Result force_duplicate(uint16_t handle, uint16_t target);            // 46h
Result set_handle_count(uint16_t count);                             // 67h
Result commit_file(uint16_t handle);                                 // 68h
bool open_handle(uint16_t handle);  // the handle leads to an open system file
// 44h: the device information word (00h), the input status (06h: FFh ready, 00h at the end),
// and drive C: (or the default) as the only block device (08h, 09h).
Result handle_information(uint16_t handle);
Result input_status(uint16_t handle);
Result block_device_check(uint8_t drive);
// 57h: the file's time in the low word, its date in the high one.
Result file_stamp(uint16_t handle);
Result set_file_stamp(uint16_t handle, uint16_t time, uint16_t date);
Result delete_file(const std::string& path);
Result rename_file(const std::string& from, const std::string& to);
Result file_attributes(const std::string& path);  // 4300h
Result set_file_attributes(const std::string& path, uint16_t attributes);
// 5Ah: a new file in `folder` (ending in a backslash, or empty); `path` the folder with its
// separator and the name made, empty when none was.
Result create_temporary(const std::string& folder, std::string& path);
Result change_directory(const std::string& path);
Result current_directory(uint8_t drive, std::string& path);  // without drive or leading backslash
Result make_directory(const std::string& path);
Result remove_directory(const std::string& path);
// 4Eh and 4Fh: the search and its match in the disk transfer area.
Result find_first(const std::string& path, uint8_t attributes);
Result find_next();
// The FCB calls on the FCB (normal or extended) at a linear address; each answers AL.
uint8_t fcb_open(uint32_t fcb, bool create);  // 0Fh, 16h
uint8_t fcb_close(uint32_t fcb);
uint8_t fcb_find(uint32_t fcb, bool first);   // 11h, 12h: the match in the DTA
uint8_t fcb_delete(uint32_t fcb);
uint8_t fcb_rename(uint32_t fcb);
uint8_t fcb_size(uint32_t fcb);               // 23h
void fcb_set_random_record(uint32_t fcb);      // 24h
uint8_t fcb_sequential(uint32_t fcb, bool write);  // 14h, 15h
uint8_t fcb_random(uint32_t fcb, bool write);      // 21h, 22h
// 27h, 28h: `records` asked for, then moved.
uint8_t fcb_random_block(uint32_t fcb, uint16_t& records, bool write);
// The DOS path of a host file: C:\SUB\NAME.EXT when it lies below the root, else C:\NAME.EXT.
std::string dos_program_name(const std::string& host_path);
// A program named by a DOS path, read through the confinement to the root: 0 with its bytes and
// its full DOS path, or an error.
uint16_t read_program(const std::string& dos_path, std::vector<uint8_t>& bytes, std::string& full_path);
// The handle table of a process: the pointer at PSP:34h, the count at PSP:32h, each entry a
// system file number (FFh free).
void standard_handles(uint16_t process);                 // CON, CON, CON, AUX, PRN
void inherit_handles(uint16_t parent, uint16_t child);  // the parent's inheritable handles
void close_handles_of(uint16_t process);
// A standard handle of the current process that is not the console: what a redirection leads to.
inline constexpr int kConsoleHandle = -2;
int redirected_read(uint16_t h);   // a byte, -1 at the end, or kConsoleHandle
int redirected_ready(uint16_t h);  // 1 a byte can be read, 0 at the end, or kConsoleHandle
bool redirected_write(uint16_t h, const uint8_t* p, size_t n);  // false when h is the console

// The host's free and total bytes of the file system that holds the root.
void root_space(uint64_t& free_bytes, uint64_t& total_bytes);
// 29h: the file name at the start of `text` parsed into the drive and name of an FCB (12
// bytes), as AL's control bits ask; the bytes taken, and AL (0, 1 wild cards, FFh bad drive).
struct Parsed {
    uint32_t taken;
    uint8_t result;
};
Parsed parse_file_name(const std::string& text, uint8_t control, uint8_t fcb[12]);

// ---- processes (dos_process.cpp) ----
void init_processes();
// Ends the current process with `code` and how it ended (0 normal, 1 Ctrl-C, 2 critical error,
// 3 resident, keeping `keep` paragraphs of its block).
void end_process(uint8_t code, uint8_t how, uint16_t keep = 0);
// 4B00h (`run`) and 4B01h: the program at `path` as a child of the current process, with the
// parameter block at `block`. A 4B00h that succeeds does not return to its caller. When the
// program needs more memory than there is, `largest` gets the largest free block.
Result exec_program(bool run, const std::string& path, uint32_t block, std::optional<uint16_t>& largest);
Result exec_overlay(const std::string& path, uint32_t block);  // 4B03h
uint16_t take_return_code();                                   // 4Dh: once, then 0
void create_psp(uint16_t segment);                             // 26h

}  // namespace x86run::dos
