// The pair of 8259A interrupt controllers of an AT: the master at 20h/21h, the slave at
// A0h/A1h cascaded on the master's IRQ 2. Edge-triggered requests, fixed priority (IRQ 0
// highest, the slave's eight in the place of IRQ 2), the ICW1-ICW4 initialisation, the mask
// (OCW1), end of interrupt (OCW2: non-specific and specific), the IRR/ISR read select (OCW3),
// automatic EOI. Rotation, special mask and poll mode are not modelled.
#pragma once

#include <cstdint>

#include "vm.h"

namespace x86run::pc {

struct Pic8259 {
    uint8_t irr = 0, isr = 0, imr = 0xFF;
    uint8_t vector_base = 0x08;
    uint8_t lines = 0;           // the request lines' levels, for edge detection
    uint8_t init_step = 0;       // 0 ready, 2-4 the ICW awaited next
    bool needs_icw4 = false, single = false, auto_eoi = false;
    bool read_isr = false;       // OCW3: the command port reads ISR (else IRR)
};

struct PicPair {
    Device device{};
    Pic8259 chip[2];
    // The interrupt output of the master: the core's interrupt line (VMn_RaiseIrq and
    // VMn_LowerIrq), or a test's.
    void (*output)(bool level) = nullptr;
    bool output_level = false;
};

// An IRQ line 0-15 at `level`; a rising edge requests the interrupt.
void pic_set_line(PicPair& pics, unsigned irq, bool level);
// A rising and a falling edge: one request.
void pic_pulse(PicPair& pics, unsigned irq);
// The processor's acknowledge: the vector of the highest request, now in service.
uint32_t pic_acknowledge(PicPair& pics);
// The port function of the device record (ports 20h, 21h, A0h, A1h).
uint32_t pic_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
// Claims the ports (four range nodes) and sets the core's acknowledge function.
bool add_pics(PicPair& pics);

}  // namespace x86run::pc
