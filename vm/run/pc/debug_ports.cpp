#include "debug_ports.h"

#include <initializer_list>

#include "firmware_trace.h"

namespace x86run::pc {
namespace {

void put_line(DebugPorts& p) {
    p.line += '\n';
    write_after_instruction(p.line.data(), p.line.size());
    p.line.clear();
}

// A byte of text: a line end ends the line; carriage returns are dropped and the other control
// bytes shown as \xHH, so that a guest cannot move the terminal's cursor.
void put_byte(DebugPorts& p, uint8_t c) {
    static const char hex[] = "0123456789abcdef";
    if (c == '\n') {
        put_line(p);
    } else if (c == '\r') {
        // dropped
    } else if (c < 0x20 || c == 0x7F) {
        p.line += "\\x";
        p.line += hex[c >> 4];
        p.line += hex[c & 15];
    } else {
        p.line += static_cast<char>(c);
    }
    if (p.line.size() >= 256) put_line(p);  // a guest that never ends its line
}

uint32_t debug_port(Device* device, uint32_t, uint32_t size, int write, uint32_t value) {
    auto& p = *static_cast<DebugPorts*>(device->user);
    // Read back, E9h answers E9h: the test BIOSes use to find the port.
    if (!write) return 0xE9E9E9E9u;
    for (uint32_t k = 0; k < size; ++k) put_byte(p, static_cast<uint8_t>(value >> (8 * k)));
    return 0;
}

}  // namespace

bool add_debug_ports(DebugPorts& p) {
    p.device = Device{};
    p.device.user = &p;
    p.device.port = debug_port;
    p.line.clear();
    for (const uint32_t port : {0x402u, 0x403u, 0x500u, 0xE9u})
        if (!AddRange(&p.device.ioranges, port, port)) return false;
    return AddDevice(&p.device) == 1;
}

void end_debug_line(DebugPorts& p) {
    if (!p.line.empty()) put_line(p);
}

}  // namespace x86run::pc
