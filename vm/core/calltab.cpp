// x86calltab: one row per operation (row 0 of nulls in front, so row numbers are operation
// numbers), a byte, a word and a dword handler in each.
//
// The rows and the empty handlers are gen_calltab's text, compiled unchanged into the namespace
// `stub`, where its table is a constant expression. The real table is derived from it at
// compile time: every stub listed in `implemented` gives way to the handler with a body, row 6
// names x86_NOP three times, and the operations without handlers (rows 252-269) are null. A new
// handler body needs nothing more than its entry in `implemented`.
#include "core.h"
#include "handlers/handlers.h"

namespace stub {
#define ptr constexpr Handler
#include "calltab.inc"
#undef ptr
}  // namespace stub

namespace {

struct Implemented {
    Handler stub;
    Handler body;
};

constexpr Implemented implemented[] = {
    {stub::x86_MOV_b, x86_MOV_b},
    {stub::x86_PUSH_w, x86_PUSH_w},
};

constexpr uint32_t kNopRow = NOP;
constexpr uint32_t kFirstRowWithoutHandlers = BT;

// What the loop calls for an operation without a handler: nothing.
void skip_operation() {}

// The handler of `row` and `size`, or `none` where the row has no handlers. The rows without
// handlers are known by their number, so no function address is compared with null (which is
// not a constant expression everywhere).
constexpr Handler handler_at(uint32_t row, uint32_t size, Handler none) {
    if (row == 0 || row >= kFirstRowWithoutHandlers) return none;
    if (row == kNopRow) return x86_NOP;
    const Handler h = stub::x86calltab[row - 1][size];
    for (const Implemented& i : implemented)
        if (h == i.stub) return i.body;
    return h;
}

using Table = std::array<std::array<Handler, 3>, FCNT - 1>;

constexpr Table build_x86calltab() {
    Table table{};
    for (uint32_t row = 0; row < FCNT - 1; ++row)
        for (uint32_t size = 0; size < 3; ++size) table[row][size] = handler_at(row, size, nullptr);
    return table;
}

// The loop's copy, flat and without nulls: an operation without handlers is dispatched to
// skip_operation, so the loop needs no test.
constexpr std::array<Handler, 4 * (FCNT - 1)> build_x86looptab() {
    std::array<Handler, 4 * (FCNT - 1)> flat{};
    for (uint32_t row = 0; row < FCNT - 1; ++row) {
        for (uint32_t size = 0; size < 3; ++size)
            flat[4 * row + size] = handler_at(row, size, skip_operation);
        flat[4 * row + 3] = skip_operation;  // no size code 3 reaches the loop
    }
    return flat;
}

}  // namespace

constinit const Table x86calltab = build_x86calltab();
constinit const std::array<Handler, 4 * (FCNT - 1)> x86looptab = build_x86looptab();
