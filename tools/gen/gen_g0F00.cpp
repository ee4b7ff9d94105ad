// g0F00 (0x0F 0x00): the descriptor-table register loads, stores and checks, all on a word;
// F_W stands in every row, those of reg 6 and 7 without mnemonic included.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"sldt", "SLDT"},
        {"str", "STR"},
        {"lldt", "LLDT"},
        {"ltr", "LTR"},
        {"verr", "VERR"},
        {"verw", "VERW"},
        {},
        {},
    }},
    .flags = {{{"F_W"}, {"F_W"}, {"F_W"}, {"F_W"}, {"F_W"}, {"F_W"}, {"F_W"}, {"F_W"}}},
};

}  // namespace

int main() { return run_group(kTable); }
