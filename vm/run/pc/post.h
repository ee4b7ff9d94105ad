// POST code ports: port 80h of a PC (and any other the user lists with --post-port). Each byte
// written shows on standard error with its port when the port is listed; the others are taken
// silently. A word written to P whose port P + 1 is listed too reaches here whole; it shows as
// its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "vm.h"

namespace x86run::pc {

struct PostPorts {
    Device device{};
    std::vector<uint32_t> shown;
};

// Claims port 80h when `with_port_80` and every port in `shown`.
bool add_post_ports(PostPorts& post, const std::vector<uint32_t>& shown, bool with_port_80);

}  // namespace x86run::pc
