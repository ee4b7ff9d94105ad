// The debug ports that PC BIOSes and VGA BIOSes of this family print their messages on: 402h
// and 403h (the info and debug ports), 500h and E9h. Bytes written to them go to standard error
// as lines of text; a line still open when the run ends is ended then.
#pragma once

#include <string>

#include "vm.h"

namespace x86run::pc {

struct DebugPorts {
    Device device{};
    std::string line;
};

// Claims the four ports for `ports` (the arena needs room for four range nodes).
bool add_debug_ports(DebugPorts& ports);
// Writes the open line, if any.
void end_debug_line(DebugPorts& ports);

}  // namespace x86run::pc
