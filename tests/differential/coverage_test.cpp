// Every form the machine decodes (the tables as the machine reads them, with the forms a 386
// runs where they name none) is a row of the differential table, or is named here with the
// reason it is not compared with Unicorn in real mode.
#include <gtest/gtest.h>

#include "coverage.h"

namespace diff {

namespace {

std::vector<left_out> left_out_here() {
    std::vector<left_out> left = left_out_always;
    left.insert(left.end(), {
        {"0F08", -1, "invd: a 486 instruction"},
        {"0F09", -1, "wbinvd: a 486 instruction"},
        {"63", every, "arpl: a protected-mode instruction, invalid in real mode"},
        {"0F00", every, "sldt .. verw: protected-mode instructions, invalid in real mode"},
        {"0F02", every, "lar: a protected-mode instruction, invalid in real mode"},
        {"0F03", every, "lsl: a protected-mode instruction, invalid in real mode"},
        {"0F01", every,
         "sgdt .. invlpg: descriptor-table and machine-status registers, whose reset values and "
         "stored forms differ between Unicorn's processor and a 386"},
        {"0F06", -1, "clts: a control register, Unicorn's values differ from a 386's"},
        {"0F20", every, "mov from a control register: Unicorn's values differ from a 386's"},
        {"0F22", every, "mov to a control register: a mode switch, outside real mode"},
        {"0F21", every, "mov from a debug register: Unicorn's values differ from a 386's"},
        {"0F23", every, "mov to a debug register: Unicorn's values differ from a 386's"},
    });
    return left;
}

std::set<std::string> compared_here() {
    return table_forms();
}

TEST(form_coverage, every_decoded_form_is_compared_or_left_out_with_a_reason) {
    check_every_form_covered(compared_here(), left_out_here());
}

TEST(form_coverage, every_reason_names_a_form_left_out) {
    check_every_reason_applies(compared_here(), left_out_here());
}

}  // namespace
}  // namespace diff
