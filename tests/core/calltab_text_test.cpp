// gen_calltab: the enumeration reader, the writer's lines, and the program's bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "calltab_text.h"

namespace {

using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Supplies the two lines the reader must pass before it takes names, so `body` starts at the first
// line that counts.
Names names_in_enum(const std::string& body) { return calltab::read_names("enum\r\n{\r\n" + body); }

TEST(CalltabReader, NamesEndAtTheEqualsSignOrAtPositionTwelve) {
    struct Case {
        const char* line;
        Names names;
    };
    // Positions count from one and include leading blanks, which are then dropped: one blank
    // before ABCDEFGHIJKLMNOP leaves positions 2 to 11, ten letters. A line that ends before an
    // equals sign or position 12 gives no name, while "=5" gives an empty one. A tab is kept as
    // part of the name.
    const Case cases[] = {
        {"  MOV=1,", {"MOV"}},
        {"  FCMOVNBE=3,", {"FCMOVNBE"}},
        {" ABCDEFGHIJKLMNOP=4,", {"ABCDEFGHIJ"}},
        {"ABCDEFGHIJKL", {"ABCDEFGHIJK"}},
        {"XYZ", {}},
        {"  STOS,", {}},
        {"};", {}},
        {"", {}},
        {"     ", {}},
        {"=5", {""}},
        {"           X=1", {""}},  // eleven blanks: position 12 ends the name at once
        {"\tTAB=2,", {"\tTAB"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_in_enum(std::string(c.line) + "\r\n"), c.names) << c.line;
}

TEST(CalltabReader, OnlyLinesAfterTheEnumAndItsBraceLineCount) {
    // The line after enum is dropped whatever it holds, here SKIPPED. XYZ gives no name but does
    // not end the reading, so C still follows.
    EXPECT_EQ(calltab::read_names("  A=1,\r\nenum\r\n  SKIPPED=0,\r\n  B=2,\r\nXYZ\r\n  C=3,\r\n"),
              (Names{"B", "C"}));
    // Neither a leading blank nor a capital E is accepted, so the enumeration never starts.
    EXPECT_EQ(calltab::read_names(" enum\r\n{\r\n  A=1,\r\nEnum\r\n  B=2,\r\n"), Names{});
    EXPECT_EQ(calltab::read_names(""), Names{});
}

TEST(CalltabReader, InputEndsAtControlZAndAcceptsBareLineFeeds) {
    EXPECT_EQ(calltab::read_names("enum\n{\n  A=1,\n  B=2,\x1A\n  C=3,\n"), (Names{"A", "B"}));
    EXPECT_EQ(calltab::read_names("enum\r\n{\r\n  A=1,"), Names{"A"});  // no final line end
}

TEST(CalltabReader, LongLinesKeepTheirFirst255Characters) {
    // The other 45 characters must be discarded: read as a line of their own, they would give a
    // second name of Qs before B.
    const std::string long_line = std::string(300, 'Q');
    EXPECT_EQ(names_in_enum(long_line + "\r\n  B=2,\r\n"), (Names{"QQQQQQQQQQQ", "B"}));
}

TEST(CalltabReader, TakesMoreThan501Names) {
    std::string body;
    for (int i = 0; i < 700; ++i) body += "  N" + std::to_string(i) + "=" + std::to_string(i) + ",\r\n";
    const Names names = names_in_enum(body);
    ASSERT_EQ(names.size(), 700u);
    EXPECT_EQ(names.back(), "N699");
}

TEST(CalltabWriter, StubsThenTheTable) {
    const Lines expected = {
        "",
        "/****************",
        "  MOV",
        "*****************/",
        "",
        "void x86_MOV_b()",
        "{",
        "}",
        "",
        "void x86_MOV_w()",
        "{",
        "}",
        "",
        "void x86_MOV_d()",
        "{",
        "}",
        "",
        "ptr x86calltab[FCNT-1][3]=",
        "{",
        " {       x86_MOV_b,       x86_MOV_w,       x86_MOV_d},     //1",
        "};",
    };
    EXPECT_EQ(calltab::write_lines({"MOV"}), expected);
    // 2 for the opening, 3 * 16 for the columns, 2 commas, 2 for the closing, 5 blanks and 3 for
    // the number make 62.
    EXPECT_EQ(expected[19].size(), 62u);
}

TEST(CalltabWriter, RowsAlignInSixteenColumnsAndCountFromOne) {
    const Lines lines = calltab::write_lines({"A", "B", "FCMOVNBE", "ABCDEFGHIJK"});
    // The last five lines are the four rows and the closing brace, so `table` is the index of row
    // 1.
    const size_t table = lines.size() - 5;
    EXPECT_EQ(lines[table + 2], " {  x86_FCMOVNBE_b,  x86_FCMOVNBE_w,  x86_FCMOVNBE_d},     //3");
    // x86_ABCDEFGHIJK_b has 17 characters: a name too long for its column widens the row and is
    // not cut.
    EXPECT_EQ(lines[table + 3], " {x86_ABCDEFGHIJK_b,x86_ABCDEFGHIJK_w,x86_ABCDEFGHIJK_d},     //4");
    EXPECT_EQ(lines.back(), "};");
}

TEST(CalltabWriter, NoNamesGiveTheEmptyTable) {
    EXPECT_EQ(calltab::write_lines({}), (Lines{"", "ptr x86calltab[FCNT-1][3]=", "{", "};"}));
}

// The program itself: CR LF line ends, and the run-time error report on a failed write.
struct ToolRun {
    int status;
    std::string output;
};

ToolRun run_gen_calltab(const std::string& input, const std::string& redirect) {
    // CTest runs the tests of this file as separate processes at once: one input file each.
    const std::string in_path =
        ::testing::TempDir() + "calltab_input_" + std::to_string(getpid()) + ".txt";
    // The temporary stream closes at the end of this statement, so the input is complete on disk
    // before the program starts.
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string command = std::string(GEN_CALLTAB_PATH) + " < " + in_path + " " + redirect;
    ToolRun run{};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int raw = pclose(pipe);
    // A program ended by a signal has no exit code and reports -1, as a failed popen does.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(GenCalltab, WritesCrLfLines) {
    const ToolRun run = run_gen_calltab("enum\r\n{\r\n  MOV=1,\r\n", "");
    EXPECT_EQ(run.status, 0);
    std::string expected;
    for (const std::string& line : calltab::write_lines({"MOV"})) expected += line + "\r\n";
    EXPECT_EQ(run.output, expected);
    // `expected` comes from write_lines itself, so this checks the first 2 + 17 + 2 bytes against
    // literal text.
    EXPECT_EQ(run.output.substr(0, 21), "\r\n/****************\r\n");
}

TEST(GenCalltab, FailedWriteEndsWithTheRuntimeErrorReport) {
    // The order matters: stderr is joined to the pipe first, then stdout alone goes to the full
    // device. Reversed, the report would be lost too.
    const ToolRun run = run_gen_calltab("enum\r\n{\r\n  MOV=1,\r\n", "2>&1 >/dev/full");
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.output.rfind("Runtime error 101 at ", 0), 0u) << run.output;
}

}  // namespace
