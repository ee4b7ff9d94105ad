// What a generator does when standard output stops accepting its rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "run_tool.h"

namespace {

using gen_test::Output;
using gen_test::run_tool;
using gen_test::tool_path;

// One line: "Runtime error " NNN " at " location "."
const std::regex kReport(R"(Runtime error (\d{3}) at [^\n]+\.\n)");

TEST(OutputFailure, FullDeviceEndsWithStatus101AndOneReport) {
    const auto result = run_tool(tool_path("gen_blank"), Output::FullDevice);
    EXPECT_EQ(result.exit_status, 101);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.err, m, kReport)) << result.err;
    EXPECT_EQ(m[1].str(), "101");
    EXPECT_NE(result.err.find("line 1."), std::string::npos) << "the first row fails: " << result.err;
}

TEST(OutputFailure, ClosedOutputEndsWithTheSystemErrorNumber) {
    const auto result = run_tool(tool_path("gen_blank"), Output::Closed);
    EXPECT_EQ(result.exit_status, EBADF);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.err, m, kReport)) << result.err;
    EXPECT_EQ(m[1].str(), "009");
}

// The output refuses to grow inside row 40 (rows of gen_modrm are 37 to 45 bytes long): what
// was accepted stays, the tool stops at that row and reports it, and the status is never 0.
TEST(OutputFailure, StopsAtTheRowWhoseWriteFailed) {
    const auto complete = run_tool(tool_path("gen_modrm"));
    ASSERT_EQ(complete.exit_status, 0);
    size_t end_of_row_39 = 0;
    for (int k = 0; k < 40; ++k) end_of_row_39 = complete.out.find('\n', end_of_row_39) + 1;
    const long limit = static_cast<long>(end_of_row_39) + 10;

    const auto result = run_tool(tool_path("gen_modrm"), Output::LimitedFile, limit);
    EXPECT_EQ(result.out, complete.out.substr(0, static_cast<size_t>(limit)));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.err, m, kReport)) << result.err;
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.exit_status, std::stoi(m[1].str())) << "the status is the reported number";
    EXPECT_NE(result.err.find("line 41."), std::string::npos) << result.err;
}

}  // namespace
