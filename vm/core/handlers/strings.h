// The string instructions: movs, cmps, stos, lods, scas, ins and outs, each alone or under a
// rep prefix (repe/repne for cmps and scas). The source is ds:si, or the override; the
// destination is es:di and takes no override. Under 0x67 the registers are esi, edi and ecx.
//
// A rep instruction keeps its whole state in the registers, as the processor does, so it can
// stop between any two iterations and start again from its first byte. That is how a long count
// yields to the pacing points: one dispatch runs at most `loopcountdown` iterations, each
// counted as an instruction, and an unfinished one puts eip back on itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "exec.h"
#include "../protected.h"

namespace handlers {
using namespace exec;

namespace string_forms {

inline constexpr unsigned ES_REG = 0, CX_REG = 1, DX_REG = 2, SI_REG = 6, DI_REG = 7;

// The registers of one string instruction, held in locals while it iterates and written back
// when it ends or faults. At 16-bit address size si, di and cx wrap at 16 bits and the upper
// halves of esi, edi and ecx stay as they are.
template <unsigned S, bool A32>
struct Cursor {
    static constexpr unsigned size = S;
    static constexpr uint32_t bytes = Size<S>::bytes;

    uint32_t si, di, count;
    const unsigned src;  // the source's segment register (the destination's is es)
    const uint32_t src_base, dst_base;
    const uint32_t delta;  // the step, +bytes or -bytes by DF
    uint64_t done = 0;     // iterations finished in this dispatch

    [[gnu::always_inline]] Cursor()
        : si(load(SI_REG)),
          di(load(DI_REG)),
          count(load(CX_REG)),
          src(data_segment()),
          src_base(segment_base_n(src)),
          dst_base(segment_base_n(ES_REG)),
          delta((eflags & DF) ? 0u - bytes : bytes) {}

    static uint32_t load(unsigned n) { return A32 ? cpuregs[n] : cpuregs[n] & 0xFFFF; }
    static void store(unsigned n, uint32_t v) {
        if constexpr (A32) cpuregs[n] = v;
        else set_reg<1>(n, v);
    }
    static uint32_t advance(uint32_t v, uint32_t by) { return A32 ? v + by : (v + by) & 0xFFFF; }

    void save() const {
        store(SI_REG, si);
        store(DI_REG, di);
        store(CX_REG, count);
    }

    // The segment's limit and rights, checked before an iteration touches anything. A fault
    // leaves the registers as the finished iterations left them; those count as instructions,
    // and the loop counts the faulting one. The fault takes copies, so that the cursor can live
    // in host registers.
    [[gnu::always_inline]] void check(unsigned n, uint32_t offset, bool write) const {
        const int64_t max = write ? seg_write_max[n] : seg_read_max[n];
        if (int64_t{offset} + (bytes - 1) > max) [[unlikely]] slow_check(n, offset, write, si, di, count, done);
    }
    [[gnu::always_inline]] void check_source() const { check(src, si, false); }
    [[gnu::always_inline]] void check_destination(bool write) const { check(ES_REG, di, write); }
    [[gnu::noinline, gnu::cold]] static void slow_check(unsigned n, uint32_t offset, bool write,
                                                        uint32_t si, uint32_t di, uint32_t count,
                                                        uint64_t done) {
        const Segment& s = segs[n];
        if (segment_slow_allows(s, offset, bytes, write)) return;
        store(SI_REG, si);
        store(DI_REG, di);
        store(CX_REG, count);
        tsc += done;
        segment_fault(s);
    }

    // How many elements can run from `offset` on, in the walk's direction, before one would
    // leave the segment or the granule of the map that holds `base + offset`: the extent of a
    // block that one look at the map can clear.
    uint32_t room(unsigned n, uint32_t offset, bool write) const {
        const int64_t max = write ? seg_write_max[n] : seg_read_max[n];
        if (int64_t{offset} + (bytes - 1) > max) return 0;
        const uint32_t base = n == src ? src_base : dst_base;
        const uint64_t granule_mask = (uint64_t{1} << (vmmemtypetabshf & 31)) - 1;
        const uint64_t in_granule = (base + offset) & granule_mask;
        if (delta == bytes) {
            const uint64_t granule_room = (granule_mask + 1 - in_granule) / bytes;
            return static_cast<uint32_t>(std::min<uint64_t>((uint64_t(max) + 1 - offset) / bytes, granule_room));
        }
        if (in_granule + bytes > granule_mask + 1) return 0;
        return static_cast<uint32_t>(std::min<uint64_t>(offset / bytes, in_granule / bytes) + 1);
    }
    // The host bytes of `n` elements from `offset` on (at most `room`), the lowest first, when
    // they are guest RAM: inside guest memory and in a granule no device holds. Null otherwise.
    uint8_t* ram_block(uint32_t base, uint32_t offset, uint32_t n) const {
        const uint32_t low = base + (delta == bytes ? offset : offset - (n - 1) * bytes);
        return guest_block(low, uint64_t{n} * bytes);
    }

    [[gnu::always_inline]] uint32_t read_source() const { return read_linear<bytes>(src_base + si); }
    [[gnu::always_inline]] uint32_t read_destination() const { return read_linear<bytes>(dst_base + di); }
    [[gnu::always_inline]] void write_destination(uint32_t v) const { write_linear<bytes>(dst_base + di, v); }
};

// n elements of `bytes` from s to d (the lowest bytes of both blocks), in the walk's order. A
// copy onto the part of its own source still to be read repeats what it has written, as the
// element-by-element walk does (rep movsb with di = si + 1 fills); any other copy is one move.
template <unsigned bytes>
inline void copy_elements(const uint8_t* s, uint8_t* d, uint32_t n, bool upwards) {
    const size_t length = size_t{n} * bytes;
    const bool onto_source = upwards ? (s < d && d < s + length) : (d < s && s < d + length);
    if (!onto_source) {
        std::memmove(d, s, length);
        return;
    }
    uint8_t element[bytes];
    if (upwards) {
        for (size_t k = 0; k < length; k += bytes) {
            std::memcpy(element, s + k, bytes);
            std::memcpy(d + k, element, bytes);
        }
    } else {
        for (size_t k = length; k > 0;) {
            k -= bytes;
            std::memcpy(element, s + k, bytes);
            std::memcpy(d + k, element, bytes);
        }
    }
}

// One iteration of each instruction: every check first, then the accesses, then the step of
// the index registers it uses. `compares` marks the forms that repe/repne end early. The forms
// with `blocks` also take a run of iterations at once where it lies in plain RAM, up to
// `limit`; they return how many they took (0: the next iteration goes the ordinary way).
struct Movs {
    static constexpr bool compares = false, blocks = true;
    static constexpr bool steps_si = true, steps_di = true;
    template <class C>
    static void step(C& c) {
        c.check_source();
        c.check_destination(true);
        c.write_destination(c.read_source());
        c.si = C::advance(c.si, c.delta);
        c.di = C::advance(c.di, c.delta);
    }
    template <class C>
    static uint32_t block(C& c, uint32_t limit) {
        const uint32_t n = std::min({limit, c.room(c.src, c.si, false), c.room(ES_REG, c.di, true)});
        if (n < 2) return 0;
        const uint8_t* s = c.ram_block(c.src_base, c.si, n);
        uint8_t* d = c.ram_block(c.dst_base, c.di, n);
        if (!s || !d) return 0;
        copy_elements<C::bytes>(s, d, n, c.delta == C::bytes);
        c.si = C::advance(c.si, n * c.delta);
        c.di = C::advance(c.di, n * c.delta);
        return n;
    }
};
struct Cmps {
    static constexpr bool compares = true, blocks = false;
    static constexpr bool steps_si = true, steps_di = true;
    template <class C>
    static void step(C& c) {
        c.check_source();
        c.check_destination(false);
        const uint32_t a = c.read_source();
        const uint32_t b = c.read_destination();
        constexpr unsigned S = C::size;
        uint32_t f;
        sub_borrow<S>(a, b, 0, f);
        set_flags(ARITH, f);
        c.si = C::advance(c.si, c.delta);
        c.di = C::advance(c.di, c.delta);
    }
};
struct Stos {
    static constexpr bool compares = false, blocks = true;
    static constexpr bool steps_si = false, steps_di = true;
    template <class C>
    static void step(C& c) {
        c.check_destination(true);
        c.write_destination(cpuregs[0]);
        c.di = C::advance(c.di, c.delta);
    }
    template <class C>
    static uint32_t block(C& c, uint32_t limit) {
        const uint32_t n = std::min(limit, c.room(ES_REG, c.di, true));
        if (n < 2) return 0;
        uint8_t* d = c.ram_block(c.dst_base, c.di, n);
        if (!d) return 0;
        const uint32_t v = cpuregs[0];
        if constexpr (C::bytes == 1) {
            std::memset(d, static_cast<uint8_t>(v), n);
        } else {
            uint8_t element[C::bytes];
            for (unsigned k = 0; k < C::bytes; ++k) element[k] = static_cast<uint8_t>(v >> (8 * k));
            for (uint32_t k = 0; k < n; ++k) std::memcpy(d + k * C::bytes, element, C::bytes);
        }
        c.di = C::advance(c.di, n * c.delta);
        return n;
    }
};
struct Lods {
    static constexpr bool compares = false, blocks = false;
    static constexpr bool steps_si = true, steps_di = false;
    template <class C>
    static void step(C& c) {
        c.check_source();
        constexpr unsigned S = C::size;
        set_reg<S>(0, c.read_source());
        c.si = C::advance(c.si, c.delta);
    }
};
struct Scas {
    static constexpr bool compares = true, blocks = false;
    static constexpr bool steps_si = false, steps_di = true;
    template <class C>
    static void step(C& c) {
        c.check_destination(false);
        constexpr unsigned S = C::size;
        const uint32_t a = reg<S>(0);
        const uint32_t b = c.read_destination();
        uint32_t f;
        sub_borrow<S>(a, b, 0, f);
        set_flags(ARITH, f);
        c.di = C::advance(c.di, c.delta);
    }
};
// ins and outs take the port from dx; the limit is checked before the port is touched, since
// a port access cannot be taken back.
struct Ins {
    static constexpr bool compares = false, blocks = false;
    static constexpr bool steps_si = false, steps_di = true;
    template <class C>
    static void step(C& c) {
        c.check_destination(true);
        c.write_destination(port_read(cpuregs[DX_REG] & 0xFFFF, C::bytes));
        c.di = C::advance(c.di, c.delta);
    }
};
struct Outs {
    static constexpr bool compares = false, blocks = false;
    static constexpr bool steps_si = true, steps_di = false;
    template <class C>
    static void step(C& c) {
        c.check_source();
        port_write(cpuregs[DX_REG] & 0xFFFF, C::bytes, c.read_source());
        c.si = C::advance(c.si, c.delta);
    }
};

// The rep loop. It runs at most `loopcountdown` iterations, and stops early when an access
// reached a device (whose function resynchronises the loop: what the cursor holds may be
// stale). The loop counts the last iteration itself, so this adds the others to tsc and takes
// them off the countdown, unless a resynchronisation already ends the stretch.
template <class Op, unsigned S, bool A32>
void repeated() {
    using C = Cursor<S, A32>;
    C c;
    if (c.count == 0) return;
    const uint64_t budget = loopcountdown;
    // repe continues while ZF is set, repne while it is clear.
    const uint32_t continue_zf = (flags & F_REPNE) ? 0 : ZF;
    bool more;
    do {
        uint32_t n = 0;
        if constexpr (Op::blocks)
            n = Op::block(c, static_cast<uint32_t>(std::min<uint64_t>(c.count, budget - c.done)));
        if (n == 0) {
            Op::step(c);
            n = 1;
        }
        c.count = C::advance(c.count, 0u - n);
        c.done += n;
        more = c.count != 0;
        if constexpr (Op::compares) more = more && (eflags & ZF) == continue_zf;
    } while (more && c.done < budget && loopcountdown == budget);
    c.save();
    tsc += c.done - 1;
    if (loopcountdown == budget) loopcountdown -= c.done - 1;
    if (more) {
        note_pending_rep(eip - insn_eip);
        eip = insn_eip;
    }
}

// Without a repeat prefix: one step, and only the index registers it moves are written back
// (the cursor's other loads then fall away).
template <class Op, unsigned S, bool A32>
void once() {
    Cursor<S, A32> c;
    Op::step(c);
    if constexpr (Op::steps_si) Cursor<S, A32>::store(SI_REG, c.si);
    if constexpr (Op::steps_di) Cursor<S, A32>::store(DI_REG, c.di);
}

template <class Op, unsigned S>
void string_op() {
    if constexpr (std::is_same_v<Op, Ins> || std::is_same_v<Op, Outs>)
        if (protected_mode()) check_io_permission(cpuregs[DX_REG], Size<S>::bytes);
    const bool a32 = address32();
    if (flags & (F_REP | F_REPNE)) {
        if (a32) repeated<Op, S, true>();
        else repeated<Op, S, false>();
    } else {
        if (a32) once<Op, S, true>();
        else once<Op, S, false>();
    }
}

template <class Op>
constexpr exec::Body row(uint32_t op) {
    return {op, {string_op<Op, 0>, string_op<Op, 1>, string_op<Op, 2>}};
}

}  // namespace string_forms

inline constexpr auto strings_rows = std::to_array<exec::Body>({
    string_forms::row<string_forms::Movs>(MOVS),
    string_forms::row<string_forms::Cmps>(CMPS),
    string_forms::row<string_forms::Stos>(STOS),
    string_forms::row<string_forms::Lods>(LODS),
    string_forms::row<string_forms::Scas>(SCAS),
    string_forms::row<string_forms::Ins>(INS),
    string_forms::row<string_forms::Outs>(OUTS),
});

}  // namespace handlers
