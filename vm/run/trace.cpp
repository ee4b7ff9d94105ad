// --trace: one line per executed instruction on standard error,
//
//     CCCC:IIII BYTES                          INSTRUCTION                     CHANGES
//
// cs:ip of the instruction (CCCC:IIIIIIII in a 32-bit code segment), its bytes in hexadecimal
// (padded to the 15 bytes of the longest instruction) as they lie at the code segment's base
// plus ip, the instruction as x86vm lists it (branch targets are offsets in cs), and the
// registers it changed as name=value: ax..sp by their 16-bit names while the upper halves
// were and are zero, else eax..esp with eight digits; ds, es, fs, gs, ss, cs; flags. ip is
// not among them (the next line shows where execution went on). A line is complete only
// when the next instruction starts, so it is written then, or by flush_trace.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disasm.h"
#include "firmware_trace.h"
#include "layout.h"
#include "messages.h"
#include "modes.h"
#include "optab.h"
#include "vm.h"

namespace x86run {
namespace {

struct Registers {
    uint32_t general[8];
    uint16_t segment[6];
    uint32_t flags;
};

Registers current_registers() {
    Registers r;
    std::memcpy(r.general, cpuregs, sizeof r.general);
    std::memcpy(r.segment, cpusregs, sizeof r.segment);
    r.flags = eflags;
    return r;
}

// The machine and the listing share the walk's globals: the listing must leave them as the
// machine had them when the hook was called.
struct DecodeState {
    const OpEntry* table = curroptab;
    uint32_t walked_flags = flags, walked_params = params, slots[2] = {param[0], param[1]};
    const char* walked_name = name;
    uint32_t op = funcindex, operand = dsize, address = adsize;
    uint8_t mode = wordsize;
    ~DecodeState() {
        curroptab = table;
        flags = walked_flags;
        params = walked_params;
        param[0] = slots[0];
        param[1] = slots[1];
        name = walked_name;
        funcindex = op;
        dsize = operand;
        adsize = address;
        wordsize = mode;
    }
};

struct TextSink final : ListingSink {
    char text[256];
    size_t size = 0;
    void write(const char* data, size_t n) override {
        for (size_t k = 0; k < n && size < sizeof text - 1; ++k) text[size++] = data[k];
    }
};

constexpr unsigned kInstructionColumn = 32;

// The line of the instruction that ran last, waiting for its changes.
char pending[160];
size_t pending_size = 0;
size_t pending_changes_column = 0;
bool has_pending = false;
Registers before;
std::string after_line;  // what the pending line's instruction wrote to standard error

size_t put_hex(char* out, uint32_t value, unsigned digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned k = 0; k < digits; ++k) out[k] = hex[(value >> (4 * (digits - 1 - k))) & 15];
    return digits;
}

// The listing's text of one instruction at cs:ip, without the listing's offset column.
size_t listed_instruction(uint32_t ip, const uint8_t* bytes, uint32_t length, char* out, size_t room) {
    const DecodeState keep;
    // The listing's walk starts from the carried prefix flags: a fresh instruction has none.
    flags = 0;
    TextSink sink;
    ListingCursor cursor;
    cursor.next = ip;
    DisasmPiece(bytes, ip, length, uint64_t{ip} + length, ListingOptions{}, cursor, true, sink);
    size_t n = 0;
    bool in_offset = true;
    for (size_t k = 0; k < sink.size && n < room; ++k) {
        const char c = sink.text[k];
        if (in_offset) {
            in_offset = c != ':';
        } else if (c == '\n') {
            in_offset = true;  // a second line is not expected; joined if it comes
            if (k + 1 < sink.size && n + 2 <= room) out[n++] = ';', out[n++] = ' ';
        } else {
            out[n++] = c;
        }
    }
    while (n > 0 && out[n - 1] == ' ') --n;
    return n;
}

void write_pending(const Registers& after) {
    if (!has_pending) return;
    static const char* const wide[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const unsigned shown_order[8] = {0, 3, 1, 2, 6, 7, 5, 4};  // ax bx cx dx si di bp sp
    static const char* const segment_names[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
    static const unsigned segment_order[6] = {3, 0, 4, 5, 2, 1};      // ds es fs gs ss cs
    char line[400];
    std::memcpy(line, pending, pending_size);
    size_t n = pending_size;
    bool first = true;
    const auto open = [&](const char* label) {
        if (first) {
            while (n < pending_changes_column) line[n++] = ' ';
            first = false;
        } else {
            line[n++] = ' ';
        }
        const size_t len = std::strlen(label);
        std::memcpy(line + n, label, len);
        n += len;
        line[n++] = '=';
    };
    for (const unsigned k : shown_order) {
        const uint32_t was = before.general[k], now = after.general[k];
        if (was == now) continue;
        if ((was | now) >> 16) {
            open(wide[k]);
            n += put_hex(line + n, now, 8);
        } else {
            open(wide[k] + 1);
            n += put_hex(line + n, now, 4);
        }
    }
    for (const unsigned k : segment_order) {
        if (before.segment[k] == after.segment[k]) continue;
        open(segment_names[k]);
        n += put_hex(line + n, after.segment[k], 4);
    }
    if (before.flags != after.flags) {
        open("flags");
        n += put_hex(line + n, after.flags, (before.flags | after.flags) >> 16 ? 8 : 4);
    }
    line[n++] = '\n';
    std::fwrite(line, 1, n, stderr);
    has_pending = false;
    if (!after_line.empty()) {
        std::fwrite(after_line.data(), 1, after_line.size(), stderr);
        after_line.clear();
    }
}

void on_instruction(void*, uint16_t cs, uint32_t ip, uint32_t, const uint8_t* bytes, uint32_t length) {
    const Registers now = current_registers();
    write_pending(now);
    before = now;
    size_t n = 0;
    n += put_hex(pending + n, cs, 4);
    pending[n++] = ':';
    n += put_hex(pending + n, ip, code_at(ip).wide ? 8 : 4);
    pending[n++] = ' ';
    const size_t column = n;
    for (uint32_t k = 0; k < length && k < kBytesShown; ++k) n += put_hex(pending + n, bytes[k], 2);
    while (n < column + kBytesColumn) pending[n++] = ' ';
    n += listed_instruction(ip, bytes, length, pending + n, kInstructionColumn * 2);
    pending_size = n;
    pending_changes_column = column + kBytesColumn + kInstructionColumn;
    has_pending = true;
}

void flush_at_exit() { flush_trace(); }

}  // namespace

void flush_trace() { write_pending(current_registers()); }

void write_after_instruction(const char* text, size_t size) {
    if (has_pending)
        after_line.append(text, size);
    else
        std::fwrite(text, 1, size, stderr);
}

void start_trace() {
    // A line per instruction: stderr is made fully buffered, so a line costs no write of its own
    // and the other messages on stderr keep their place among the lines.
    static char buffer[1 << 16];
    static bool started = false;
    if (!started) {
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::atexit(flush_at_exit);
        started = true;
    }
    VMn_SetLinearTraceHook(on_instruction, nullptr);
}

}  // namespace x86run
