// gFE (0xFE): byte inc and dec; reg 2-7 are undefined.
#include "frame.h"

using namespace gen;

namespace {

constexpr GroupTable kTable = {
    .list = {{
        {"inc", "INC"},
        {"dec", "DEC"},
        {},
        {},
        {},
        {},
        {},
        {},
    }},
    // no flags in any row
};

}  // namespace

int main() { return run_group(kTable); }
