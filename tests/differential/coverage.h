// The forms the machine decodes, walked from its tables, and what a differential test program
// compares or leaves out with a reason: so that a form added to the tables or the machine
// cannot go untested by accident, in either mode.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace diff {

// A form as text: its opcode in hex (one byte, or 0F and one), then "/reg" where its ModRM reg
// field selects it ("0F90/3"), nothing where it has none or does not depend on it.
std::string key(const uint8_t* op, size_t n, int reg);

std::set<std::string> decoded_forms();
// The forms the rows of the differential table compare.
std::set<std::string> table_forms();

struct left_out {
    const char* op;  // in hex, as key() writes it
    int reg;         // every: each reg value and the form without one
    const char* why;
};
constexpr int every = -2;


// The reasons that hold in both modes.
extern const std::vector<left_out> left_out_always;

// The forms the system instructions' cases run (protected mode).
std::set<std::string> system_forms();

// Fails on every decoded form neither `compared` nor `left` names.
void check_every_form_covered(const std::set<std::string>& compared,
                              const std::vector<left_out>& left);
// Fails on every reason in `left` that names no form left out.
void check_every_reason_applies(const std::set<std::string>& compared,
                                const std::vector<left_out>& left);

}  // namespace diff
