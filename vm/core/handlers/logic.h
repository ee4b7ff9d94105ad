// Logic: and, or, xor, test (also as the 80/81 and 82/83 groups), not.
#pragma once

#include <array>

#include "arithmetic.h"

namespace handlers {

// CF and OF clear; AF, which the processor leaves undefined, clear too.
template <unsigned S>
inline uint32_t logic_result(uint32_t r) {
    r &= Size<S>::mask;
    set_flags(ARITH, result_flags<S>(r));
    return r;
}
struct And {
    static constexpr bool writes = true;
    template <unsigned S>
    static uint32_t apply(uint32_t a, uint32_t b) { return logic_result<S>(a & b); }
};
struct Or {
    static constexpr bool writes = true;
    template <unsigned S>
    static uint32_t apply(uint32_t a, uint32_t b) { return logic_result<S>(a | b); }
};
struct Xor {
    static constexpr bool writes = true;
    template <unsigned S>
    static uint32_t apply(uint32_t a, uint32_t b) { return logic_result<S>(a ^ b); }
};
struct Test : And {
    static constexpr bool writes = false;
};

// not changes no flag.
template <unsigned S>
void not_() {
    set<S>(param[0], ~get<S>(param[0]) & Size<S>::mask);
}

inline constexpr auto logic_rows = std::to_array<exec::Body>({
    binary_row<And>(AND),  binary_row<Or>(OR),  binary_row<Xor>(XOR),  binary_row<Test>(TEST),
    binary_row<And>(ANDX), binary_row<Or>(ORX), binary_row<Xor>(XORX),
    {NOT, {not_<0>, not_<1>, not_<2>}},
});

}  // namespace handlers
