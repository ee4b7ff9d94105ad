/*
 * Emulates the keyboard controller as one queue of bytes for the guest. Writes to port 64h run
 * controller commands, some of which wait for a data byte at port 60h; a port 60h byte that no
 * command awaits goes to the keyboard. Replies and typed keys share the queue, and reads of port
 * 60h take them in order.
 */
#include "kbc.h"

namespace x86run::pc {
namespace {

// Raises the IRQ just for a byte that finds the queue empty; kbc_port announces the later ones as
// they reach the front. Pulsing for each byte at once would lose interrupts, since the interrupt
// controller latches one request per line.
void put(Kbc8042& k, uint8_t byte) {
    const bool was_empty = k.output.empty();
    k.output.push_back(byte);
    if (was_empty && (k.command_byte & 1) && k.irq1) k.irq1();
}

// Shared by commands D1h, DDh and DFh. From CFh, DDh stores CDh and turns A20 off; bit 0 is still
// set, so no reset follows.
void write_output_port(Kbc8042& k, uint8_t v) {
    k.output_port = v;
    if (k.set_a20) k.set_a20(v & 2);
    if (!(v & 1) && k.reset) k.reset();
}

void controller_command(Kbc8042& k, uint8_t c) {
    switch (c) {
        case 0x20: put(k, k.command_byte); break;
        case 0x60: case 0xD1: case 0xD2: case 0xD3: case 0xD4: k.pending_command = c; break;
        case 0xAA: k.system_flag = true; put(k, 0x55); break;
        case 0xAB: case 0xA9: put(k, 0x00); break;
        case 0xAD: k.command_byte |= 0x10; break;
        case 0xAE: k.command_byte &= static_cast<uint8_t>(~0x10); break;
        case 0xA7: k.command_byte |= 0x20; break;
        case 0xA8: k.command_byte &= static_cast<uint8_t>(~0x20); break;
        case 0xC0: put(k, 0xBF); break;  // keyboard not inhibited, colour display
        case 0xD0: put(k, k.output_port); break;
        case 0xDD: write_output_port(k, k.output_port & ~2u); break;
        case 0xDF: write_output_port(k, k.output_port | 2u); break;
        case 0xE0: put(k, 0x00); break;
        default:
            // F0h-FFh pulse the output port's low bits that are clear in the command: bit 0 resets.
            if (c >= 0xF0 && !(c & 1) && k.reset) k.reset();
    }
}

void keyboard_byte(Kbc8042& k, uint8_t v) {
    // A parameter is taken before commands are decoded, so even FFh is acknowledged here and
    // resets nothing.
    if (k.keyboard_command) {
        const uint8_t command = k.keyboard_command;
        k.keyboard_command = 0;
        put(k, 0xFA);
        if (command == 0xF0 && v == 0) put(k, 0x02);  // the set in use: 2 (translated to 1)
        return;
    }
    switch (v) {
        case 0xFF: put(k, 0xFA); put(k, 0xAA); break;           // reset, then the self-test's pass
        case 0xF2: put(k, 0xFA); put(k, 0xAB); put(k, 0x83); break;  // an MF2 keyboard
        case 0xEE: put(k, 0xEE); break;
        case 0xED: case 0xF3: case 0xF0: k.keyboard_command = v; put(k, 0xFA); break;
        case 0xF4: k.keyboard_enabled = true; put(k, 0xFA); break;
        case 0xF5: k.keyboard_enabled = false; put(k, 0xFA); break;
        default: put(k, 0xFA);
    }
}

void data_write(Kbc8042& k, uint8_t v) {
    const uint8_t command = k.pending_command;
    // Cleared first, so that a command takes one byte and the next goes to the keyboard.
    k.pending_command = 0;
    switch (command) {
        case 0x60:
            k.command_byte = v;
            k.system_flag = v & 4;
            break;
        case 0xD1: write_output_port(k, v); break;
        case 0xD2: put(k, v); break;  // as if the keyboard had sent it
        case 0xD3: put(k, v); break;
        case 0xD4: break;             // no mouse: the byte goes nowhere
        default: keyboard_byte(k, v);
    }
}

// Set 1 scan codes of the printable keys, by ASCII code; 0 for none. Shifted characters take
// the left shift around them.
struct Key {
    uint8_t code;
    bool shift;
};
// The strings run in parallel: 'a' and 'A' both stand at index 12, code 1Eh, and differ in the
// shift. In the digit row '=' is at index 11, so 02h + 11 = 0Dh.
Key key_of(uint8_t c) {
    static const char row_lower[] = "1234567890-=";
    static const char row_upper[] = "!@#$%^&*()_+";
    static const char letters[] = "qwertyuiop[]asdfghjkl;'`\\zxcvbnm,./";
    static const char shifted[] = "QWERTYUIOP{}ASDFGHJKL:\"~|ZXCVBNM<>?";
    static const uint8_t letter_codes[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                           0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
                                           0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
    for (unsigned k = 0; k < 12; ++k) {
        if (c == static_cast<uint8_t>(row_lower[k])) return {static_cast<uint8_t>(0x02 + k), false};
        if (c == static_cast<uint8_t>(row_upper[k])) return {static_cast<uint8_t>(0x02 + k), true};
    }
    // Bounded by the code table, which leaves out the strings' terminating nulls, so a zero byte
    // matches nothing.
    for (unsigned k = 0; k < sizeof letter_codes; ++k) {
        if (c == static_cast<uint8_t>(letters[k])) return {letter_codes[k], false};
        if (c == static_cast<uint8_t>(shifted[k])) return {letter_codes[k], true};
    }
    switch (c) {
        case ' ': return {0x39, false};
        case '\n': case '\r': return {0x1C, false};
        case '\t': return {0x0F, false};
        case 8: case 0x7F: return {0x0E, false};
        case 27: return {0x01, false};
        default: return {0, false};
    }
}

}  // namespace

// 'A' queues 2Ah, 1Eh, 9Eh, AAh. A byte without a key, or typed while the keyboard is disabled, is
// dropped.
void kbc_type(Kbc8042& k, uint8_t ascii) {
    const Key key = key_of(ascii);
    if (!key.code || !k.keyboard_enabled) return;
    if (key.shift) put(k, 0x2A);
    put(k, key.code);
    put(k, static_cast<uint8_t>(key.code | 0x80));
    if (key.shift) put(k, 0xAA);
}

uint32_t kbc_port(Device* device, uint32_t port, uint32_t, int write, uint32_t value) {
    Kbc8042& k = *static_cast<Kbc8042*>(device->user);
    const uint8_t v = static_cast<uint8_t>(value);
    if (port == 0x64) {
        if (write) {
            k.last_was_command = true;
            controller_command(k, v);
            return 0;
        }
        // Bit 1, input buffer full, stays clear because writes are handled at once.
        return (k.output.empty() ? 0 : 1) | (k.system_flag ? 4 : 0) | (k.last_was_command ? 8 : 0) | 0x10;
    }
    if (write) {
        k.last_was_command = false;
        data_write(k, v);
        return 0;
    }
    if (k.output.empty()) return 0x00;
    const uint8_t byte = k.output.front();
    k.output.pop_front();
    // The next byte raises IRQ 1 again.
    if (!k.output.empty() && (k.command_byte & 1) && k.irq1) k.irq1();
    return byte;
}

// The device record points to k, so k must stay in place while registered. The callbacks are left
// alone and can be set beforehand.
bool add_kbc(Kbc8042& k) {
    k.device = Device{};
    k.device.user = &k;
    k.device.port = kbc_port;
    if (!AddRange(&k.device.ioranges, 0x60, 0x60) || !AddRange(&k.device.ioranges, 0x64, 0x64)) return false;
    return AddDevice(&k.device) == 1;
}

}  // namespace x86run::pc
