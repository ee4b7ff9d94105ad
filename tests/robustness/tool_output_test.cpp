// Every build-time tool whose output is standard output, when that output is a full device or
// is not open at all: one run-time error report on standard error and the error number as exit
// status, never a silent success.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "process.h"

namespace {

using robustness::Outcome;
using robustness::Output;
using robustness::run;

const std::string kBin = BIN_DIR;
const std::regex kReport(R"(Runtime error (\d{3}) at [^\n]+\.\n)");

class ToolOutput : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolOutput, FullDeviceEndsWith101AndClosedOutputWithEbadf) {
    const std::string tool = kBin + "/" + GetParam();
    struct Case {
        Output output;
        int status;
        const char* number;
    };
    for (const Case c : {Case{Output::Full, 101, "101"}, Case{Output::Closed, 9, "009"}}) {
        SCOPED_TRACE(c.number);
        const Outcome r = run({{tool}, std::nullopt, c.output, ""});
        EXPECT_EQ(r.status, c.status);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m, kReport)) << r.err;
        EXPECT_EQ(m[1].str(), c.number);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryGenerator, ToolOutput,
    ::testing::Values("gen_modrm", "gen_modsm", "gen_moddr", "gen_blank", "gen_gD8", "gen_gDA", "gen_gDC",
                      "gen_gDE", "gen_gD9", "gen_gDB", "gen_gDD", "gen_gDF", "gen_gFF", "gen_gF6F7", "gen_g0F00",
                      "gen_g8283", "gen_g0FBA", "gen_gD0D3C0C1", "gen_gFE", "gen_calltab"));

}  // namespace
