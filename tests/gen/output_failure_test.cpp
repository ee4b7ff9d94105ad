// What every build-time tool that writes to standard output does when that output stops
// accepting its lines: one run-time error report on standard error and the error number as exit
// status, never a silent success.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testproc::Outcome;
using testproc::Output;
using testproc::run;

const std::string kBin = GEN_BIN_DIR;

// One line: "Runtime error " NNN " at " location "."
const std::regex kReport(R"(Runtime error (\d{3}) at [^\n]+\.\n)");

// The build's list of generators (GENERATOR_NAMES, comma-separated), and gen_calltab.
std::vector<std::string> every_tool() {
    std::vector<std::string> tools;
    std::stringstream names(GENERATOR_NAMES);
    for (std::string name; std::getline(names, name, ',');) tools.push_back(name);
    tools.push_back("gen_calltab");
    return tools;
}

class ToolOutput : public ::testing::TestWithParam<std::string> {};

// The first line already fails: a full device with 101, a closed output with EBADF (9).
TEST_P(ToolOutput, FullDeviceEndsWith101AndClosedOutputWithEbadf) {
    const std::string tool = kBin + "/" + GetParam();
    struct Case {
        Output output;
        int status;
        const char* number;
    };
    for (const Case c : {Case{Output::Full, 101, "101"}, Case{Output::Closed, 9, "009"}}) {
        SCOPED_TRACE(c.number);
        // gen_calltab reads its enumeration from standard input; the generators ignore it.
        const Outcome r = run({{tool}, "enum\n{\n  MOV=1,\n", c.output});
        EXPECT_EQ(r.status, c.status);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m, kReport)) << r.err;
        EXPECT_EQ(m[1].str(), c.number);
        EXPECT_NE(r.err.find("line 1."), std::string::npos) << "the first line fails: " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryGenerator, ToolOutput, ::testing::ValuesIn(every_tool()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The output refuses to grow inside row 40 (rows of gen_modrm are 37 to 45 bytes long): what
// was accepted stays, the tool stops at that row and reports it, and the status is never 0.
TEST(OutputFailure, StopsAtTheRowWhoseWriteFailed) {
    const std::string tool = kBin + "/gen_modrm";
    const Outcome complete = run({{tool}});
    ASSERT_EQ(complete.status, 0);
    size_t end_of_row_39 = 0;
    for (int k = 0; k < 40; ++k) end_of_row_39 = complete.out.find('\n', end_of_row_39) + 1;
    const long limit = static_cast<long>(end_of_row_39) + 10;

    testproc::Launch limited{{tool}};
    limited.output = Output::LimitedFile;
    limited.file_limit = limit;
    const Outcome r = run(limited);
    EXPECT_EQ(r.out, complete.out.substr(0, static_cast<size_t>(limit)));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kReport)) << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.status, std::stoi(m[1].str())) << "the status is the reported number";
    EXPECT_NE(r.err.find("line 41."), std::string::npos) << r.err;
}

}  // namespace
