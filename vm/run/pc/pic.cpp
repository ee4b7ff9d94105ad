/*
 * Latches interrupt requests on rising edges, picks one by priority and gives the processor its
 * vector. Line changes, port writes and acknowledges alter the chips' registers and then run
 * update, which carries the slave's output to the master and the master's to the core. Without
 * automatic EOI, an acknowledged request moves from IRR to ISR and holds back its own and lower
 * levels until its end of interrupt.
 */
#include "pic.h"

#include <initializer_list>

namespace x86run::pc {
namespace {

// The highest-priority bit of `bits` (bit 0 highest), or 8.
unsigned highest(uint8_t bits) {
    for (unsigned k = 0; k < 8; ++k)
        if (bits & (1u << k)) return k;
    return 8;
}

// Whether a chip has a request of higher priority than anything in service.
bool chip_requests(const Pic8259& c) {
    const unsigned request = highest(c.irr & ~c.imr);
    // Strictly less, so a level in service cannot interrupt itself. An empty ISR gives 8, which
    // lets levels 0 to 7 through.
    return request < 8 && request < highest(c.isr);
}

void update(PicPair& p) {
    // The slave's output is the master's line 2.
    const bool slave = chip_requests(p.chip[1]);
    Pic8259& m = p.chip[0];
    if (slave && !(m.lines & 4)) m.irr |= 4;
    m.lines = static_cast<uint8_t>(slave ? m.lines | 4 : m.lines & ~4);
    const bool level = chip_requests(m);
    if (level != p.output_level) {
        p.output_level = level;
        if (p.output) p.output(level);
    }
}

// 20h clears the highest level in service, or nothing if there is none; 62h clears level 2.
void end_of_interrupt(Pic8259& c, uint8_t ocw2) {
    const bool specific = ocw2 & 0x40;
    const unsigned level = specific ? (ocw2 & 7u) : highest(c.isr);
    if (level < 8) c.isr &= static_cast<uint8_t>(~(1u << level));
}

void write_command(Pic8259& c, uint8_t v) {
    if (v & 0x10) {  // ICW1
        c.needs_icw4 = v & 1;
        c.single = v & 2;
        c.init_step = 2;
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.auto_eoi = false;
        c.read_isr = false;
        return;
    }
    if (v & 0x08) {  // OCW3
        if (v & 2) c.read_isr = v & 1;
        return;
    }
    if ((v & 0xE0) == 0x20 || (v & 0xE0) == 0x60) end_of_interrupt(c, v);  // OCW2 EOI forms
}

// After an ICW1 of 11h, data writes go through steps 2, 3 and 4 back to 0, where they set the
// mask.
void write_data(Pic8259& c, uint8_t v) {
    switch (c.init_step) {
        case 2:
            // The low three bits are dropped to make room for the level: 70h + 6 = 76h for IRQ 14.
            c.vector_base = v & 0xF8;
            c.init_step = c.single ? (c.needs_icw4 ? 4 : 0) : 3;
            return;
        case 3:
            c.init_step = c.needs_icw4 ? 4 : 0;
            return;
        case 4:
            c.auto_eoi = v & 2;
            c.init_step = 0;
            return;
        default:
            c.imr = v;
    }
}

}  // namespace

void pic_set_line(PicPair& p, unsigned irq, bool level) {
    Pic8259& c = p.chip[irq >> 3 & 1];
    const uint8_t bit = static_cast<uint8_t>(1u << (irq & 7));
    // A falling line leaves IRR alone, so the request made by pic_pulse outlasts its pulse.
    if (level && !(c.lines & bit)) c.irr |= bit;
    c.lines = static_cast<uint8_t>(level ? c.lines | bit : c.lines & ~bit);
    update(p);
}

void pic_pulse(PicPair& p, unsigned irq) {
    pic_set_line(p, irq, true);
    pic_set_line(p, irq, false);
}

uint32_t pic_acknowledge(PicPair& p) {
    Pic8259& m = p.chip[0];
    const unsigned level = highest(m.irr & ~m.imr);
    uint32_t vector;
    if (level == 8) {
        vector = m.vector_base + 7u;  // spurious: the request went away
    } else {
        m.irr &= static_cast<uint8_t>(~(1u << level));
        if (!m.auto_eoi) m.isr |= static_cast<uint8_t>(1u << level);
        vector = m.vector_base + level;
        if (level == 2 && !m.single) {
            Pic8259& s = p.chip[1];
            const unsigned slave_level = highest(s.irr & ~s.imr);
            if (slave_level == 8) {
                // The slave puts nothing in service here, but the master has already taken level
                // 2.
                vector = s.vector_base + 7u;
            } else {
                s.irr &= static_cast<uint8_t>(~(1u << slave_level));
                if (!s.auto_eoi) s.isr |= static_cast<uint8_t>(1u << slave_level);
                vector = s.vector_base + slave_level;
            }
        }
    }
    update(p);
    return vector;
}

uint32_t pic_port(Device* device, uint32_t port, uint32_t, int write, uint32_t value) {
    PicPair& p = *static_cast<PicPair*>(device->user);
    Pic8259& c = p.chip[(port & 0x80) ? 1 : 0];
    const bool data = port & 1;
    uint32_t result = 0;
    if (write) {
        if (data) write_data(c, static_cast<uint8_t>(value));
        else write_command(c, static_cast<uint8_t>(value));
        update(p);
    } else {
        result = data ? c.imr : c.read_isr ? c.isr : c.irr;
    }
    return result;
}

bool add_pics(PicPair& p) {
    p.device = Device{};
    p.device.user = &p;
    p.device.port = pic_port;
    for (const uint32_t port : {0x20u, 0x21u, 0xA0u, 0xA1u})
        if (!AddRange(&p.device.ioranges, port, port)) return false;
    // The core hands this pointer back at each acknowledge, so p must stay valid until the
    // function is replaced.
    VMn_SetIrqAck([](void* context) { return pic_acknowledge(*static_cast<PicPair*>(context)); }, &p);
    return AddDevice(&p.device) == 1;
}

}  // namespace x86run::pc
