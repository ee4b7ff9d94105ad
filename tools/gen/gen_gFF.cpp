// gFF (0xFF): inc, dec, the near and far calls and jumps, push; reg 7 is undefined.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"inc", "INC"},
        {"dec", "DEC"},
        {"call", "CALLN"},
        {"call", "CALLF"},
        {"jmp", "JMPN"},
        {"jmp", "JMPF"},
        {"push", "PUSH"},
        {},
    }},
    .flags = {{{}, {}, {}, {"F_FAR"}, {}, {"F_FAR"}, {}, {}}},
};

}  // namespace

int main() { return run_group(kTable); }
