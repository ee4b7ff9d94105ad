// The I/O-port path of in, out, ins and outs: the port map names the device that claims each
// port, and the device's port function serves it.
#include "core.h"

namespace {

// The device that claims `port` and serves ports, or null.
Device* port_device(uint32_t port) {
    if (!iotab) return nullptr;
    const uint32_t mark = iotab[port & 0xFFFF];
    if (mark == 0 || mark > dev_n || mark > 10) return nullptr;
    Device* device = devicetab[mark - 1];
    return device && device->port ? device : nullptr;
}

// Whether every port of the access belongs to the same device.
bool one_device(uint32_t port, unsigned bytes) {
    const uint8_t first = iotab[port & 0xFFFF];
    for (unsigned i = 1; i < bytes; ++i)
        if (iotab[(port + i) & 0xFFFF] != first) return false;
    return true;
}

uint32_t width_mask(unsigned bytes) { return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }

}  // namespace

// Every call of a device's function goes through embedder_call: it may change any of the
// machine's state, or replace the machine.
uint32_t port_read(uint32_t port, unsigned bytes) {
    port &= 0xFFFF;
    if (iotab && one_device(port, bytes)) {
        Device* device = port_device(port);
        if (!device) return width_mask(bytes);
        return embedder_call([=] { return device->port(device, port, bytes, 0, 0); }) & width_mask(bytes);
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        const uint32_t p = (port + i) & 0xFFFF;
        Device* device = port_device(p);
        uint32_t byte = 0xFF;
        if (device) {
            byte = embedder_call([=] { return device->port(device, p, 1, 0, 0); }) & 0xFF;
        }
        value |= byte << (8 * i);
    }
    return value;
}

void port_write(uint32_t port, unsigned bytes, uint32_t value) {
    port &= 0xFFFF;
    value &= width_mask(bytes);
    if (iotab && one_device(port, bytes)) {
        Device* device = port_device(port);
        if (!device) return;
        embedder_call([=] { device->port(device, port, bytes, 1, value); });
        return;
    }
    for (unsigned i = 0; i < bytes; ++i) {
        const uint32_t p = (port + i) & 0xFFFF;
        Device* device = port_device(p);
        if (!device) continue;
        embedder_call([=] { device->port(device, p, 1, 1, (value >> (8 * i)) & 0xFF); });
    }
}
