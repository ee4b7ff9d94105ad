// The 8042 keyboard controller at 60h/64h with an AT keyboard behind it: the status register,
// the controller's commands (command byte 20h/60h, self-test AAh, interface tests ABh and A9h,
// the keyboard and auxiliary enables ADh/AEh/A7h/A8h, the input, output and test ports C0h, D0h,
// D1h, E0h, reset pulses F0h-FFh), the keyboard's own commands (reset FFh, identify F2h, LEDs EDh,
// typematic F3h, enable F4h, disable F5h, echo EEh, scan code set F0h), scan codes of set 1 from
// typed bytes, IRQ 1. The output port's bit 1 is the A20 gate, its bit 0 the processor's reset.
#pragma once

#include <cstdint>
#include <deque>

#include "vm.h"

namespace x86run::pc {

struct Kbc8042 {
    Device device{};
    std::deque<uint8_t> output;      // bytes for port 60h, oldest first
    uint8_t command_byte = 0x45;     // IRQ 1 on, system flag, translation
    uint8_t output_port = 0xCF;      // reset high, A20 on, buffers empty
    uint8_t pending_command = 0;     // a controller command awaiting its data byte
    uint8_t keyboard_command = 0;    // a keyboard command awaiting its parameter
    bool system_flag = false;        // set by the self-test
    bool last_was_command = false;
    bool keyboard_enabled = true;
    void (*set_a20)(bool on) = nullptr;
    void (*reset)() = nullptr;       // the processor's reset line pulsed
    void (*irq1)() = nullptr;        // a byte for the processor is in the output buffer
};

// A byte the user typed: its make and break codes queued.
void kbc_type(Kbc8042& kbc, uint8_t ascii);
uint32_t kbc_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_kbc(Kbc8042& kbc);

}  // namespace x86run::pc
