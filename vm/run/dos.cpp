// A DOS program on the machine core: the machine set up as a PC with DOS loaded, every vector
// pointing at an entry of the layer's own, and the services behind those entries (INT 21h's
// character, memory, time and process functions here, its file functions in dos_files.cpp;
// INT 10h teletype and cursor, INT 16h keys, INT 1Ah ticks, INT 20h, INT 29h).
//
// A vector's default entry at F000:4n holds `int n`: the host handler of vector n serves it.
// A program's `int n` reaches the host handler directly while the vector table still points at
// that entry; once the program has set a vector of its own, its `int n` goes to the program's
// routine, and when that routine chains to the old vector (jmp far or pushf; call far), the
// entry's own `int n` brings the call back here, with the caller's frame on the stack.
#include "dos.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware_trace.h"
#include "pc/debug_ports.h"

namespace x86run::dos {

uint16_t psp;
uint32_t dta;

namespace {

// The run's outcome, set by the service that ends it.
bool finished = false;
int exit_status = 0;

// ---- guest time ----
// There is no clock chip: time starts, as on a PC whose DOS was never told the date, at
// 1 January 1980 00:00, and moves with the instructions executed at a nominal ten million a
// second. The same program with the same input sees the same times.
constexpr uint64_t kInstructionsPerSecond = 10'000'000;
constexpr uint64_t kTicksPerDay = 0x1800B0;  // the PC timer's 18.2 ticks a second
uint64_t clock_offset_seconds = 0;            // moved by the set-date and set-time calls
uint32_t day_number = 0;                      // days since 1980-01-01, before the offset

uint64_t now_hundredths() { return (tsc * 100) / kInstructionsPerSecond + clock_offset_seconds * 100; }

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned month_days(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

struct Date {
    unsigned year, month, day, weekday;
};
Date date_of(uint64_t days) {
    Date d{1980, 1, 1, static_cast<unsigned>((2 + days) % 7)};  // 1980-01-01 was a Tuesday
    while (days >= (leap(d.year) ? 366u : 365u)) days -= leap(d.year) ? 366 : 365, ++d.year;
    while (days >= month_days(d.year, d.month)) days -= month_days(d.year, d.month), ++d.month;
    d.day = static_cast<unsigned>(days) + 1;
    return d;
}
uint64_t days_of(unsigned y, unsigned m, unsigned d) {
    uint64_t days = 0;
    for (unsigned k = 1980; k < y; ++k) days += leap(k) ? 366 : 365;
    for (unsigned k = 1; k < m; ++k) days += month_days(y, k);
    return days + d - 1;
}

void update_tick_count() {
    const uint64_t h = now_hundredths();
    const uint64_t of_day = h % 8'640'000;
    const uint32_t ticks = static_cast<uint32_t>(of_day * kTicksPerDay / 8'640'000);
    poke16(kBiosData + 0x6C, ticks & 0xFFFF);
    poke16(kBiosData + 0x6E, static_cast<uint16_t>(ticks >> 16));
    const uint32_t day = static_cast<uint32_t>(h / 8'640'000);
    if (day != day_number) poke8(kBiosData + 0x70, 1), day_number = day;
}

// ---- standard input ----
uint8_t in_buffer[4096];
size_t in_pos = 0, in_len = 0;
bool in_ended = false;

bool fill_input() {
    if (in_pos < in_len) return true;
    if (in_ended) return false;
    std::fflush(stdout);  // a prompt appears before the program waits for its answer
    for (;;) {
        const ssize_t n = read(0, in_buffer, sizeof in_buffer);
        if (n > 0) {
            in_pos = 0;
            in_len = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        in_ended = true;
        return false;
    }
}

// ---- the services ----
// A key's scan code, for the ASCII keys of a US keyboard that INT 16h hands out.
uint8_t scan_code(uint8_t c) {
    static const char rows[][14] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "zxcvbnm,./"};
    static const uint8_t starts[] = {0x02, 0x10, 0x1E, 0x2C};
    const uint8_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    for (int r = 0; r < 4; ++r)
        for (int k = 0; rows[r][k]; ++k)
            if (rows[r][k] == lower) return starts[r] + k;
    switch (c) {
        case 0x1B: return 0x01;
        case 0x08: return 0x0E;
        case 0x09: return 0x0F;
        case 0x0D: case 0x0A: return 0x1C;
        case ' ': return 0x39;
        default: return 0;
    }
}

// The cursor of page 0, kept in the BIOS data area where programs read it.
void move_cursor(uint8_t c) {
    uint8_t col = peek8(kBiosData + 0x50), row = peek8(kBiosData + 0x51);
    switch (c) {
        case '\r': col = 0; break;
        case '\n': row = row < 24 ? row + 1 : 24; break;
        case '\b': if (col) --col; break;
        case 7: break;
        default:
            if (++col == 80) col = 0, row = row < 24 ? row + 1 : 24;
    }
    poke8(kBiosData + 0x50, col);
    poke8(kBiosData + 0x51, row);
}

void console_out(uint8_t c) {
    out_byte(c);
    move_cursor(c);
}

int console_in() {
    const int c = in_byte();
    return c < 0 ? 0x1A : c;  // the end of the input reads as Ctrl-Z, DOS's end of file
}

void video_service() {
    switch (ah()) {
        case 0x02:  // set the cursor: dh row, dl column
            poke8(kBiosData + 0x50, dl());
            poke8(kBiosData + 0x51, (dx() >> 8) & 0xFF);
            break;
        case 0x03:  // get the cursor and its shape
            set_dx(static_cast<uint16_t>(peek8(kBiosData + 0x50) | peek8(kBiosData + 0x51) << 8));
            set_cx(0x0607);
            break;
        case 0x0E: console_out(al()); break;
        case 0x0F: set_ax(0x5003); set_bx(bx() & 0x00FF); break;  // 80 columns, mode 3, page 0
        default: unsupported(0x10);
    }
}

void keyboard_service() {
    switch (ah()) {
        case 0x00: case 0x10: {  // wait for a key
            const int c = console_in();
            set_ax(static_cast<uint16_t>(scan_code(static_cast<uint8_t>(c)) << 8 | c));
            break;
        }
        case 0x01: case 0x11:  // is a key waiting: ZF clear and the key in AX, not taken
            if (in_ready()) {
                const uint8_t c = in_buffer[in_pos];
                set_ax(static_cast<uint16_t>(scan_code(c) << 8 | c));
                set_zero(false);
            } else {
                set_zero(true);
            }
            break;
        case 0x02: case 0x12: set_al(0); break;  // no shift key held
        default: unsupported(0x16);
    }
}

void clock_service() {
    switch (ah()) {
        case 0x00:
            update_tick_count();
            set_cx(peek16(kBiosData + 0x6E));
            set_dx(peek16(kBiosData + 0x6C));
            set_al(peek8(kBiosData + 0x70));
            poke8(kBiosData + 0x70, 0);
            break;
        default: unsupported(0x1A);
    }
}

void buffered_input() {
    // DS:DX: the buffer's size, then the count read, then the line, ended by CR.
    const uint32_t buffer = linear(ds(), dx());
    const unsigned size = peek8(buffer);
    if (size == 0) return;
    unsigned n = 0;
    for (;;) {
        const int c = in_byte();
        if (c < 0 || c == '\r' || c == '\n') break;
        if (n + 1 < size) {
            poke8(buffer + 2 + n++, static_cast<uint8_t>(c));
            console_out(static_cast<uint8_t>(c));
        }
    }
    poke8(buffer + 2 + n, '\r');
    poke8(buffer + 1, static_cast<uint8_t>(n));
    console_out('\r');
    console_out('\n');
}

void character_service() {
    switch (ah()) {
        case 0x01: {
            const int c = console_in();
            console_out(static_cast<uint8_t>(c));
            set_al(static_cast<uint8_t>(c));
            break;
        }
        case 0x02: console_out(dl()); set_al(dl()); break;
        case 0x03: set_al(0x1A); break;       // no serial device: its input is at its end
        case 0x04: case 0x05: break;          // no serial device and no printer take output
        case 0x06:
            if (dl() != 0xFF) {
                console_out(dl());
                set_al(dl());
            } else if (in_ready()) {
                set_al(static_cast<uint8_t>(in_byte()));
                set_zero(false);
            } else {
                set_al(0);
                set_zero(true);
            }
            break;
        case 0x07: case 0x08: set_al(static_cast<uint8_t>(console_in())); break;
        case 0x09: {
            uint32_t a = linear(ds(), dx());
            for (uint32_t n = 0; n < 0x10000 && peek8(a) != '$'; ++n, ++a) console_out(peek8(a));
            set_al('$');
            break;
        }
        case 0x0A: buffered_input(); break;
        case 0x0B: set_al(in_ready() ? 0xFF : 0x00); break;
        case 0x0C: {  // drop typed-ahead input (none: input is a stream), then AL's function
            const uint8_t f = al();
            if (f == 0x01 || f == 0x06 || f == 0x07 || f == 0x08 || f == 0x0A) {
                cpuregs[0] = (cpuregs[0] & ~0xFF00u) | uint32_t{f} << 8;
                character_service();
            } else {
                set_al(0);
            }
            break;
        }
    }
}

// Where the DOS version, switch character and break flag live.
uint8_t switch_char = '/';
uint8_t break_flag = 0;

void memory_service() {
    uint16_t largest = 0;
    switch (ah()) {
        case 0x48: {
            const uint16_t segment = allocate_block(bx(), psp, largest);
            if (segment) {
                set_ax(segment);
                succeed();
            } else {
                fail(kNoMemory);
                set_bx(largest);
            }
            break;
        }
        case 0x49: {
            const uint16_t error = free_block(es());
            if (error) fail(error); else succeed();
            break;
        }
        case 0x4A: {
            const uint16_t error = resize_block(es(), bx(), largest);
            if (error) {
                fail(error);
                if (error == kNoMemory) set_bx(largest);
            } else {
                succeed();
            }
            break;
        }
    }
}

void time_service() {
    const uint64_t h = now_hundredths();
    switch (ah()) {
        case 0x2A: {
            const Date d = date_of(h / 8'640'000);
            set_cx(static_cast<uint16_t>(d.year));
            set_dx(static_cast<uint16_t>(d.month << 8 | d.day));
            set_al(static_cast<uint8_t>(d.weekday));
            break;
        }
        case 0x2B: {  // set the date, keeping the time of day
            const unsigned y = cx(), m = dx() >> 8, d = dl();
            if (y < 1980 || y > 2099 || m < 1 || m > 12 || d < 1 || d > month_days(y, m)) {
                set_al(0xFF);
                break;
            }
            const uint64_t seconds_now = h / 100;
            const uint64_t wanted = days_of(y, m, d) * 86400 + seconds_now % 86400;
            clock_offset_seconds += wanted - seconds_now;
            set_al(0);
            break;
        }
        case 0x2C: {
            const uint64_t of_day = h % 8'640'000;
            set_cx(static_cast<uint16_t>((of_day / 360000) << 8 | (of_day / 6000) % 60));
            set_dx(static_cast<uint16_t>(((of_day / 100) % 60) << 8 | of_day % 100));
            break;
        }
        case 0x2D: {  // set the time, keeping the date
            const unsigned hour = cx() >> 8, minute = cx() & 0xFF, second = dx() >> 8;
            if (hour > 23 || minute > 59 || second > 59 || dl() > 99) {
                set_al(0xFF);
                break;
            }
            const uint64_t seconds_now = h / 100;
            const uint64_t wanted = seconds_now - seconds_now % 86400 + hour * 3600 + minute * 60 + second;
            clock_offset_seconds += wanted - seconds_now;
            set_al(0);
            break;
        }
    }
}

void dos_service() {
    const uint8_t f = ah();
    if (f >= 0x01 && f <= 0x0C) return character_service();
    if (is_file_function(f)) return file_service();
    switch (f) {
        case 0x00: terminate(0); break;
        case 0x4C: terminate(al()); break;
        case 0x19: set_al(2); break;                   // the current drive is C:
        case 0x0E: set_al(3); break;                   // C: stays current; drives A: to C:
        case 0x1A: dta = linear(ds(), dx()); break;
        case 0x2F:
            cpusregs[0] = static_cast<uint16_t>(dta >> 4);
            set_bx(dta & 0x0F);
            break;
        case 0x25: {
            const uint32_t slot = 4u * al();
            poke16(slot, dx());
            poke16(slot + 2, ds());
            break;
        }
        case 0x35: {
            const uint32_t slot = 4u * al();
            set_bx(peek16(slot));
            cpusregs[0] = peek16(slot + 2);
            break;
        }
        case 0x2A: case 0x2B: case 0x2C: case 0x2D: time_service(); break;
        case 0x30:  // DOS 3.30, from Microsoft
            set_ax(0x1E03);
            set_bx(0xFF00);
            set_cx(0);
            break;
        case 0x33:
            if (al() == 0x00) {
                set_dx(static_cast<uint16_t>((dx() & 0xFF00) | break_flag));
            } else if (al() == 0x01) {
                break_flag = dl() & 1;
            } else {
                unsupported(0x21);
            }
            break;
        case 0x37:
            if (al() == 0x00) {
                set_dx(static_cast<uint16_t>((dx() & 0xFF00) | switch_char));
                set_al(0);
            } else if (al() == 0x01) {
                switch_char = dl();
                set_al(0);
            } else {
                set_al(0xFF);
            }
            break;
        case 0x48: case 0x49: case 0x4A: memory_service(); break;
        case 0x51: case 0x62: set_bx(psp); break;
        default: unsupported(0x21);
    }
}

// ---- what ends a program that has no handler of its own ----
// DOS's divide-overflow handler writes its message to the console, not to the program's
// standard output, and aborts the program as Ctrl-C does, which leaves a return code of 0.
void divide_overflow() {
    static const char message[] = "Divide overflow\r\n";
    err_bytes(reinterpret_cast<const uint8_t*>(message), sizeof message - 1);
    terminate(0);
}

// A fault the program did not handle: on a PC it would repeat for ever; here it ends the run.
void processor_fault(const char* what, uint16_t cs, uint16_t ip) {
    flush_trace();
    flush_out();
    std::fprintf(stderr, "x86run: %s at %04X:%04X\n", what, cs, ip);
    exit_status = kExitUnsupported;
    finished = true;
    VMn_Stop();
}

// Vectors whose default routine does nothing but return, as the BIOS's and DOS's do: debug
// traps, the timer and keyboard hooks, the hardware interrupts (this machine raises none), the
// print-screen key, DOS's termination, Ctrl-C, critical-error and idle hooks.
bool returns_only(uint32_t v) {
    return v == 0x01 || v == 0x03 || v == 0x04 || v == 0x05 || v == 0x07 || (v >= 0x08 && v <= 0x0B) ||
           v == 0x0E || v == 0x0F || v == 0x1B || v == 0x1C || (v >= 0x22 && v <= 0x24) || v == 0x28 ||
           (v >= 0x70 && v <= 0x77);
}

bool serve(uint32_t vector, uint16_t caller_cs, uint16_t caller_ip) {
    switch (vector) {
        case 0x00: divide_overflow(); return true;
        case 0x06: processor_fault("invalid opcode", caller_cs, caller_ip); return true;
        case 0x0C: processor_fault("stack fault", caller_cs, caller_ip); return true;
        case 0x0D: processor_fault("general protection fault", caller_cs, caller_ip); return true;
        case 0x10: video_service(); return true;
        case 0x11: set_ax(0x0021); return true;  // a colour screen and a maths-less 386
        case 0x12: set_ax(kMemoryTop / 64); return true;
        case 0x16: keyboard_service(); return true;
        case 0x1A: clock_service(); return true;
        case 0x20: terminate(0); return true;
        case 0x21: dos_service(); return true;
        case 0x29: console_out(al()); return true;
        case 0x2F: return true;  // nothing is installed: every installation check says so
        default:
            if (returns_only(vector)) return true;
            unsupported(vector);
            return true;
    }
}

// The flags a service reports in: the rest come back as the caller had them.
constexpr uint32_t kResultFlags = 0x08D5;  // CF, PF, AF, ZF, SF, OF

int on_interrupt(void*, uint32_t vector) {
    const uint16_t entry = entry_offset(vector);
    const bool from_entry = cpusregs[1] == kEntrySegment && (eip & 0xFFFF) == entry + 2u;
    if (!from_entry) {
        const uint32_t slot = 4 * vector;
        if (peek16(slot) != entry || peek16(slot + 2) != kEntrySegment) return VM_INT_NOT_MINE;
        // The caller's int n is two bytes before where it resumes.
        serve(vector, cpusregs[1], static_cast<uint16_t>(eip - 2));
        return VM_INT_DONE;
    }
    // Reached through the vector: the caller's ip, cs and flags are on the stack. Serve, then
    // return there as an iret would, with the flags the service reports in.
    const uint32_t frame = linear(cpusregs[2], cpuregs[4] & 0xFFFF);
    const uint16_t ip = peek16(frame), cs = peek16(frame + 2), flags = peek16(frame + 4);
    // Only the flags this call reports count; before it they are the caller's.
    eflags = (eflags & ~kResultFlags) | (flags & kResultFlags);
    serve(vector, cs, ip);
    if (finished) return VM_INT_DONE;
    cpuregs[4] = (cpuregs[4] & 0xFFFF0000u) | ((cpuregs[4] + 6) & 0xFFFF);
    cpusregs[1] = cs;
    eip = ip;
    eflags = (flags & ~kResultFlags) | (eflags & kResultFlags) | 2u;
    return VM_INT_DONE;
}

// A program halted with interrupts enabled waits for the timer, which this machine lacks: the
// machine would idle for ever, so the run ends here.
bool halted_for_good = false;

void on_host_service(void*) {
    update_tick_count();
    if (vmhalted) {
        halted_for_good = true;
        VMn_Stop();
    }
}

// ---- the machine as DOS leaves it for a program ----
void install_vectors() {
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t at = linear(kEntrySegment, entry_offset(v));
        poke8(at, 0xCD);
        poke8(at + 1, static_cast<uint8_t>(v));
        poke8(at + 2, 0xCF);  // reached only if the host declines
        poke16(4 * v, entry_offset(v));
        poke16(4 * v + 2, kEntrySegment);
        VMn_SetIntHandler(v, on_interrupt, nullptr);
    }
}

void install_bios_data() {
    poke16(kBiosData + 0x10, 0x0021);         // equipment: colour 80x25, no maths unit
    poke16(kBiosData + 0x13, kMemoryTop / 64);  // KiB of conventional memory
    poke8(kBiosData + 0x49, 3);               // video mode 3
    poke16(kBiosData + 0x4A, 80);             // columns
    poke16(kBiosData + 0x4C, 0x1000);         // bytes of a page
    poke16(kBiosData + 0x60, 0x0607);         // cursor shape
    poke16(kBiosData + 0x63, 0x3D4);          // CRT controller port
    poke8(kBiosData + 0x84, 24);              // rows less one
    poke16(kBiosData + 0x85, 16);             // character height
    update_tick_count();
}

// The host hook comes at the pacing points: every 64 Ki instructions, often enough to keep the
// tick count moving for programs that watch it, seldom enough to cost nothing.
constexpr uint32_t kDeviceInterval = 4095;
constexpr uint32_t kHostInterval = 15;

}  // namespace

// ---- shared helpers ----
std::string peek_string(uint32_t a, uint32_t limit) {
    std::string s;
    for (uint32_t n = 0; n < limit; ++n) {
        const uint8_t c = peek8(a + n);
        if (!c) break;
        s += static_cast<char>(c);
    }
    return s;
}
void poke_bytes(uint32_t a, const void* bytes, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (a < vmmemsize && a <= kWrap && n <= vmmemsize - a && n <= kWrap + 1 - a) {
        std::memcpy(vmmemaddr + a, p, n);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) poke8(a + k, p[k]);
}
void peek_bytes(uint32_t a, void* bytes, uint32_t n) {
    uint8_t* p = static_cast<uint8_t*>(bytes);
    if (a < vmmemsize && a <= kWrap && n <= vmmemsize - a && n <= kWrap + 1 - a) {
        std::memcpy(p, vmmemaddr + a, n);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) p[k] = peek8(a + k);
}

void out_byte(uint8_t b) { std::putc(b, stdout); }
void console_write(const uint8_t* p, size_t n) {
    std::fwrite(p, 1, n, stdout);
    for (size_t k = 0; k < n; ++k) move_cursor(p[k]);
}
void flush_out() { std::fflush(stdout); }
void err_bytes(const uint8_t* p, size_t n) {
    flush_trace();
    flush_out();
    std::fwrite(p, 1, n, stderr);
}

int in_byte() { return fill_input() ? in_buffer[in_pos++] : -1; }
bool in_ready() { return fill_input(); }
size_t in_line(uint8_t* p, size_t n) {
    size_t k = 0;
    while (k < n && fill_input()) {
        const uint8_t c = in_buffer[in_pos++];
        p[k++] = c;
        if (c == '\n') break;
    }
    return k;
}

void terminate(int status) {
    exit_status = status;
    finished = true;
    VMn_Stop();
}

// The line that names a missing service: the interrupt, AH, and AL where AL selects the function.
void unsupported(uint32_t vector) {
    static const uint8_t selects_by_al_21[] = {0x33, 0x43, 0x44, 0x4B, 0x57, 0x58, 0x5E, 0x5F, 0x65, 0x71, 0x6C};
    bool with_al = vector == 0x2F || vector == 0x15;
    if (vector == 0x21)
        for (const uint8_t f : selects_by_al_21) with_al = with_al || ah() == f;
    if (vector == 0x10) with_al = ah() == 0x10 || ah() == 0x11 || ah() == 0x12 || ah() == 0x1A || ah() == 0x4F;
    // The caller's place: after its int n, or (reached through the vector) in its frame.
    uint16_t cs = cpusregs[1], ip = static_cast<uint16_t>(eip - 2);
    if (cs == kEntrySegment && ip == entry_offset(vector)) {
        const uint32_t frame = linear(cpusregs[2], cpuregs[4] & 0xFFFF);
        ip = static_cast<uint16_t>(peek16(frame) - 2);
        cs = peek16(frame + 2);
    }
    flush_trace();
    flush_out();
    if (with_al)
        std::fprintf(stderr, "x86run: unsupported service int %02Xh ah=%02Xh al=%02Xh at %04X:%04X\n", vector, ah(), al(),
                     cs, ip);
    else
        std::fprintf(stderr, "x86run: unsupported service int %02Xh ah=%02Xh at %04X:%04X\n", vector, ah(), cs, ip);
    exit_status = kExitUnsupported;
    finished = true;
    VMn_Stop();
}

}  // namespace x86run::dos

namespace x86run {

int run_program(const Options& options) {
    using namespace dos;
    if (VMn_Init(0x100000, kDeviceInterval, kHostInterval, 12) != 1) {
        std::fprintf(stderr, "x86run: the machine could not be set up\n");
        return 1;
    }
    VMn_SetA20(0);  // as a PC's BIOS hands over to DOS
    static pc::DebugPorts debug_ports;
    VMn_ForgetDevices();
    FreeHeap();
    if (options.debug_ports == 1 && !(CreateHeap(256) && pc::add_debug_ports(debug_ports)))
        return fail(kExitFailed, "the machine could not be set up");
    install_vectors();
    install_bios_data();
    init_blocks();
    if (!init_files(options.root) || !load_program(options)) {
        VMn_Close();
        return kExitRefused;
    }
    VMn_SetHostHookContext(on_host_service, nullptr);

    const uint64_t limit = options.max_instructions ? options.max_instructions : VM_NO_LIMIT;
    int32_t reason = VMn_Run(limit);
    int status = exit_status;
    flush_trace();
    if (!finished) {
        flush_out();
        if (reason == VM_STOP_LIMIT) {
            std::fprintf(stderr, "x86run: stopped after %llu instructions (--max-instructions) at %04X:%04X\n",
                         static_cast<unsigned long long>(options.max_instructions), cpusregs[1], eip & 0xFFFF);
            status = kExitLimit;
        } else if (reason == VM_STOP_UNSUPPORTED) {
            status = fail_unsupported("the program");
        } else if (reason == VM_STOP_HALTED || halted_for_good) {
            std::fprintf(stderr, "x86run: the program halted at %04X:%04X with nothing to wake it\n", cpusregs[1],
                         (eip - 1) & 0xFFFF);
            status = kExitUnsupported;
        } else {
            std::fprintf(stderr, "x86run: the run stopped at %04X:%04X\n", cpusregs[1], eip & 0xFFFF);
            status = 1;
        }
    }
    VMn_SetHostHookContext(nullptr, nullptr);
    for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, nullptr, nullptr);
    pc::end_debug_line(debug_ports);
    VMn_Close();
    VMn_SetA20(1);
    VMn_ForgetDevices();
    FreeHeap();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "x86run: cannot write the output: %s\n", std::strerror(errno));
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace x86run
