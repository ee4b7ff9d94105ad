// An 8250/16550-class UART: COM1 at 3F8h on IRQ 4. The transmitter is standard output; the
// receiver takes bytes the PC feeds it (standard input with --serial). The divisor latch
// (LCR bit 7) is kept apart from the data register, so that a guest that sets the line speed
// sends no bytes by it. Interrupts: received data (IER bit 0) and transmitter empty (bit 1),
// identified in IIR; the FIFOs are not modelled (IIR reads as an 8250's).
#pragma once

#include <cstdint>
#include <deque>

#include "vm.h"

namespace x86run::pc {

struct Uart {
    Device device{};
    uint32_t base = 0x3F8;
    uint8_t divisor_low = 12, divisor_high = 0;  // 9600 baud
    uint8_t interrupt_enable = 0, line_control = 3, modem_control = 0, scratch = 0;
    bool transmit_interrupt = false;  // THRE pending until IIR is read or data is written
    std::deque<uint8_t> received;
    bool ends_line = true;            // the last byte sent was a line end (or none was sent)
    void (*send)(uint8_t byte) = nullptr;   // standard output, or a test's
    void (*irq)(bool level) = nullptr;      // the IRQ 4 line
};

void uart_receive(Uart& uart, uint8_t byte);
uint32_t uart_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_uart(Uart& uart);

}  // namespace x86run::pc
