// Small text builders for the listing. Each writes at `out` and returns the end of what it
// wrote; none writes a terminator and none allocates.
//
// The fast ones store whole 8- or 16-byte words and so may write up to 16 bytes past the end
// of their text: they are for the listing's output block, which keeps that much slack.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace text {

inline char* put(char* out, const char* s) {
    while (*s) *out++ = *s++;
    return out;
}

// The eight hexadecimal digits of `value`, most significant first, as the bytes of one word
// in memory order. `letter_offset` is 'a' - '0' - 10 for lower case, 'A' - '0' - 10 for upper.
inline uint64_t hex_word(uint32_t value, uint64_t letter_offset) {
    uint64_t v = value;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;  // byte k of the result holds nibble k
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    const uint64_t letters = ((v + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    v += 0x3030303030303030ull + letters * letter_offset;
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Number of hexadecimal digits of `value` without leading zeros (1 for 0).
inline unsigned hex_digit_count(uint32_t value) {
    return (35u - static_cast<unsigned>(std::countl_zero(value | 1u))) >> 2;
}

// The digit of `v` (0-15): every digit table of the listing is built from this one.
constexpr char hex_digit(unsigned v, bool upper) {
    return "0123456789abcdef0123456789ABCDEF"[(v & 15) + (upper ? 16 : 0)];
}

// The two hexadecimal digits of each byte value, in memory order.
struct HexPairs {
    char pair[256][2];
};
constexpr HexPairs hex_pairs(bool upper) {
    HexPairs t{};
    for (unsigned v = 0; v < 256; ++v) {
        t.pair[v][0] = hex_digit(v >> 4, upper);
        t.pair[v][1] = hex_digit(v, upper);
    }
    return t;
}
// Numbers are written in lower case; offsets and the bytes column of -x in upper case.
inline constexpr HexPairs kHexPairs = hex_pairs(false);
inline constexpr HexPairs kUpperHexPairs = hex_pairs(true);

// The digits of byte `b` as a 16-bit word whose memory order is the text.
inline uint64_t hex_pair(uint32_t b) {
    uint16_t w;
    std::memcpy(&w, kHexPairs.pair[b & 0xFF], 2);
    return w;
}

// Lower-case hexadecimal digits without leading zeros and the "h" suffix. Writes 9 bytes.
inline char* put_hex_fast(char* out, uint32_t value) {
    const unsigned count = hex_digit_count(value);
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
        // The digits from a table, two per byte, most significant first in memory; the wanted
        // ones are the last `count` of the word. Most numbers of a listing fit 16 bits.
        unsigned width;
        if (value < 0x10000) {
            w = hex_pair(value >> 8) | hex_pair(value) << 16;
            width = 4;
        } else {
            w = hex_pair(value >> 24) | hex_pair(value >> 16) << 16 | hex_pair(value >> 8) << 32 |
                hex_pair(value) << 48;
            width = 8;
        }
        w >>= 8 * (width - count);
    } else {
        w = hex_word(value, 'a' - '0' - 10) << 8 * (8 - count);
    }
    std::memcpy(out, &w, 8);
    out[count] = 'h';
    return out + count + 1;
}

// `value` in `radix` other than 16: radix 10 signed, others unsigned, digits above 9 lower
// case; a radix outside 2..36 writes nothing. Writes only the text.
inline char* put_number_slow(char* out, uint32_t value, unsigned radix) {
    if (radix < 2 || radix > 36) return out;
    if (radix == 10 && value >= 0x80000000u) {
        *out++ = '-';
        value = 0u - value;
    }
    char tmp[32];
    int n = 0;
    do {
        const unsigned d = value % radix;
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= radix;
    } while (value);
    while (n) *out++ = tmp[--n];
    return out;
}

// A listing number: radix 16 with "h" (the fast path), any other radix as put_number_slow.
inline char* put_number(char* out, uint32_t value, unsigned radix) {
    return radix == 16 ? put_hex_fast(out, value) : put_number_slow(out, value, radix);
}

}  // namespace text

// `value` as text in `radix` into `dst` (NUL-terminated): radix 16 appends "h", radix 10 is
// signed, any other radix unsigned; digits above 9 are lower case. Writes nothing past the
// terminator. Returns `dst`.
char* utoa(uint32_t value, char* dst, int radix);
