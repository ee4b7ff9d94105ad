// What one run left behind in a machine, and the differences between two such outcomes under a
// case's exclusions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cases.h"
#include "engines.h"

namespace diff {

struct outcome {
    cpu_state cpu{};
    const uint8_t* memory = nullptr;  // memsize bytes
    std::vector<port_access> ports;
    std::string error;                // the machine stopped for another reason than the hlt
};

// One line per difference, "what: unicorn-value / core-value"; empty when they agree.
std::vector<std::string> compare(const test_case& c, const outcome& unicorn, const outcome& core);

std::string describe_state(const cpu_state& s);

}  // namespace diff
