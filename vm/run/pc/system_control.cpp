/*
 * Keeps the low two bits last written to port 92h and passes them on through two optional
 * callbacks.
 */
#include "system_control.h"

namespace x86run::pc {

uint32_t system_control_port(Device* device, uint32_t, uint32_t, int write, uint32_t value) {
    SystemControl& s = *static_cast<SystemControl*>(device->user);
    if (!write) return s.value;
    const uint8_t v = static_cast<uint8_t>(value & 3);
    // Only a 0-to-1 change resets: writing 1 twice calls reset once, and a 0 must be written
    // before it can fire again.
    const bool reset = (v & 1) && !(s.value & 1);
    s.value = v;
    if (s.set_a20) s.set_a20(v & 2);
    if (reset && s.reset) s.reset();
    return 0;
}

bool add_system_control(SystemControl& s) {
    s.device = Device{};
    s.device.user = &s;
    s.device.port = system_control_port;
    if (!AddRange(&s.device.ioranges, 0x92, 0x92)) return false;
    return AddDevice(&s.device) == 1;
}

}  // namespace x86run::pc
