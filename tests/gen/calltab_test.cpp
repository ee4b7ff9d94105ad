// gen_calltab: the enumeration reader and the writer's lines in memory, then the program as a
// process, on tidy input and on input that is not a tidy enumeration header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calltab_text.h"
#include "process.h"

namespace {

using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

Names names_in_enum(const std::string& body) { return calltab::read_names("enum\r\n{\r\n" + body); }

TEST(CalltabReader, NamesEndAtTheEqualsSignOrAtPositionTwelve) {
    struct Case {
        const char* line;
        Names names;
    };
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
    EXPECT_EQ(calltab::read_names("  A=1,\r\nenum\r\n  SKIPPED=0,\r\n  B=2,\r\nXYZ\r\n  C=3,\r\n"),
              (Names{"B", "C"}));
    EXPECT_EQ(calltab::read_names(" enum\r\n{\r\n  A=1,\r\nEnum\r\n  B=2,\r\n"), Names{});
    EXPECT_EQ(calltab::read_names(""), Names{});
}

TEST(CalltabReader, InputEndsAtControlZAndAcceptsBareLineFeeds) {
    EXPECT_EQ(calltab::read_names("enum\n{\n  A=1,\n  B=2,\x1A\n  C=3,\n"), (Names{"A", "B"}));
    EXPECT_EQ(calltab::read_names("enum\r\n{\r\n  A=1,"), Names{"A"});  // no final line end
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
    EXPECT_EQ(expected[19].size(), 62u);
}

TEST(CalltabWriter, RowsAlignInSixteenColumnsAndCountFromOne) {
    const Lines lines = calltab::write_lines({"A", "B", "FCMOVNBE", "ABCDEFGHIJK"});
    const size_t table = lines.size() - 5;
    EXPECT_EQ(lines[table + 2], " {  x86_FCMOVNBE_b,  x86_FCMOVNBE_w,  x86_FCMOVNBE_d},     //3");
    EXPECT_EQ(lines[table + 3], " {x86_ABCDEFGHIJK_b,x86_ABCDEFGHIJK_w,x86_ABCDEFGHIJK_d},     //4");
    EXPECT_EQ(lines.back(), "};");
}

TEST(CalltabWriter, NoNamesGiveTheEmptyTable) {
    EXPECT_EQ(calltab::write_lines({}), (Lines{"", "ptr x86calltab[FCNT-1][3]=", "{", "};"}));
}

// The program as a process.
using testproc::Outcome;
using testproc::run;

const std::string kTool = GEN_CALLTAB_PATH;

Outcome gen_calltab(const std::string& input) { return run({{kTool}, input}); }

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    for (size_t end; (end = text.find("\r\n", i)) != std::string::npos; i = end + 2)
        lines.push_back(text.substr(i, end - i));
    EXPECT_EQ(i, text.size()) << "text after the last CR LF";
    return lines;
}

// The table rows of a run: the lines between "{" after the table head and the closing "};".
std::vector<std::string> rows_of(const Outcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = crlf_lines(r.out);
    size_t head = 0;
    while (head < lines.size() && lines[head] != "ptr x86calltab[FCNT-1][3]=") ++head;
    if (head + 2 > lines.size() || lines[head + 1] != "{" || lines.back() != "};") {
        ADD_FAILURE() << "no table in the output";
        return {};
    }
    return {lines.begin() + static_cast<long>(head) + 2, lines.end() - 1};
}

std::string row(const std::string& b, const std::string& w, const std::string& d, int k) {
    auto field = [](const std::string& text) { return text.size() >= 16 ? text : std::string(16 - text.size(), ' ') + text; };
    return " {" + field(b) + "," + field(w) + "," + field(d) + "},     //" + std::to_string(k);
}

// Failed writes are tested with every build-time tool (tests/gen/output_failure_test.cpp).
TEST(GenCalltab, WritesCrLfLines) {
    const Outcome r = gen_calltab("enum\r\n{\r\n  MOV=1,\r\n");
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (const std::string& line : calltab::write_lines({"MOV"})) expected += line + "\r\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.substr(0, 21), "\r\n/****************\r\n");
}

TEST(GenCalltabInput, BinaryBytesAreNameCharactersAndControlZEndsTheInput) {
    // A name of eleven bytes, NUL and bytes above 0x7F among them; then Control-Z, after which
    // nothing counts.
    const std::string name("\x01\x00\x80\xFF\tA\x7F\x02xyz", 11);
    const std::string input = "enum\n{\n" + name + "tail=1,\n" + "\x1A" + "  LOST=2,\n";
    const std::vector<std::string> rows = rows_of(gen_calltab(input));
    EXPECT_EQ(rows, std::vector<std::string>{row("x86_" + name + "_b", "x86_" + name + "_w", "x86_" + name + "_d", 1)});
}

TEST(GenCalltabInput, LinesOver255CharactersLoseTheirTailOnly) {
    // 255 blanks are kept (the empty name, as for any line of 11 or more blanks before text);
    // the "X=1," beyond them is not a line of its own, and the next line is read as usual.
    const std::string input = "enum\n{\n" + std::string(260, ' ') + "X=1,\n  NEXT=2,\n";
    EXPECT_EQ(rows_of(gen_calltab(input)),
              (std::vector<std::string>{row("x86__b", "x86__w", "x86__d", 1), row("x86_NEXT_b", "x86_NEXT_w", "x86_NEXT_d", 2)}));
}

TEST(GenCalltabInput, MoreThan501NamesAreAllWritten) {
    std::string input = "enum\n{\n";
    for (int k = 1; k <= 700; ++k) input += "  N" + std::to_string(k) + "=" + std::to_string(k) + ",\n";
    const Outcome r = gen_calltab(input);
    const std::vector<std::string> rows = rows_of(r);
    ASSERT_EQ(rows.size(), 700u);
    EXPECT_EQ(rows[501], row("x86_N502_b", "x86_N502_w", "x86_N502_d", 502));
    EXPECT_EQ(rows.back(), row("x86_N700_b", "x86_N700_w", "x86_N700_d", 700));
    EXPECT_NE(r.out.find("\r\n  N700\r\n"), std::string::npos) << "the stubs of the last name";
}

TEST(GenCalltabInput, WithoutEnumOnlyTheEmptyTableIsWritten) {
    const Outcome r = gen_calltab("#pragma once\nenum Op {\n  MOV=1,\n};\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nptr x86calltab[FCNT-1][3]=\r\n{\r\n};\r\n");
}

TEST(GenCalltabInput, CrLfAndLfLineEndsGiveTheSameOutput) {
    const std::string lf = "enum\n{\n  MOV=1,\n  PUSH=2,\n  COUNT\n};\n";
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Outcome a = gen_calltab(lf), b = gen_calltab(crlf);
    EXPECT_EQ(rows_of(a), (std::vector<std::string>{row("x86_MOV_b", "x86_MOV_w", "x86_MOV_d", 1),
                                                    row("x86_PUSH_b", "x86_PUSH_w", "x86_PUSH_d", 2)}));
    EXPECT_EQ(a.out, b.out);
}

// At most 65536 names are taken; one more ends the run before any output, naming its line.
TEST(GenCalltabInput, NamesBeyondTheLimitEndTheRunBeforeAnyOutput) {
    std::string input = "enum\n{\n";
    for (int k = 1; k <= 65536; ++k) input += "A=\n";
    const std::vector<std::string> rows = rows_of(gen_calltab(input));
    ASSERT_EQ(rows.size(), 65536u);
    EXPECT_EQ(rows.back(), row("x86_A_b", "x86_A_w", "x86_A_d", 65536));

    const Outcome over = gen_calltab(input + "B=\n  C=\n");
    EXPECT_EQ(over.status, 203);
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, "Runtime error 203 at input line 65539.\n");
}

// The input is read as it comes: 64 MiB of it passes through 32 MiB of address space, and the
// lines split across the reader's blocks (CR LF pairs included) give the names they always gave.
TEST(GenCalltabInput, LargeInputIsReadInBoundedMemory) {
    if (testproc::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space";
    std::string input;
    while (input.size() < (size_t{64} << 20)) input += "// no enumeration here\r\n";
    input += "enum\r\n{\r\n";
    for (int k = 1; k <= 3000; ++k) input += "  N" + std::to_string(k) + "=" + std::to_string(k) + (k % 2 ? ",\r\n" : ",\r");
    const Outcome r = run({testproc::with_address_space_limit(kTool, 32 << 10), input});
    const std::vector<std::string> rows = rows_of(r);
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(rows[1234], row("x86_N1235_b", "x86_N1235_w", "x86_N1235_d", 1235));
}

}  // namespace
