// gF6F7 (0xF6, 0xF7): test with an immediate, not, neg, the multiplies and divides.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"test", "TEST"},
        {},
        {"not", "NOT"},
        {"neg", "NEG"},
        {"mul", "MUL"},
        {"imul", "IMUL"},
        {"div", "DIV"},
        {"idiv", "IDIV"},
    }},
    .flags = {{{"F_IMM"}, {}, {}, {}, {}, {}, {}, {}}},
};

}  // namespace

int main() { return run_group(kTable); }
