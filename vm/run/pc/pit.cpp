#include "pit.h"

namespace x86run::pc {
namespace {

// Ticks counted: none before the count was written, none while the gate is low.
uint64_t elapsed(const PitCounter& c, uint64_t t) {
    if (!c.counting) return 0;
    const uint64_t end = c.gate ? t : c.gate_low_since;
    return end > c.start ? end - c.start : 0;
}

uint64_t period(const PitCounter& c) { return c.reload ? c.reload : 0x10000; }

uint16_t now_count(const PitCounter& c, uint64_t t) { return pit_count(c, t); }

void load_count(PitCounter& c, uint16_t value, uint64_t t) {
    c.reload = value ? value : 0x10000;
    c.start = t + 1;  // the count is loaded on the next clock
    c.counting = true;
}

uint8_t read_counter(PitCounter& c, uint64_t t) {
    if (c.status_latched) {
        c.status_latched = false;
        return c.status;
    }
    const uint16_t value = c.latched ? c.latch : now_count(c, t);
    uint8_t byte;
    switch (c.access) {
        case 1: byte = static_cast<uint8_t>(value); c.latched = false; break;
        case 2: byte = static_cast<uint8_t>(value >> 8); c.latched = false; break;
        default:
            byte = static_cast<uint8_t>(c.read_msb_next ? value >> 8 : value);
            if (c.read_msb_next) c.latched = false;
            c.read_msb_next = !c.read_msb_next;
    }
    return byte;
}

void write_counter(PitCounter& c, uint8_t v, uint64_t t) {
    switch (c.access) {
        case 1: load_count(c, v, t); break;
        case 2: load_count(c, static_cast<uint16_t>(v << 8), t); break;
        default:
            if (!c.write_msb_next) {
                c.partial = v;
                c.write_msb_next = true;
                if (c.mode == 0) c.counting = false;  // mode 0 stops counting until the MSB
            } else {
                c.write_msb_next = false;
                load_count(c, static_cast<uint16_t>(c.partial | v << 8), t);
            }
    }
}

uint8_t status_of(const PitCounter& c, uint64_t t) {
    return static_cast<uint8_t>((pit_output(c, t) ? 0x80 : 0) | (c.counting ? 0 : 0x40) | c.access << 4 | c.mode << 1);
}

void control_word(Pit8254& p, uint8_t v, uint64_t t) {
    const unsigned select = v >> 6;
    if (select == 3) {  // read-back: bit 5 clear latches counts, bit 4 clear latches status
        for (unsigned k = 0; k < 3; ++k) {
            if (!(v & (2u << k))) continue;
            PitCounter& c = p.counter[k];
            if (!(v & 0x20) && !c.latched) {
                c.latch = now_count(c, t);
                c.latched = true;
                c.read_msb_next = false;
            }
            if (!(v & 0x10) && !c.status_latched) {
                c.status = status_of(c, t);
                c.status_latched = true;
            }
        }
        return;
    }
    PitCounter& c = p.counter[select];
    const unsigned access = (v >> 4) & 3;
    if (access == 0) {  // counter latch
        if (!c.latched) {
            c.latch = now_count(c, t);
            c.latched = true;
            c.read_msb_next = false;
        }
        return;
    }
    unsigned mode = (v >> 1) & 7;
    if (mode > 5) mode -= 4;  // 6 and 7 are 2 and 3
    const bool gate = c.gate;
    const uint64_t held = c.gate_low_since;
    c = PitCounter{};
    c.gate = gate;
    c.gate_low_since = held;
    c.mode = static_cast<uint8_t>(mode);
    c.access = static_cast<uint8_t>(access);
}

void set_gate(PitCounter& c, bool gate, uint64_t t) {
    if (gate == c.gate) return;
    if (!gate) {
        c.gate_low_since = t;
    } else if (c.mode == 1 || c.mode == 2 || c.mode == 3 || c.mode == 5) {
        if (c.counting) c.start = t + 1;  // a rising gate triggers these modes afresh
    } else if (c.counting) {
        // Modes 0 and 4 resume where they were: the ticks held since the gate fell (or since the
        // count was loaded, if later) do not count.
        const uint64_t held_from = c.gate_low_since > c.start ? c.gate_low_since : c.start;
        if (t > held_from) c.start += t - held_from;
    }
    c.gate = gate;
}

}  // namespace

uint16_t pit_count(const PitCounter& c, uint64_t t) {
    const uint64_t n = period(c), e = elapsed(c, t);
    switch (c.mode) {
        case 2: return static_cast<uint16_t>(n - e % n);
        case 3: {
            // The count falls by two each tick, through each half of the period.
            const uint64_t half = (n + 1) / 2, into = e % n;
            const uint64_t step = into < half ? into : into - half;
            return static_cast<uint16_t>((n & ~uint64_t{1}) - 2 * step);
        }
        default: return static_cast<uint16_t>(n - e);  // wraps on past zero
    }
}

bool pit_output(const PitCounter& c, uint64_t t) {
    const uint64_t n = period(c), e = elapsed(c, t);
    if (!c.counting) return c.mode != 0;
    switch (c.mode) {
        case 0: return e >= n;
        case 1: return e >= n;
        case 2: return e % n != n - 1;
        case 3: return e % n < (n + 1) / 2;
        default: return e != n;  // 4 and 5: one tick low at the terminal count
    }
}

uint64_t pit_edges(const PitCounter& c, uint64_t from, uint64_t to) {
    if (!c.counting || to <= from) return 0;
    const uint64_t n = period(c);
    const uint64_t a = elapsed(c, from), b = elapsed(c, to);
    switch (c.mode) {
        case 0:
        case 1: return a < n && b >= n ? 1 : 0;
        case 2:
        case 3: return b / n - a / n;  // each period begins with a rising edge
        default: return a <= n && b > n ? 1 : 0;
    }
}

uint32_t pit_port(Device* device, uint32_t port, uint32_t, int write, uint32_t value) {
    Pit8254& p = *static_cast<Pit8254*>(device->user);
    const uint64_t t = p.now ? p.now() : 0;
    const uint8_t v = static_cast<uint8_t>(value);
    if (port == 0x61) {
        if (write) {
            p.port61 = v & 0x0F;
            set_gate(p.counter[2], v & 1, t);
            return 0;
        }
        // The refresh request toggles every 15 us (18 ticks); bit 5 is channel 2's output.
        const bool refresh = (t / 18) & 1;
        return p.port61 | (refresh ? 0x10 : 0) | (pit_output(p.counter[2], t) ? 0x20 : 0);
    }
    const unsigned k = port & 3;
    if (k == 3) {
        if (write) control_word(p, v, t);
        return 0xFF;
    }
    if (write) {
        write_counter(p.counter[k], v, t);
        return 0;
    }
    return read_counter(p.counter[k], t);
}

bool add_pit(Pit8254& p) {
    p.device = Device{};
    p.device.user = &p;
    p.device.port = pit_port;
    for (unsigned k = 0; k < 3; ++k) p.counter[k] = PitCounter{};
    p.counter[2].gate = false;
    p.port61 = 0;
    if (!AddRange(&p.device.ioranges, 0x40, 0x43) || !AddRange(&p.device.ioranges, 0x61, 0x61)) return false;
    return AddDevice(&p.device) == 1;
}

}  // namespace x86run::pc
