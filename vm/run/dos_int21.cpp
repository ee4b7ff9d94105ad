// INT 21h: one table of functions, each entry the glue between the caller's registers and a
// service of the owner that serves it: the console (dos_console.cpp), files, directories and
// FCBs (dos_files.cpp), memory and processes (loader.cpp, dos_process.cpp), the clock
// (dos_devices.cpp) and the system's own state (dos.cpp). An entry reads what the caller passed
// in its registers and memory, calls the service with plain values, and writes the answer
// back; a function with no entry stops the run, naming it.
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "dos_registers.h"

namespace x86run::dos {

namespace {

using Entry = void (*)();

// The pointer is worked out afresh from the registers on every call, so an entry that needs it
// must take it before changing DS or DX.
uint32_t ds_dx() { return linear(ds(), dx()); }
std::string name_at(uint16_t segment, uint16_t offset) { return peek_string(linear(segment, offset)); }
std::string ds_dx_name() { return name_at(ds(), dx()); }
// Segment registers are indexed in the processor's encoding order, ES, CS, SS, DS, so 0 is ES; 3,
// used by lead_bytes, is DS.
void set_es(uint16_t v) { cpusregs[0] = v; }
void set_si(uint16_t v) { set16(6, v); }

// ---- the console ----
void read_echo() {  // 01h
    const int c = standard_in();
    // When control_c takes the character, the entry leaves at once: nothing is echoed and AL stays
    // as the caller had it.
    if (control_c(c)) return;
    standard_out(static_cast<uint8_t>(c));
    set_al(static_cast<uint8_t>(c));
}
void write_character() {  // 02h
    standard_out(dl());
    set_al(dl());
}
void aux_input() { set_al(0x1A); }  // 03h: no serial device: its input is at its end
void no_output() {}                 // 04h, 05h: no serial device and no printer take output
void direct_console() {             // 06h
    // DL = FFh asks for input, so the character FFh itself cannot be written through this
    // function.
    if (dl() != 0xFF) {
        standard_out(dl());
        set_al(dl());
    } else if (standard_ready()) {
        // The input is read after standard_ready has said yes. The zero flag, not AL, tells the
        // caller whether a character came, since a character may itself be 0.
        set_al(static_cast<uint8_t>(standard_in()));
        set_zero(false);
    } else {
        set_al(0);
        set_zero(true);
    }
}
// Unlike 01h and 08h, the character does not go through control_c, so Ctrl-C reaches the program
// as an ordinary byte.
void read_raw() { set_al(static_cast<uint8_t>(standard_in())); }  // 07h
void read_no_echo() {                                             // 08h
    const int c = standard_in();
    if (control_c(c)) return;
    set_al(static_cast<uint8_t>(c));
}
void write_string() {  // 09h
    write_until_dollar(ds_dx());
    set_al('$');
}
void read_line() { buffered_input(ds_dx()); }                          // 0Ah
void input_ready() { set_al(standard_ready() ? 0xFF : 0x00); }         // 0Bh
void flush_and_read() {  // 0Ch: drop typed-ahead input (none: input is a stream), then AL's function
    // Indexed by the function number, 00h to 0Ah. The null places are numbers that may not follow
    // 0Ch, such as 02h and 09h, which write instead of reading.
    const Entry functions[] = {nullptr, read_echo, nullptr, nullptr, nullptr, nullptr, direct_console, read_raw,
                               read_no_echo, nullptr, read_line};
    const uint8_t f = al();
    // The size is tested before the table is indexed: AL = 0Bh is already one past its end. A
    // number that has no entry ends the call with AL = 0.
    if (f >= std::size(functions) || !functions[f]) return set_al(0);
    // The second function then sees the registers as if it had been called directly: AL = 08h
    // makes AX 0808h.
    set16(0, static_cast<uint16_t>(f << 8 | f));  // AH the function, AL as it was
    functions[f]();
}

// ---- the system ----
void disk_reset() {}                    // 0Dh: nothing is cached
void select_drive() { set_al(kDrives); }  // 0Eh: C: stays current
// Drives count from 0 here, so A: is 0 and C: is 2.
void current_drive() { set_al(2); }     // 19h: C:
void set_dta() { dta = ds_dx(); }
// The DTA is kept as a linear address, so the pair handed back is rebuilt with the smallest
// offset: 12345h returns as 1234h:0005h. It names the same byte, but may differ from the pair
// passed to 1Ah.
void get_dta() {
    set_es(static_cast<uint16_t>(dta >> 4));
    set_bx(dta & 0x0F);
}
void set_vector() {
    // A vector is four bytes, the offset word and then the segment word, in a table starting at
    // address 0. For INT 21h the slot is 84h, with the segment at 86h.
    const uint32_t slot = 4u * al();
    poke16(slot, dx());
    poke16(slot + 2, ds());
}
void get_vector() {
    const uint32_t slot = 4u * al();
    set_bx(peek16(slot));
    set_es(peek16(slot + 2));
}
void set_verify() { system_flags.verify = al() & 1; }
void get_verify() { set_al(system_flags.verify); }
void version() {  // from Microsoft
    // The major number goes in AL and the minor in AH, so 3.30 would read as 1E03h.
    set_ax(static_cast<uint16_t>(dos_minor << 8 | dos_major));
    set_bx(0xFF00);
    set_cx(0);
}
void break_state() {
    // DL alone carries the state; DH goes back as the caller had it.
    if (al() == 0x00) return set_dx(static_cast<uint16_t>((dx() & 0xFF00) | system_flags.break_check));
    if (al() == 0x01) {
        system_flags.break_check = dl() & 1;
        return;
    }
    unsupported(0x21);
}
void switch_character() {
    if (al() == 0x00) {
        set_dx(static_cast<uint16_t>((dx() & 0xFF00) | system_flags.switch_char));
        set_al(0);
    } else if (al() == 0x01) {
        system_flags.switch_char = dl();
        set_al(0);
    } else {
        // An unknown subfunction is answered with FFh here, whereas break_state stops the run for
        // one.
        set_al(0xFF);
    }
}
void list_of_lists() {
    set_es(kDosData);
    set_bx(kListOfLists);
}
void parse_name() {  // 29h
    const std::string text = peek_string(linear(ds(), si()), 128);
    const uint32_t at = linear(es(), di());
    uint8_t fcb[12];
    // The caller's twelve bytes, drive, name and extension, are loaded before parsing, so a field
    // the parser leaves alone is written back as it stood.
    peek_bytes(at, fcb, sizeof fcb);
    const Parsed parsed = parse_file_name(text, al(), fcb);
    poke_bytes(at, fcb, sizeof fcb);
    // SI moves past the text that was used, so a caller can parse a second name by calling again.
    set_si(static_cast<uint16_t>(si() + parsed.taken));
    set_al(parsed.result);
}
void free_space() {  // 36h
    const DiskSpace space = disk_space(dl());
    // For a bad drive, FFFFh in AX is the whole answer; BX, CX and DX are not written.
    if (!space.valid) return set_ax(0xFFFF);
    set_ax(space.sectors_per_cluster);
    set_cx(space.bytes_per_sector);
    set_bx(space.free_clusters);
    set_dx(space.total_clusters);
}
void country() {  // 38h
    // DX = FFFFh selects setting the country instead of naming a buffer. The code is in AL, and AL
    // = FFh means that it is in BX instead, for codes too large for a byte.
    if (dx() == 0xFFFF) return answer_status(set_country(al() == 0xFF ? bx() : al()));
    // The caller's buffer at DS:DX must have room for all 34 bytes, which are written whatever
    // part of them it wants.
    uint8_t info[34];
    country_information(info);
    poke_bytes(linear(ds(), dx()), info, sizeof info);
    set_bx(1);
    set_ax(1);
    succeed();
}
void extended_error() {  // 59h
    const ErrorDetail d = error_detail(last_error);
    set_ax(last_error);
    set_bx(static_cast<uint16_t>(d.error_class << 8 | d.action));
    // The locus goes in CH and CL is kept. The error's class is in BH and the suggested action in
    // BL.
    set_cx(static_cast<uint16_t>((cx() & 0x00FF) | d.locus << 8));
}
void lead_bytes() {  // 6300h: no lead bytes, the table its end mark alone
    if (al() != 0x00) return unsupported(0x21);
    // This changes the caller's DS, as the answer is a pointer in DS:SI. A caller must save its
    // own DS before the call.
    cpusregs[3] = kDosData;
    set_si(kLeadBytes);
    set_al(0);
}

// ---- the clock ----
void get_date() {
    const DosDate d = current_date();
    set_cx(static_cast<uint16_t>(d.year));
    // Month in DH and day in DL: 25 December gives 0C19h. set_date unpacks the same layout.
    set_dx(static_cast<uint16_t>(d.month << 8 | d.day));
    set_al(static_cast<uint8_t>(d.weekday));
}
void set_date() { set_al(set_current_date(cx(), dx() >> 8, dl()) ? 0 : 0xFF); }
void get_time() {
    const DosTime t = current_time();
    // Hour in CH and minute in CL, so 13:45 gives 0D2Dh; DX packs seconds and hundredths in the
    // same way.
    set_cx(static_cast<uint16_t>(t.hour << 8 | t.minute));
    set_dx(static_cast<uint16_t>(t.second << 8 | t.hundredths));
}
void set_time() { set_al(set_current_time(cx() >> 8, cx() & 0xFF, dx() >> 8, dl()) ? 0 : 0xFF); }

// ---- memory: the current process owns what it allocates ----
void allocate() {  // 48h
    uint16_t largest = 0;
    // The block belongs to the process in psp, which function 50h can change, so a program that
    // switches it also switches the owner of later blocks. Segment 0 means failure.
    const uint16_t segment = allocate_block(bx(), psp, largest);
    if (segment) return answer(done(segment));
    fail(kNoMemory);
    // BX reports the largest block available, in paragraphs. Programs ask for FFFFh on purpose to
    // learn this figure, then ask again for what fits.
    set_bx(largest);
}
void release_block() {  // 49h
    const uint16_t error = free_block(es());
    answer_status(error ? failed(error) : done());
}
void resize() {  // 4Ah
    uint16_t largest = 0;
    const uint16_t error = resize_block(es(), bx(), largest);
    if (!error) return succeed();
    fail(error);
    // The size has a meaning for lack of memory alone; after another error, BX keeps the size the
    // caller asked for.
    if (error == kNoMemory) set_bx(largest);
}

// ---- processes ----
void terminate_program() { end_process(0, 0); }
void exit_program() { end_process(al(), 0); }
// DX is the number of paragraphs that stay allocated after the program ends.
void keep_resident() { end_process(al(), 3, dx()); }
void exec() {  // 4Bh
    const std::string path = ds_dx_name();
    const uint32_t block = linear(es(), bx());
    // Overlay loading is taken out first because its number, 3, would fail the range test below.
    // That test then leaves 0, load and run, and 1, load without running.
    if (al() == 0x03) return answer_status(exec_overlay(path, block));
    if (al() > 0x01) return fail(kBadFunction);
    // It stays empty unless exec_program fills it in, so BX is overwritten only when there is a
    // size to report.
    std::optional<uint16_t> largest;
    const bool run = al() == 0x00;
    const Result r = exec_program(run, path, block, largest);
    if (r.error) {
        if (largest) set_bx(*largest);
        return fail(r.error);
    }
    if (!run) succeed();  // after 4B00h the child runs: the call does not return
}
void return_code() {  // 4Dh
    set_ax(take_return_code());
    succeed();
}
void new_psp() { create_psp(dx()); }  // 26h
// The value is taken as given, with no check that a process lives there. allocate uses it as the
// owner from then on.
void set_psp() { psp = bx(); }         // 50h
void get_psp() { set_bx(psp); }        // 51h, 62h

// ---- files and directories ----
void make_dir() { answer_status(make_directory(ds_dx_name())); }
void remove_dir() { answer_status(remove_directory(ds_dx_name())); }
void change_dir() { answer_status(change_directory(ds_dx_name())); }
void create() { answer(create_file(ds_dx_name(), false)); }
// The flag asks for a file that does not exist yet: 5Bh fails on a name already present, where 3Ch
// starts the file over.
void create_new() { answer(create_file(ds_dx_name(), true)); }
void open() { answer(open_file(ds_dx_name(), al())); }
void close() { answer_status(close_file(bx())); }
void read() {
    // The buffer's size is how read_file learns the count asked for, up to 65535 bytes.
    std::vector<uint8_t> buffer(cx());
    const Result r = read_file(bx(), buffer);
    // Just the bytes actually read are copied. If 512 are asked for and 100 arrive, the other 412
    // in the caller's buffer keep their contents; an error copies nothing.
    if (!r.error) poke_bytes(linear(ds(), dx()), buffer.data(), r.value);
    answer(r);
}
void write() {
    // A count of zero still goes to write_file, with an empty buffer: in DOS such a write sets the
    // file's length to the current position, so it must not be skipped.
    std::vector<uint8_t> bytes(cx());
    peek_bytes(linear(ds(), dx()), bytes.data(), cx());
    answer(write_file(bx(), bytes));
}
void erase() { answer_status(delete_file(ds_dx_name())); }
void seek() {
    // CX is the high half of the offset: CX = 1 and DX = 2 give 10002h. It is widened to unsigned
    // 32 bits before the shift, which would overflow a signed int for CX of 8000h and up. The new
    // position returns in DX:AX.
    const Result r = seek_file(bx(), al(), uint32_t{cx()} << 16 | dx());
    if (r.error) return fail(r.error);
    set_ax(static_cast<uint16_t>(r.value & 0xFFFF));
    set_dx(static_cast<uint16_t>(r.value >> 16));
    succeed();
}
void attributes() {  // 43h
    const std::string path = ds_dx_name();
    if (al() == 0x01) return answer_status(set_file_attributes(path, cx()));
    // The file is looked up before AL is checked, so an unknown subfunction on a missing file
    // returns an error to the program instead of stopping the run.
    const Result r = file_attributes(path);
    if (r.error) return fail(r.error);
    if (al() != 0x00) return unsupported(0x21);
    set_cx(static_cast<uint16_t>(r.value));
    answer(r);
}
void ioctl() {  // 44h
    const uint8_t f = al();
    // These two take a drive number in BL, not a handle, so they must be served before the handle
    // test below.
    if (f == 0x08 || f == 0x09) {
        const Result r = block_device_check(static_cast<uint8_t>(bx()));
        if (r.error) return fail(r.error);
        if (f == 0x08) set_ax(1);  // fixed
        else set_dx(0);            // local
        return succeed();
    }
    if (f > 0x0A || f == 0x02 || f == 0x03 || f == 0x04 || f == 0x05) return unsupported(0x21);
    if (!open_handle(bx())) return fail(kBadHandle);
    // The tests above leave exactly the five numbers listed, each with an open handle in BX, so no
    // default case is needed.
    switch (f) {
        case 0x00: {
            const Result r = handle_information(bx());
            set_dx(static_cast<uint16_t>(r.value));
            return answer(r);
        }
        case 0x01: return succeed();  // the console takes bytes as they come either way
        case 0x06: set_al(static_cast<uint8_t>(input_status(bx()).value)); return succeed();
        case 0x07: set_al(0xFF); return succeed();  // output status: always ready
        case 0x0A: set_dx(0); return succeed();     // a local handle
    }
}
void duplicate() { answer(duplicate_handle(bx())); }
void force() { answer_status(force_duplicate(bx(), cx())); }
void directory() {  // 47h
    std::string path;
    const Result r = current_directory(dl(), path);
    if (r.error) return fail(r.error);
    // The extra byte is the terminating zero, so even an empty path writes one byte.
    poke_bytes(linear(ds(), si()), path.c_str(), static_cast<uint32_t>(path.size() + 1));
    // DOS returns 0100h in AX on success, and some programs look at it.
    answer(done(0x0100));
}
void first() { answer_status(find_first(ds_dx_name(), static_cast<uint8_t>(cx()))); }
// No arguments are passed: the search goes on from what an earlier 4Eh left behind.
void next() { answer_status(find_next()); }
void rename() { answer_status(rename_file(ds_dx_name(), name_at(es(), di()))); }
void stamp() {  // 57h
    // The handle is checked first, so a bad one gets an ordinary error and an unknown subfunction
    // stops the run only on an open handle.
    if (al() > 1) {
        if (!open_handle(bx())) return fail(kBadHandle);
        return unsupported(0x21);
    }
    if (al() == 1) return answer_status(set_file_stamp(bx(), cx(), dx()));
    const Result r = file_stamp(bx());
    if (r.error) return fail(r.error);
    // The value holds the time in its low word and the date in its high word: 5A216000h gives CX =
    // 6000h and DX = 5A21h, the same registers that setting reads.
    set_cx(static_cast<uint16_t>(r.value));
    set_dx(static_cast<uint16_t>(r.value >> 16));
    succeed();
}
void temporary() {  // 5Ah: the name made is appended to the folder the caller passed
    const uint32_t at = linear(ds(), dx());
    std::string path;
    const Result r = create_temporary(peek_string(at, 67), path);
    // The test is on the path, not on the error. The folder is overwritten in place by the longer
    // full name, so the caller's buffer needs room after the folder for a file name and its zero.
    if (!path.empty()) poke_bytes(at, path.c_str(), static_cast<uint32_t>(path.size() + 1));
    answer(r);
}
void handle_count() { answer_status(set_handle_count(bx())); }
void commit() { answer_status(commit_file(bx())); }

// ---- file control blocks ----
void fcb_open_call() { set_al(fcb_open(ds_dx(), false)); }
void fcb_close_call() { set_al(fcb_close(ds_dx())); }
void fcb_first_call() { set_al(fcb_find(ds_dx(), true)); }
void fcb_next_call() { set_al(fcb_find(ds_dx(), false)); }
void fcb_delete_call() { set_al(fcb_delete(ds_dx())); }
void fcb_read_call() { set_al(fcb_sequential(ds_dx(), false)); }
void fcb_write_call() { set_al(fcb_sequential(ds_dx(), true)); }
void fcb_create_call() { set_al(fcb_open(ds_dx(), true)); }
void fcb_rename_call() { set_al(fcb_rename(ds_dx())); }
void fcb_random_read_call() { set_al(fcb_random(ds_dx(), false)); }
void fcb_random_write_call() { set_al(fcb_random(ds_dx(), true)); }
void fcb_size_call() { set_al(fcb_size(ds_dx())); }
void fcb_record_call() { fcb_set_random_record(ds_dx()); }
void fcb_block_call() {  // 27h, 28h: CX records asked, then moved
    // The count goes in as the number asked for and comes back through the same variable as the
    // number moved.
    uint16_t records = cx();
    const bool write = ah() == 0x28;
    const uint8_t result = fcb_random_block(ds_dx(), records, write);
    // CX still holds the caller's count here, so the test must come before set_cx. A write of zero
    // records is DOS's way to set the file's size, and it leaves CX at 0; a write of 5 that moves
    // 3 returns 3.
    if (!(write && cx() == 0)) set_cx(records);
    set_al(result);
}

// ---- the table ----
struct Function {
    uint8_t number;
    Entry entry;
};
// The order does not matter to the lookup, but a number listed twice would silently take its later
// entry. Two numbers may share an entry, as 51h and 62h do.
constexpr Function kFunctions[] = {
    {0x00, terminate_program},
    {0x01, read_echo},
    {0x02, write_character},
    {0x03, aux_input},
    {0x04, no_output},
    {0x05, no_output},
    {0x06, direct_console},
    {0x07, read_raw},
    {0x08, read_no_echo},
    {0x09, write_string},
    {0x0A, read_line},
    {0x0B, input_ready},
    {0x0C, flush_and_read},
    {0x0D, disk_reset},
    {0x0E, select_drive},
    {0x0F, fcb_open_call},
    {0x10, fcb_close_call},
    {0x11, fcb_first_call},
    {0x12, fcb_next_call},
    {0x13, fcb_delete_call},
    {0x14, fcb_read_call},
    {0x15, fcb_write_call},
    {0x16, fcb_create_call},
    {0x17, fcb_rename_call},
    {0x19, current_drive},
    {0x1A, set_dta},
    {0x21, fcb_random_read_call},
    {0x22, fcb_random_write_call},
    {0x23, fcb_size_call},
    {0x24, fcb_record_call},
    {0x25, set_vector},
    {0x26, new_psp},
    {0x27, fcb_block_call},
    {0x28, fcb_block_call},
    {0x29, parse_name},
    {0x2A, get_date},
    {0x2B, set_date},
    {0x2C, get_time},
    {0x2D, set_time},
    {0x2E, set_verify},
    {0x2F, get_dta},
    {0x30, version},
    {0x31, keep_resident},
    {0x33, break_state},
    {0x35, get_vector},
    {0x36, free_space},
    {0x37, switch_character},
    {0x38, country},
    {0x39, make_dir},
    {0x3A, remove_dir},
    {0x3B, change_dir},
    {0x3C, create},
    {0x3D, open},
    {0x3E, close},
    {0x3F, read},
    {0x40, write},
    {0x41, erase},
    {0x42, seek},
    {0x43, attributes},
    {0x44, ioctl},
    {0x45, duplicate},
    {0x46, force},
    {0x47, directory},
    {0x48, allocate},
    {0x49, release_block},
    {0x4A, resize},
    {0x4B, exec},
    {0x4C, exit_program},
    {0x4D, return_code},
    {0x4E, first},
    {0x4F, next},
    {0x50, set_psp},
    {0x51, get_psp},
    {0x52, list_of_lists},
    {0x54, get_verify},
    {0x56, rename},
    {0x57, stamp},
    {0x59, extended_error},
    {0x5A, temporary},
    {0x5B, create_new},
    {0x62, get_psp},
    {0x63, lead_bytes},
    {0x67, handle_count},
    {0x68, commit},
};

// Spreads the list over one slot per possible AH value. The table starts out all null, so numbers
// not listed, such as 18h, stay null for dos_service to detect.
constexpr std::array<Entry, 256> make_int21tab() {
    std::array<Entry, 256> table{};
    for (const Function& f : kFunctions) table[f.number] = f.entry;
    return table;
}
constexpr std::array<Entry, 256> int21tab = make_int21tab();

}  // namespace

void dos_service() {
    // AH is a byte and the table has 256 slots, so the index is always in range. A null slot falls
    // through to unsupported.
    if (const Entry entry = int21tab[ah()]) return entry();
    unsupported(0x21);
}

}  // namespace x86run::dos
