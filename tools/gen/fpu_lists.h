// The memory-row lists of the arithmetic escapes 0xD8, 0xDA, 0xDC and 0xDE, by reg.
#pragma once

#include "frame.h"

namespace gen {

inline constexpr List kRealArithmetic = {{
    {"fadd", "FADD"},
    {"fmul", "FMUL"},
    {"fcom", "FCOM"},
    {"fcomp", "FCOMP"},
    {"fsub", "FSUB"},
    {"fsubr", "FSUBR"},
    {"fdiv", "FDIV"},
    {"fdivr", "FDIVR"},
}};

inline constexpr List kIntegerArithmetic = {{
    {"fiadd", "FIADD"},
    {"fimul", "FIMUL"},
    {"ficom", "FICOM"},
    {"ficomp", "FICOMP"},
    {"fisub", "FISUB"},
    {"fisubr", "FISUBR"},
    {"fidiv", "FIDIV"},
    {"fidivr", "FIDIVR"},
}};

}  // namespace gen
