// Port 92h, system control port A of a PS/2-class board: bit 1 the fast A20 gate, bit 0 a
// processor reset on a 0-to-1 write.
#pragma once

#include <cstdint>

#include "vm.h"

namespace x86run::pc {

struct SystemControl {
    Device device{};
    uint8_t value = 0;
    void (*set_a20)(bool on) = nullptr;
    void (*reset)() = nullptr;
};

uint32_t system_control_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_system_control(SystemControl& port92);

}  // namespace x86run::pc
