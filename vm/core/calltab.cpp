// x86calltab: one row per operation (row 0 of nulls in front, so row numbers are operation
// numbers), a byte, a word and a dword handler in each.
//
// The rows and the empty handlers are gen_calltab's text, compiled unchanged into the namespace
// `stub` with internal linkage, where its table is a constant expression. The real table is derived from it at
// compile time: every operation that one of the handler families registers (by its number,
// beside its bodies, in handlers/*.h) takes its family's bodies; row 6 names x86_NOP three
// times; a row that no family registers keeps its stubs, or is null where gen_calltab's rows
// have none (BT and after). tests/core name every row still without a body.
#include <span>

#include "core.h"
#include "handlers/arithmetic.h"
#include "handlers/bits.h"
#include "handlers/control.h"
#include "handlers/data_transfer.h"
#include "handlers/decimal.h"
#include "handlers/flag_control.h"
#include "handlers/interrupts.h"
#include "handlers/io.h"
#include "handlers/logic.h"
#include "handlers/muldiv.h"
#include "handlers/protection.h"
#include "handlers/shifts.h"
#include "handlers/stack.h"
#include "handlers/strings.h"
#include "handlers/system.h"

// Internal linkage: the stubs of rows that a family fills are never referenced and so never
// emitted, and the empty handlers that remain are local symbols. A handler's name in nm, a
// debugger or a profiler is then always one of the bodies that run.
namespace stub {
namespace {
#define ptr constexpr Handler
#include "calltab.inc"
#undef ptr
}  // namespace
}  // namespace stub

namespace {

using exec::Body;

constexpr std::span<const Body> families[] = {
    handlers::arithmetic_rows, handlers::bits_rows,         handlers::control_rows,
    handlers::data_transfer_rows, handlers::decimal_rows,   handlers::flag_control_rows,
    handlers::interrupts_rows, handlers::io_rows,           handlers::logic_rows,
    handlers::muldiv_rows,     handlers::shifts_rows,       handlers::stack_rows,
    handlers::strings_rows,    handlers::system_rows,       handlers::protection_rows,
};

// Every registered body in one array, and for each operation the index of its body or -1: one
// pass over the families, so that building the tables stays within the compilers' limits for
// constant evaluation (and indices, unlike pointers, compare in every constant evaluation).
constexpr size_t kBodies = [] {
    size_t n = 0;
    for (std::span<const Body> family : families) n += family.size();
    return n;
}();
constexpr auto all_bodies = [] {
    std::array<Body, kBodies> all{};
    size_t n = 0;
    for (std::span<const Body> family : families)
        for (const Body& b : family) all[n++] = b;
    return all;
}();
constexpr auto body_index = [] {
    std::array<int32_t, FCNT - 1> index{};
    for (int32_t& i : index) i = -1;
    for (size_t k = 0; k < kBodies; ++k)
        if (all_bodies[k].op < FCNT - 1) index[all_bodies[k].op] = static_cast<int32_t>(k);
    return index;
}();
constexpr bool has_registered_body(uint32_t op) { return body_index[op] >= 0; }

constexpr bool each_operation_registered_once() {
    uint32_t seen[FCNT] = {};
    for (std::span<const Body> family : families)
        for (const Body& b : family) {
            if (b.op == 0 || b.op >= FCNT - 1 || seen[b.op]++) return false;
        }
    return true;
}
static_assert(each_operation_registered_once(),
              "an operation is registered twice or has no number");

constexpr uint32_t kNopRow = NOP;
constexpr uint32_t kFirstRowWithoutStubs = BT;

}  // namespace

void x86_NOP() {}

namespace {

// What the loop calls for an operation without a handler: nothing.
void skip_operation() {}

// The handler of `row` and `size`, or `none` where the row has neither a body nor a stub. The
// rows without stubs are known by their number, so no function address is compared with null
// (which is not a constant expression everywhere).
constexpr Handler handler_at(uint32_t row, uint32_t size, Handler none) {
    if (row == 0) return none;
    if (row == kNopRow) return x86_NOP;
    if (has_registered_body(row)) return all_bodies[body_index[row]].sized[size];
    if (row >= kFirstRowWithoutStubs) return none;
    return stub::x86calltab[row - 1][size];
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

// The Registers variants, in the layout of x86looptab; where an operation has none, its
// x86looptab handler (a Body without them repeats its sized handlers).
constexpr std::array<Handler, 4 * (FCNT - 1)> build_x86registertab() {
    std::array<Handler, 4 * (FCNT - 1)> flat = build_x86looptab();
    for (uint32_t row = 1; row < FCNT - 1; ++row) {
        if (!has_registered_body(row)) continue;
        const Body& b = all_bodies[body_index[row]];
        for (uint32_t size = 0; size < 3; ++size) flat[4 * row + size] = b.registers[size];
    }
    return flat;
}

constexpr std::array<bool, FCNT - 1> build_has_body() {
    std::array<bool, FCNT - 1> has{};
    for (uint32_t row = 0; row < FCNT - 1; ++row) has[row] = row == kNopRow || has_registered_body(row);
    return has;
}

}  // namespace

constinit const Table x86calltab = build_x86calltab();
constinit const std::array<Handler, 4 * (FCNT - 1)> x86looptab = build_x86looptab();
constinit const std::array<Handler, 4 * (FCNT - 1)> x86registertab = build_x86registertab();
constinit const std::array<bool, FCNT - 1> x86hasbody = build_has_body();
