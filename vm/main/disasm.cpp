#include "disasm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "name_cells.h"
#include "names.h"
#include "operands.h"
#include "optab.h"
#include "text.h"

namespace {

// The listing is built in place in one block and handed to the sink when the block is nearly
// full, so a line costs no call beyond its own text.
constexpr size_t kBlockSize = 64 * 1024;
// Room kept free before each loop pass: more than one pass can write (an offset, a name with
// " far ", three operands, the line end) plus the 16 bytes that a word store may spill.
constexpr size_t kPassReserve = 256;

char block[kBlockSize];

struct StdoutSink final : ListingSink {
    void write(const char* text, size_t size) override { std::fwrite(text, 1, size, stdout); }
};

constexpr int kNoSegment = -1;
constexpr unsigned kFirstLinePrefix = 6;  // prefix numbers 0-5 are segment overrides

// Line offsets as "%08X:". The six high digits change only every 256 bytes, so they are kept as
// text; the two low digits and the colon come from a table.
struct OffsetText {
    static constexpr auto kLowDigits = [] {
        struct {
            char pair[256][4];  // two digits, ':', and a byte of padding for a 4-byte store
        } t{};
        for (unsigned v = 0; v < 256; ++v) {
            t.pair[v][0] = text::kUpperHexPairs.pair[v][0];
            t.pair[v][1] = text::kUpperHexPairs.pair[v][1];
            t.pair[v][2] = ':';
        }
        return t;
    }();

    // The offsets of a pass only grow, so the high digits hold until the next multiple of 256.
    uint64_t renew_at = 0;  // the first position that `digits` does not hold
    uint64_t digits = 0;

    char* put(char* out, uint64_t position) {
        if (position >= renew_at) [[unlikely]] {
            renew_at = (position | 0xFF) + 1;
            digits = text::hex_word(static_cast<uint32_t>(position), 'A' - '0' - 10);
        }
        std::memcpy(out, &digits, 8);
        std::memcpy(out + 6, kLowDigits.pair[position & 0xFF], 4);
        return out + 9;
    }
};

constexpr auto kListingSizes = decode_size_table<disasm_address_size_of>();

// The name with its size marker (*, #, $ or |) expanded by dsize; only the first marker counts.
inline char* put_name(char* out, const MnemonicIndex& mnemonics, const char* nm, uint32_t f,
                      uint32_t ds) {
    if (mnemonics.complete) [[likely]] {
        const MnemonicCells& cells = mnemonics.of_table_name(nm);
        if (!(f & F_MNEM)) return put_cell(out, cells.as_is);
        return put_cell(out, ds == 2 ? cells.dword : cells.word);
    }
    if (const MnemonicCells* cells = mnemonics.find(nm)) {
        if (!(f & F_MNEM)) return put_cell(out, cells->as_is);
        return put_cell(out, ds == 2 ? cells->dword : cells->word);
    }
    return put_mnemonic_text(out, nm, f, ds);
}

// The operand texts, by the flags that decide them. The most common flag sets of a listing
// have their own copy of the rendering, with those flags as constants, so that such a line
// tests none of them; the switch that picks the copy costs a few compares. Any other set takes
// the general path.
[[gnu::always_inline]] inline char* put_operands(CodeStream& s, char* out, const NameCells& names,
                                                 uint32_t f, uint32_t p, const OpEntry* last_row,
                                                 uint32_t ds, uint32_t as, int segment, unsigned radix) {
    switch (f & kOperandFlags) {
#define X86_PLAN(flag_set)   \
    case flag_set:           \
        return render_operands<flag_set>(s, out, names, f, p, last_row, ds, as, segment, radix);
        case 0:
            return out;
        X86_PLAN(F_PAR)
        X86_PLAN(F_PAR | F_IMM)
        X86_PLAN(F_PAR | F_CP)
        X86_PLAN(F_PAR | F_CP | F_DIR)
        X86_PLAN(F_IMM | F_REL)
        X86_PLAN(F_IMM)
        X86_PLAN(F_PAR | F_IMM | F_IMM8)
#undef X86_PLAN
        default:
            return render_operands<kAnyPlan>(s, out, names, f, p, last_row, ds, as, segment, radix);
    }
}

// Bytes that a line reads after its walk at most: a SIB byte, a 32-bit displacement and a
// 32-bit immediate.
constexpr uint64_t kMostOperandBytes = 9;

// The listing's own walk loop around the shared walk_step (names kept, operations not): it
// returns what it gathered instead of storing it, and the row that ended the walk, whose
// operation the layout's widths read (retn's release count). With `kNearEnd` false at least
// longest_walk() + kMostOperandBytes + 1 bytes are left: the walk asks nothing per byte, and its
// line cannot be the last, so the global decode state need not be written (the last line's walk
// always runs with `kNearEnd`).
struct ListingWalk {
    Gathered gathered;
    const OpEntry* last_row;  // the row that ended the walk
};
template <bool kNearEnd>
inline ListingWalk walk_listing(const uint8_t* data, uint64_t& pos, uint64_t len, uint32_t flags_in) {
    const OpEntry* table = mainoptab;
    Gathered w{.flags = flags_in};
    const OpEntry* row = nullptr;
    while (table && (!kNearEnd || pos < len)) {
        row = &table[data[pos++]];
        table = walk_step<true, false>(w, *row);
    }
    if constexpr (kNearEnd) {
        curroptab = table;
        params = w.params;
        name = w.name;
    }
    return {w, row};
}

// The sizes of kListingSizes for the wordsize of the current call, copied into a named object
// so that the loop reaches them without a base register.
DecodeSizes sizes_by_flags[8];

using text::kUpperHexPairs;  // the bytes column of -x, in upper case as the offsets are

// Writes the bytes [first, last) of the stream at `at` into a column that holds spaces; bytes
// are readable up to `end`.
inline void fill_bytes_column(char* column, const uint8_t* at, uint64_t first, uint64_t last,
                              uint64_t end) {
    const uint64_t n = last - first;
    // (An instruction cut off by the end has more bytes than are there: never this path.)
    if (n <= 4 && first + 4 <= end) [[likely]] {
        // Most lines: four pairs stored whatever the count, the surplus turned back to spaces.
        uint32_t v;
        std::memcpy(&v, at + first, 4);
        if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
        std::memcpy(column, kUpperHexPairs.pair[v & 0xFF], 2);
        std::memcpy(column + 2, kUpperHexPairs.pair[(v >> 8) & 0xFF], 2);
        std::memcpy(column + 4, kUpperHexPairs.pair[(v >> 16) & 0xFF], 2);
        std::memcpy(column + 6, kUpperHexPairs.pair[v >> 24], 2);
        std::memcpy(column + 2 * n, "        ", 8);
        return;
    }
    if (last > end) last = end;  // an instruction cut off by the end shows the bytes there are
    if (last - first > kBytesShown) {
        std::memcpy(column, "..", 2);
        column += 2;
        first = last - (kBytesShown - 1);
    }
    for (uint64_t p = first; p < last; ++p, column += 2) std::memcpy(column, kUpperHexPairs.pair[at[p]], 2);
}

// The text of a line that -x keeps in the block from one piece to the next while the line is
// open (its column is filled when it ends): its size, and where its column is in it.
size_t held_text = 0;
size_t held_column = 0;
// Where the column of a line goes that has given up its column (see the loop).
char lost_column[64];

// The listing loop over the stream at `at` (its bytes are at addresses [0, end)), passes from
// cursor.next up to `stop`. `kHex` says that numbers are in radix 16 (valtype's radix, known
// here so that the common case tests nothing per number); `kOffsets` is mode 1; `kBytes` adds
// the bytes column (with offsets only).
template <bool kHex, bool kOffsets, bool kBytes>
uint64_t list(const uint8_t* at, uint64_t end, uint64_t stop, ListingCursor& cursor, bool last,
              ListingSink& sink) {
    static_assert(kOffsets || !kBytes);
    const unsigned radix = kHex ? 16 : valtype[0];
    const NameCells& names = listing_name_cells;
    const MnemonicIndex& mnemonics = listing_mnemonics;
    const uint64_t longest = longest_walk();
    CodeStream s{at, end, cursor.next};
    int segment = cursor.segment;
    // Whether the next piece written starts a line that shows its offset: in mode 1, unless a
    // lock or repeat prefix has opened the line.
    bool offset_due = kOffsets && !cursor.line_open;
    char* out = block;
    OffsetText offset;
    uint32_t carried = flags;  // the flags that the next walk starts with; stored at the end
    // The bytes column: where the open line's text and its column are, and where the bytes of
    // the next line begin (before the next pass when prefixes are pending).
    char* line_text = nullptr;
    char* column = lost_column;
    uint64_t line_start = cursor.pending ? cursor.line_start : cursor.next;
    if constexpr (kBytes) {
        if (!cursor.line_open) held_text = 0;  // a fresh listing holds nothing
        if (held_text != 0) {
            line_text = block;
            column = block + held_column;
            out = block + held_text;
        }
    }

    // A pass starting below this position has its walk and its operand bytes in the buffer.
    const uint64_t far_from_end =
        longest > UINT64_MAX - kMostOperandBytes ? UINT64_MAX : longest + kMostOperandBytes;
    uint64_t unchecked_walk_below = end > far_from_end ? end - far_from_end : 0;
    if (stop < unchecked_walk_below) unchecked_walk_below = stop;
    char* const block_full = block + kBlockSize - kPassReserve;
    // The walk's flags and operands of the last listed line: its sizes and operand placement
    // go into the decode state once, at the end, not for every line. A listed line never holds
    // a prefix bit, so flags of all ones mark that no line was listed.
    constexpr uint32_t kNoLineListed = UINT32_MAX;
    struct {
        uint32_t f, p;
    } last_line{kNoLineListed, 0};

    // The start of a line: its offset, and with -x the column, spaces until the line's end.
    const auto open_line = [&](uint64_t start) __attribute__((always_inline)) {
        if constexpr (kBytes) line_text = out;
        out = offset.put(out, start);
        if constexpr (kBytes) {
            column = out;
            std::memset(out, ' ', 32);
            out += kBytesColumn;
        }
    };

    // Passes starting below `checked_below` need neither test: their walk is far from the end,
    // and the block has room for all of them. A pass reads at least one byte and writes less
    // than kPassReserve, so from a position p with out at most block_full - n * kPassReserve,
    // the passes below p + n + 1 all start with room. Each time the bound is reached, the block
    // is written out if it is nearly full and the bound is set again.
    uint64_t checked_below = 0;

    for (;;) {
        const uint64_t start = s.pos;
        // Far from the end, with room in the block, a pass tests this one bound.
        ListingWalk walked;
        if (s.pos < checked_below) [[likely]] {
            walked = walk_listing<false>(at, s.pos, end, carried);
        } else {
            if (out > block_full) {
                if constexpr (kBytes) {
                    // An open line stays until its column is filled.
                    char* keep = offset_due || column == lost_column ? out : line_text;
                    if (keep == block) {
                        // A line that fills the block (thousands of repeat prefixes) shows the
                        // bytes it has so far.
                        fill_bytes_column(column, at, line_start, s.pos, end);
                        column = lost_column;
                        keep = out;
                    }
                    sink.write(block, static_cast<size_t>(keep - block));
                    const size_t open = static_cast<size_t>(out - keep);
                    std::memmove(block, keep, open);
                    if (column != lost_column) column -= keep - block;
                    line_text = block;
                    out = block + open;
                } else {
                    sink.write(block, static_cast<size_t>(out - block));
                    out = block;
                }
            }
            // (A block still full after it was written, which only a line open across it can
            // leave, is tested again after one pass.)
            const uint64_t passes_with_room =
                out <= block_full ? static_cast<uint64_t>(block_full - out) / kPassReserve + 1 : 1;
            checked_below = std::min(s.pos + passes_with_room, unchecked_walk_below);
            if (s.pos < checked_below)
                walked = walk_listing<false>(at, s.pos, end, carried);
            else if (s.pos < stop)
                walked = walk_listing<true>(at, s.pos, end, carried);
            else
                break;
        }
        const Gathered& w = walked.gathered;
        const uint32_t f = w.flags;

        if (const uint32_t prefix = f & F_PFXMASK) {
            const unsigned number = static_cast<unsigned>(std::countr_zero(prefix)) - 5;
            if (number < kFirstLinePrefix) {
                segment = static_cast<int>(number);
            } else {
                if (kOffsets && offset_due) open_line(start);
                out = put_cell(out, names.prefix[number]);
                *out++ = ' ';
                offset_due = false;
            }
            carried = f & (F_DP | F_AP);
            continue;
        }

        const char* const nm = w.name;
        if (!nm) {
            // A one-byte walk keeps its flags: that is how 0x66 and 0x67 reach the next walk.
            carried = s.pos - start > 1 ? 0 : f;
            // Bytes whose effect is gone (an undefined code) are no line's.
            if constexpr (kBytes) {
                if (carried == 0 && segment == kNoSegment && offset_due) line_start = s.pos;
            }
            continue;
        }

        if (kOffsets && offset_due) open_line(start);
        const uint32_t p = w.params;
        const DecodeSizes sizes = sizes_by_flags[f & 7];
        const uint32_t ds = sizes.operand;
        const uint32_t as = sizes.address;
        // dsize is final here (the operand bytes do not change it), so the name can go first.
        out = put_name(out, mnemonics, nm, f, ds);
        out = put_operands(s, out, names, f, p, walked.last_row, ds, as, segment, radix);
        *out++ = '\n';
        last_line = {f, p};
        if constexpr (kBytes) {
            // An instruction cut off by the end shows the bytes there are.
            fill_bytes_column(column, at, line_start, s.pos, end);
            line_start = s.pos;
        }

        carried = 0;
        segment = kNoSegment;
        offset_due = kOffsets;
    }

    flags = carried;
    if (last_line.f != kNoLineListed) {
        const DecodeSizes sizes = sizes_by_flags[last_line.f & 7];
        store_line_state(last_line.f, last_line.p, sizes.operand, sizes.address);
    }
    cursor = {s.pos, segment, kOffsets && !offset_due, line_start < s.pos, line_start};
    char* keep = out;
    if constexpr (kBytes) {
        held_text = 0;
        if (!offset_due && column != lost_column) {
            if (last) {
                // The input ended inside the line (after a lock or repeat prefix).
                fill_bytes_column(column, at, line_start, s.pos, end);
            } else {
                keep = line_text;
            }
        }
    }
    if (keep != block) sink.write(block, static_cast<size_t>(keep - block));
    if constexpr (kBytes) {
        if (keep != out) {
            held_text = static_cast<size_t>(out - keep);
            held_column = static_cast<size_t>(column - keep);
            std::memmove(block, keep, held_text);
        }
    }
    return s.pos;
}

void prepare() {
    name_cells();
    mnemonic_index();
    for (uint32_t f = 0; f < 8; ++f) sizes_by_flags[f] = kListingSizes[wordsize][f];
}

}  // namespace

uint32_t Disasm(const uint8_t* data, uint32_t len, int mode) {
    StdoutSink sink;
    return Disasm(data, len, mode, sink);
}

uint32_t Disasm(const uint8_t* data, uint32_t len, int mode, ListingSink& sink) {
    prepare();
    ListingCursor cursor;
    const bool hex = valtype[0] == 16;
    uint64_t stop;
    if (mode != 0)
        stop = hex ? list<true, true, false>(data, len, len, cursor, true, sink)
                   : list<false, true, false>(data, len, len, cursor, true, sink);
    else
        stop = hex ? list<true, false, false>(data, len, len, cursor, true, sink)
                   : list<false, false, false>(data, len, len, cursor, true, sink);
    return static_cast<uint32_t>(stop);
}

uint32_t listing_lookahead() {
    const uint64_t longest = longest_walk();
    // A walk without a bound (no table has one) is taken as the longest instruction.
    return static_cast<uint32_t>((longest > 15 ? 15 : longest) + kMostOperandBytes);
}

void DisasmPiece(const uint8_t* data, uint64_t base, uint32_t len, uint64_t stop,
                 const ListingOptions& options, ListingCursor& cursor, bool last,
                 ListingSink& sink) {
    prepare();
    // The stream is addressed from the origin: offsets and branch targets then need no sum.
    // The byte at address a is data[a - base] (the sum is taken on the integer, since the
    // pointer to address 0 lies outside the buffer).
    const uint8_t* const at = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(data) - base);
    const uint64_t end = base + len;
    const bool hex = valtype[0] == 16;
    if (options.bytes)
        hex ? list<true, true, true>(at, end, stop, cursor, last, sink)
            : list<false, true, true>(at, end, stop, cursor, last, sink);
    else
        hex ? list<true, true, false>(at, end, stop, cursor, last, sink)
            : list<false, true, false>(at, end, stop, cursor, last, sink);
}
