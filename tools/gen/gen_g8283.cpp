// g8283 (0x82, 0x83): the eight arithmetic operations with an immediate.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"add", "ADDX"},
        {"or", "ORX"},
        {"adc", "ADCX"},
        {"sbb", "SBBX"},
        {"and", "ANDX"},
        {"sub", "SUBX"},
        {"xor", "XORX"},
        {"cmp", "CMPX"},
    }},
    // no flags in any row
};

}  // namespace

int main() { return run_group(kTable); }
