// The disassembler: one listing line per instruction of a buffer of 16-bit x86 code.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives the listing in large blocks (up to 64 KiB at a time, split anywhere, even inside a
// line). The standard output is one such receiver; a test or benchmark may pass its own.
struct ListingSink {
    virtual void write(const char* text, size_t size) = 0;

protected:
    ~ListingSink() = default;
};

// Lists `len` bytes of `data` on standard output. Mode 1 starts each line with the offset of
// its instruction ("%08X:"), mode 0 writes no offsets. Returns the position at which the scan
// stopped: `len`, or more when the last instruction's operand bytes ran past the end (those
// bytes read as zero; `data` is never read at or past `len`).
uint32_t Disasm(const uint8_t* data, uint32_t len, int mode);

// The same listing, delivered to `sink` instead of standard output.
uint32_t Disasm(const uint8_t* data, uint32_t len, int mode, ListingSink& sink);
