// The console: standard input as the keyboard, standard output as the screen (with the cursor
// kept in the BIOS data area), the character functions of INT 21h (01h-0Ch) and the BIOS's
// INT 10h teletype and INT 16h keys.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dos.h"
#include "firmware_trace.h"

namespace x86run::dos {

namespace {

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

int keyboard_in() {
    const int c = in_byte();
    return c < 0 ? 0x1A : c;  // the end of the input reads as Ctrl-Z, DOS's end of file
}

// The character functions of INT 21h read handle 0 and write handle 1, so that they follow a
// redirection; the BIOS's functions reach the keyboard and the screen themselves.
// The next byte of handle 0, or -1 at its end.
int standard_read() {
    const int c = redirected_read(0);
    return c == kConsoleHandle ? in_byte() : c;
}
int standard_in() {
    const int c = standard_read();
    return c < 0 ? 0x1A : c;
}
bool standard_ready() {
    const int ready = redirected_ready(0);
    return ready == kConsoleHandle ? in_ready() : ready != 0;
}
void standard_out(uint8_t c) {
    if (!redirected_write(1, &c, 1)) screen_out(c);
}

}  // namespace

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

void screen_out(uint8_t c) {
    out_byte(c);
    move_cursor(c);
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
        case 0x0E: screen_out(al()); break;
        case 0x0F: set_ax(0x5003); set_bx(bx() & 0x00FF); break;  // 80 columns, mode 3, page 0
        default: unsupported(0x10);
    }
}

void keyboard_service() {
    switch (ah()) {
        case 0x00: case 0x10: {  // wait for a key
            const int c = keyboard_in();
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

// ^C read by 01h, 08h or 0Ah: DOS echoes it and calls int 23h, whose default ends the program
// (return code type 1). A program that has a handler of its own gets the byte as it is.
bool control_c(int c) {
    if (c != 3 || peek16(4 * 0x23) != entry_offset(0x23) || peek16(4 * 0x23 + 2) != kEntrySegment) return false;
    for (const uint8_t e : {'^', 'C', '\r', '\n'}) standard_out(e);
    end_process(0, 1);
    return true;
}

// 0Ah. DS:DX: the buffer's size, then the count read, then the line, ended by CR. Input that
// comes from a file is taken as DOS takes it: a LF that starts the line is the rest of the
// last line's CR LF and is dropped; a LF later moves the echo to a new line and is not stored;
// CR ends the line, is stored, and is echoed alone; the end of the input ends the line.
void buffered_input() {
    const uint32_t buffer = linear(ds(), dx());
    const unsigned size = peek8(buffer);
    if (size == 0) return;
    unsigned n = 0;
    for (bool first = true;; first = false) {
        const int c = standard_read();
        if (control_c(c)) return;
        if (c < 0 || c == '\r') break;
        if (c == '\n') {
            if (!first) {
                standard_out('\r');
                standard_out('\n');
            }
            continue;
        }
        if (n + 1 < size) {  // a full buffer takes nothing more but the CR
            poke8(buffer + 2 + n++, static_cast<uint8_t>(c));
            standard_out(static_cast<uint8_t>(c));
        }
    }
    poke8(buffer + 2 + n, '\r');
    poke8(buffer + 1, static_cast<uint8_t>(n));
    standard_out('\r');
}

void console_service() {
    switch (ah()) {
        case 0x01: {
            const int c = standard_in();
            if (control_c(c)) return;
            standard_out(static_cast<uint8_t>(c));
            set_al(static_cast<uint8_t>(c));
            break;
        }
        case 0x02: standard_out(dl()); set_al(dl()); break;
        case 0x03: set_al(0x1A); break;       // no serial device: its input is at its end
        case 0x04: case 0x05: break;          // no serial device and no printer take output
        case 0x06:
            if (dl() != 0xFF) {
                standard_out(dl());
                set_al(dl());
            } else if (standard_ready()) {
                set_al(static_cast<uint8_t>(standard_in()));
                set_zero(false);
            } else {
                set_al(0);
                set_zero(true);
            }
            break;
        case 0x07: set_al(static_cast<uint8_t>(standard_in())); break;
        case 0x08: {
            const int c = standard_in();
            if (control_c(c)) return;
            set_al(static_cast<uint8_t>(c));
            break;
        }
        case 0x09: {
            uint32_t a = linear(ds(), dx());
            for (uint32_t n = 0; n < 0x10000 && peek8(a) != '$'; ++n, ++a) standard_out(peek8(a));
            set_al('$');
            break;
        }
        case 0x0A: buffered_input(); break;
        case 0x0B: set_al(standard_ready() ? 0xFF : 0x00); break;
        case 0x0C: {  // drop typed-ahead input (none: input is a stream), then AL's function
            const uint8_t f = al();
            if (f == 0x01 || f == 0x06 || f == 0x07 || f == 0x08 || f == 0x0A) {
                cpuregs[0] = (cpuregs[0] & ~0xFF00u) | uint32_t{f} << 8;
                console_service();
            } else {
                set_al(0);
            }
            break;
        }
    }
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

void reset_console() {
    in_pos = in_len = 0;
    in_ended = false;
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

}  // namespace x86run::dos
