// The MOO reader: chunk walking with bounds checked at every step, and the bus-trace decoding.
#include "moo.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace moo {

// Indexed by enum reg, so the order here must stay that of the enum: entry 0 is ax, entry 12 is ip
// and entry 13 is flags.
const char* const reg_names[reg_count] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds",
                                          "es", "sp", "bp", "si", "di", "ip", "flags"};

// The high digit of each byte comes first, so EF becomes "ef" and the 20 bytes give 40 characters.
// A test without a HASH chunk yields 40 zeros, so has_hash has to be checked to tell the two
// apart.
std::string test::hash_hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : hash) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

namespace {

// A bounded view of the image; every read says whether it fitted, and a failed read leaves the
// view exhausted so that later reads fail too.
struct cursor {
    const uint8_t* base;
    // Both are offsets from base, which is the start of the whole image even for a nested view.
    // Hence pos in an error message is an offset in the image. pos never passes end, or left()
    // would wrap round to a huge size.
    size_t pos, end;

    size_t left() const { return end - pos; }
    bool take(void* out, size_t n) {
        // Comparing with what is left, instead of computing pos + n, cannot overflow.
        if (left() < n) {
            pos = end;
            return false;
        }
        std::memcpy(out, base + pos, n);
        pos += n;
        return true;
    }
    bool u8(uint8_t& v) { return take(&v, 1); }
    bool u16(uint16_t& v) {
        uint8_t b[2];
        if (!take(b, 2)) return false;
        v = static_cast<uint16_t>(b[0] | b[1] << 8);
        return true;
    }
    bool u32(uint32_t& v) {
        uint8_t b[4];
        if (!take(b, 4)) return false;
        // Each byte is widened before its shift: as a plain int, a top byte of 80 or more shifted
        // by 24 would not fit.
        v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        return true;
    }
};

struct chunk {
    // Four characters from the image and a terminating zero, so that the tag can be compared as a
    // C string.
    char tag[5];
    cursor body;
};

struct reader {
    std::string& error;

    // Returns false so that a caller can report and give up in one statement. After a failed take
    // the offset is the end of the view, not the start of the field that did not fit.
    bool fail(const cursor& c, const char* what) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s at offset %zu", what, c.pos);
        error = buf;
        return false;
    }

    // The next chunk of `parent`; its body is a view bounded by its length.
    bool next_chunk(cursor& parent, chunk& out) {
        const size_t at = parent.pos;
        uint32_t length = 0;
        if (!parent.take(out.tag, 4) || !parent.u32(length)) {
            // Going back to the start of the header makes the message point at the chunk itself.
            parent.pos = at;
            return fail(parent, "truncated chunk header");
        }
        out.tag[4] = 0;
        if (length > parent.left()) {
            parent.pos = at;
            return fail(parent, "chunk longer than its container");
        }
        out.body = cursor{parent.base, parent.pos, parent.pos + length};
        // The parent moves past the whole body at once, whatever the caller reads of it. This is
        // what skips unknown chunks and spare bytes at the end of a payload.
        parent.pos += length;
        return true;
    }

    bool counted_bytes(cursor& c, std::vector<uint8_t>& out) {
        uint32_t n = 0;
        // The count is checked before anything is allocated, so a damaged length cannot ask for
        // gigabytes.
        if (!c.u32(n) || n > c.left()) return fail(c, "short counted field");
        out.assign(c.base + c.pos, c.base + c.pos + n);
        c.pos += n;
        return true;
    }

    bool regs(cursor& c, cpu_state& s) {
        if (!c.u16(s.mask)) return fail(c, "short REGS");
        // There are 14 registers, so bits 14 and 15 must be clear: a mask of 8000 leaves 2 here
        // and is refused.
        if (s.mask >> reg_count) return fail(c, "REGS mask names unknown registers");
        // Only registers whose bit is set have a word in the chunk, in ascending bit order: mask
        // 0005 is followed by ax and then cx.
        for (int k = 0; k < reg_count; ++k)
            if (s.has(static_cast<reg>(k)) && !c.u16(s.regs[k])) return fail(c, "short REGS");
        return true;
    }

    bool ram(cursor& c, cpu_state& s) {
        uint32_t n = 0;
        // An entry takes 5 bytes, a 4-byte address and the value. Dividing the space left avoids
        // overflow in n * 5, and once this holds the reads below cannot fail, so their results are
        // not looked at.
        if (!c.u32(n) || n > c.left() / 5) return fail(c, "short RAM");
        s.ram.resize(n);
        for (ram_byte& b : s.ram) {
            c.u32(b.address);
            c.u8(b.value);
        }
        return true;
    }

    // The view is a copy, so the caller's position stays put. REGS and RAM may come in either
    // order, and without a REGS chunk the mask stays 0.
    bool state(cursor c, cpu_state& s) {
        while (c.left()) {
            chunk ch;
            if (!next_chunk(c, ch)) return false;
            if (!std::strcmp(ch.tag, "REGS")) {
                if (!regs(ch.body, s)) return false;
            } else if (!std::strcmp(ch.tag, "RAM ")) {
                if (!ram(ch.body, s)) return false;
            }
        }
        return true;
    }

    bool cycles(cursor& c, std::vector<bus_cycle>& out) {
        uint32_t n = 0;
        // A row is 15 bytes, including the two dropped at its end, so the reads below always fit.
        if (!c.u32(n) || n > c.left() / 15) return fail(c, "short CYCL");
        out.resize(n);
        for (bus_cycle& r : out) {
            uint8_t unused[2];
            c.u8(r.pins);
            c.u32(r.address);
            c.u8(r.segment);
            c.u8(r.memory_status);
            c.u8(r.io_status);
            c.u8(r.more_pins);
            c.u16(r.data);
            c.u8(r.bus_status);
            c.u8(r.t_state);
            c.take(unused, 2);
        }
        return true;
    }

    bool one_test(cursor c, test& t) {
        if (!c.u32(t.index)) return fail(c, "short TEST");
        while (c.left()) {
            chunk ch;
            if (!next_chunk(c, ch)) return false;
            cursor& b = ch.body;
            const std::string tag = ch.tag;
            if (tag == "NAME") {
                std::vector<uint8_t> text;
                if (!counted_bytes(b, text)) return false;
                t.name.assign(text.begin(), text.end());
            } else if (tag == "BYTS") {
                if (!counted_bytes(b, t.bytes)) return false;
            } else if (tag == "INIT") {
                if (!state(b, t.init)) return false;
            } else if (tag == "FINA") {
                if (!state(b, t.fina)) return false;
            } else if (tag == "EXCP") {
                // The flag is set only after both the number and the address were read.
                if (!b.u8(t.exception) || !b.u32(t.exception_flags_address))
                    return fail(b, "short EXCP");
                t.has_exception = true;
            } else if (tag == "HASH") {
                if (!b.take(t.hash.data(), t.hash.size())) return fail(b, "short HASH");
                t.has_hash = true;
            } else if (tag == "CYCL") {
                if (!cycles(b, t.cycles)) return false;
            }
        }
        return true;
    }
};

}  // namespace

bool parse(const uint8_t* data, size_t size, file& out, std::string& error) {
    // Old contents are dropped first. After a failure `out` may hold the tests read so far, the
    // last of them incomplete.
    out = file{};
    reader r{error};
    cursor c{data, 0, size};
    bool have_header = false;
    while (c.left()) {
        chunk ch;
        if (!r.next_chunk(c, ch)) return false;
        if (!std::strcmp(ch.tag, "MOO ")) {
            uint8_t reserved[3];
            char cpu[4];
            cursor& b = ch.body;
            if (!b.u8(out.version) || !b.take(reserved, 3) || !b.u32(out.declared_tests) ||
                !b.take(cpu, 4))
                return r.fail(b, "short MOO header");
            out.cpu.assign(cpu, 4);
            have_header = true;
        } else if (!std::strcmp(ch.tag, "TEST")) {
            if (!have_header) return r.fail(ch.body, "TEST before the MOO header");
            out.tests.emplace_back();
            if (!r.one_test(ch.body, out.tests.back())) return false;
        }
    }
    if (!have_header) return r.fail(c, "no MOO header");
    if (out.tests.size() != out.declared_tests) {
        error = "header declares " + std::to_string(out.declared_tests) + " tests, file holds " +
                std::to_string(out.tests.size());
        return false;
    }
    return true;
}

bool read_file(const std::string& path, file& out, std::string& error) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open";
        return false;
    }
    std::vector<uint8_t> image;
    uint8_t block[1 << 16];
    int n;
    while ((n = gzread(f, block, sizeof block)) > 0) image.insert(image.end(), block, block + n);
    int code = 0;
    // The message belongs to the stream, so it is copied into `error` before gzclose.
    const char* message = gzerror(f, &code);
    // Both conditions count: gzread can end with 0 on a gzip stream that was cut short, and only
    // the code tells.
    const bool ok = n == 0 && code == Z_OK;
    if (!ok) error = std::string("cannot decompress: ") + message;
    gzclose(f);
    return ok && parse(image.data(), image.size(), out, error);
}

port_traffic decode_ports(const std::vector<bus_cycle>& cycles) {
    port_traffic t;
    // Written as k + 1 so that an empty trace does not wrap; a Ts in the last row has no data row
    // and is dropped.
    for (size_t k = 0; k + 1 < cycles.size(); ++k) {
        const bus_cycle& ts = cycles[k];
        if (ts.t_state != 1 || (ts.bus_status != 9 && ts.bus_status != 10)) continue;
        auto& list = ts.bus_status == 9 ? t.reads : t.writes;
        const uint16_t port = static_cast<uint16_t>(ts.address);
        const uint16_t data = cycles[k + 1].data;
        // Pins 0D have bit 1 clear, so D8-15 is in use; pins 0F have it set.
        const bool high_lane = !(ts.pins & 2);
        if (!(port & 1)) {
            list.push_back({port, static_cast<uint8_t>(data)});
            // With port E9E8 and data 5A3C this gives E9E8=3C, then E9E9=5A. An even port is at
            // most FFFE, so port + 1 cannot wrap.
            if (high_lane) list.push_back({static_cast<uint16_t>(port + 1), static_cast<uint8_t>(data >> 8)});
        } else if (high_lane) {
            list.push_back({port, static_cast<uint8_t>(data >> 8)});
        }
    }
    return t;
}

}  // namespace moo
