// In protected mode every form the machine decodes is a row of the differential table, a form
// the system instructions' cases run, or is named here with the reason it is not compared with
// Unicorn.
#include <gtest/gtest.h>

#include "coverage.h"

namespace diff {
namespace {

std::vector<left_out> left_out_here() {
    std::vector<left_out> left = left_out_always;
    left.insert(left.end(), {
        {"0F20", 1, "cr1: none on a 386 (#UD); Unicorn's processor has no cr1 either, but faults apart"},
        {"0F20", 4, "cr4: a later processor's register, #UD on a 386 and present in Unicorn"},
        {"0F20", 5, "cr5-cr7: none on a 386"},
        {"0F20", 6, "cr5-cr7: none on a 386"},
        {"0F20", 7, "cr5-cr7: none on a 386"},
        {"0F22", 1, "cr1: none on a 386"},
        {"0F22", 4, "cr4: a later processor's register, #UD on a 386 and present in Unicorn"},
        {"0F22", 5, "cr5-cr7: none on a 386"},
        {"0F22", 6, "cr5-cr7: none on a 386"},
        {"0F22", 7, "cr5-cr7: none on a 386"},
        {"0F21", 4, "dr4-dr7: dr4 and dr5 alias dr6 and dr7, whose reserved bits read differently by "
                    "processor; a dr7 write arms breakpoints"},
        {"0F21", 5, "dr4-dr7: as 0F21 /4"},
        {"0F21", 6, "dr4-dr7: as 0F21 /4"},
        {"0F21", 7, "dr4-dr7: as 0F21 /4"},
        {"0F23", 4, "dr4-dr7: as 0F21 /4"},
        {"0F23", 5, "dr4-dr7: as 0F21 /4"},
        {"0F23", 6, "dr4-dr7: as 0F21 /4"},
        {"0F23", 7, "dr4-dr7: as 0F21 /4"},
    });
    return left;
}

std::set<std::string> compared_here() {
    std::set<std::string> forms = table_forms();
    for (const std::string& f : system_forms()) forms.insert(f);
    return forms;
}

TEST(form_coverage, every_decoded_form_is_compared_or_left_out_with_a_reason) {
    check_every_form_covered(compared_here(), left_out_here());
}

TEST(form_coverage, every_reason_names_a_form_left_out) {
    check_every_reason_applies(compared_here(), left_out_here());
}

}  // namespace
}  // namespace diff
