// g0FBA (0x0F 0xBA): the bit tests with an immediate bit number; reg 0-3 are undefined.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {},
        {},
        {},
        {},
        {"bt", "BT"},
        {"bts", "BTS"},
        {"btr", "BTR"},
        {"btc", "BTC"},
    }},
    // no flags in any row
};

}  // namespace

int main() { return run_group(kTable); }
