// gD0D3C0C1 (0xC0, 0xC1, 0xD0-0xD3): the rotates and shifts; reg 6 is undefined.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"rol", "ROL"},
        {"ror", "ROR"},
        {"rcl", "RCL"},
        {"rcr", "RCR"},
        {"shl", "SHL"},
        {"shr", "SHR"},
        {},
        {"sar", "SAR"},
    }},
    // no flags in any row
};

}  // namespace

int main() { return run_group(kTable); }
