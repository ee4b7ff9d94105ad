/*
 * Claims I/O ports and turns each byte written to a listed one into a text line, which
 * write_after_instruction holds back while the trace line of the writing instruction is still
 * waiting.
 */
#include "post.h"

#include <algorithm>
#include <cstdio>

#include "firmware_trace.h"

namespace x86run::pc {
namespace {

uint32_t post_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value) {
    const PostPorts& p = *static_cast<PostPorts*>(device->user);
    if (!write) return 0xFFFFFFFF;
    // With 80h and 81h listed, the word 1234h written to 80h gives 34 for 80h, then 12 for 81h.
    for (uint32_t k = 0; k < size; ++k) {
        const uint32_t at = (port + k) & 0xFFFF;
        if (std::find(p.shown.begin(), p.shown.end(), at) == p.shown.end()) continue;
        char line[24];
        const int n = std::snprintf(line, sizeof line, "post %Xh: %02X\n", at, (value >> (8 * k)) & 0xFF);
        write_after_instruction(line, static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

bool add_post_ports(PostPorts& p, const std::vector<uint32_t>& shown, bool with_port_80) {
    p.device = Device{};
    // The handler reaches p through this pointer, so p must stay at its address while the device
    // is in use.
    p.device.user = &p;
    p.device.port = post_port;
    p.shown = shown;
    if (with_port_80 && !AddRange(&p.device.ioranges, 0x80, 0x80)) return false;
    for (const uint32_t port : shown)
        if (!AddRange(&p.device.ioranges, port, port)) return false;
    if (!p.device.ioranges) return true;  // nothing to claim
    return AddDevice(&p.device) == 1;
}

}  // namespace x86run::pc
