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

// x86vm's listing: the offset column always, addresses counted from an origin, and an input of
// any length fed in consecutive pieces, each listed as far as its instructions are complete.
struct ListingOptions {
    bool bytes = false;  // a column of each line's bytes between the offset and the instruction
};

// Width of the bytes column: the digits of the longest x86 instruction (15 bytes) and a space.
// A line of more bytes (redundant prefixes) shows ".." and its last 14.
inline constexpr unsigned kBytesColumn = 31;
inline constexpr unsigned kBytesShown = 15;

// What a listing carries from one piece to the next. Positions are addresses: the origin plus
// the distance from the first listed byte.
struct ListingCursor {
    uint64_t next = 0;        // where the next pass starts
    int segment = -1;         // a pending segment override
    bool line_open = false;   // a lock or repeat prefix has opened the line
    bool pending = false;     // with bytes: the bytes from `line_start` belong to the next line
    uint64_t line_start = 0;
};

// Bytes a pass may read from its start on (its walk and operands): a piece whose pass starts
// at least this far before the piece's end lists exactly as the whole input would.
uint32_t listing_lookahead();

// Lists the passes of one piece with offsets: `data` holds `len` bytes from address `base`;
// the passes from `cursor.next` up to (not including) address `stop` are listed, and bytes at
// or past base + len read as zero. Leaves in `cursor` where the next piece goes on. With
// `options.bytes` the text of a line that is still open stays in the listing's block until the
// line ends; the block is written out at the end of the last piece (`last`).
void DisasmPiece(const uint8_t* data, uint64_t base, uint32_t len, uint64_t stop,
                 const ListingOptions& options, ListingCursor& cursor, bool last,
                 ListingSink& sink);
