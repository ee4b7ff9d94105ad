// The console: standard input as the keyboard, standard output as the screen (with the cursor
// kept in the BIOS data area), what the character functions of INT 21h (01h-0Ch) do, and what
// the BIOS's INT 10h teletype and INT 16h keys do.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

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

// The next byte of handle 0, or -1 at its end.
int standard_read() {
    const int c = redirected_read(0);
    return c == kConsoleHandle ? in_byte() : c;
}

}  // namespace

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

void set_cursor(uint8_t row, uint8_t column) {
    poke8(kBiosData + 0x50, column);
    poke8(kBiosData + 0x51, row);
}
uint16_t cursor_position() { return static_cast<uint16_t>(peek8(kBiosData + 0x50) | peek8(kBiosData + 0x51) << 8); }

uint16_t wait_key() {
    const int c = keyboard_in();
    return static_cast<uint16_t>(scan_code(static_cast<uint8_t>(c)) << 8 | c);
}

std::optional<uint16_t> key_waiting() {
    if (!in_ready()) return std::nullopt;
    const uint8_t c = in_buffer[in_pos];
    return static_cast<uint16_t>(scan_code(c) << 8 | c);
}

// DOS echoes ^C and calls int 23h, whose default ends the program (return code type 1). A
// program that has a handler of its own gets the byte as it is.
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
void buffered_input(uint32_t buffer) {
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

void write_until_dollar(uint32_t text) {
    for (uint32_t n = 0; n < 0x10000 && peek8(text) != '$'; ++n, ++text) standard_out(peek8(text));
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
