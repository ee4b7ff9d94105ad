/*
 * Emulates a serial port's eight registers on top of a send callback, a receive queue and an
 * interrupt callback. Guest accesses enter at uart_port, which splits them into bytes for
 * uart_byte; input from outside enters at uart_receive. Both paths finish in update_irq, which
 * works the interrupt level out afresh from the state, so new code that changes this state must
 * call it too.
 */
#include "uart.h"

namespace x86run::pc {
namespace {

// Received data outranks the transmitter, and iir is set even when the answer is false (01h,
// nothing pending).
bool interrupt_pending(const Uart& u, uint8_t& iir) {
    if ((u.interrupt_enable & 1) && !u.received.empty()) {
        iir = 0x04;
        return true;
    }
    if ((u.interrupt_enable & 2) && u.transmit_interrupt) {
        iir = 0x02;
        return true;
    }
    iir = 0x01;
    return false;
}

void update_irq(Uart& u) {
    uint8_t iir;
    // OUT2 (MCR bit 3) gates the interrupt onto the bus, as on a PC's serial card.
    const bool level = interrupt_pending(u, iir) && (u.modem_control & 8);
    if (u.irq) u.irq(level);
}

uint8_t uart_byte(Uart& u, uint32_t reg, bool write, uint8_t value) {
    const bool latch = u.line_control & 0x80;
    switch (reg) {
        case 0:
            if (latch) return write ? (u.divisor_low = value) : u.divisor_low;
            if (write) {
                if (u.send) u.send(value);
                u.ends_line = value == '\n';
                u.transmit_interrupt = true;  // sent at once: the holding register is empty again
                return 0;
            }
            if (u.received.empty()) return 0;
            value = u.received.front();
            u.received.pop_front();
            return value;
        case 1:
            if (latch) return write ? (u.divisor_high = value) : u.divisor_high;
            if (write) {
                // Of the writes to this register, only a 0-to-1 change of bit 1 raises the
                // interrupt; writing the same value again does not bring back one already
                // acknowledged.
                const bool enabling_transmit = (value & 2) && !(u.interrupt_enable & 2);
                u.interrupt_enable = value & 0x0F;
                if (enabling_transmit) u.transmit_interrupt = true;
                return 0;
            }
            return u.interrupt_enable;
        case 2: {
            if (write) return 0;  // the FIFO control: there are no FIFOs
            uint8_t iir;
            interrupt_pending(u, iir);
            // Cleared only when it is the cause reported: with both enabled and pending, IIR reads
            // 04h until the queue is empty, then 02h once, then 01h.
            if (iir == 0x02) u.transmit_interrupt = false;  // reading IIR clears THRE's
            return iir;
        }
        case 3: return write ? (u.line_control = value) : u.line_control;
        case 4:
            if (!write) return u.modem_control;
            u.modem_control = value & 0x1F;
            return 0;
        case 5: return static_cast<uint8_t>(0x60 | (u.received.empty() ? 0 : 1));  // transmitter empty
        case 6: return 0xB0;  // carrier, data set ready and clear to send: a terminal is there
        default: return write ? (u.scratch = value) : u.scratch;
    }
}

}  // namespace

void uart_receive(Uart& u, uint8_t byte) {
    u.received.push_back(byte);
    update_irq(u);
}

uint32_t uart_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value) {
    Uart& u = *static_cast<Uart*>(device->user);
    uint32_t result = 0;
    for (uint32_t k = 0; k < size; ++k) {
        // With the latch open, the word 000Ch written to the base sets divisor_low to 12 and
        // divisor_high to 0.
        const uint8_t byte = uart_byte(u, (port + k - u.base) & 7, write, static_cast<uint8_t>(value >> (8 * k)));
        result |= uint32_t{byte} << (8 * k);
    }
    update_irq(u);
    return result;
}

bool add_uart(Uart& u) {
    u.device = Device{};
    u.device.user = &u;
    u.device.port = uart_port;
    if (!AddRange(&u.device.ioranges, u.base, u.base + 7)) return false;
    return AddDevice(&u.device) == 1;
}

}  // namespace x86run::pc
