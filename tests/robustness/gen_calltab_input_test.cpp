// gen_calltab, as a process, on input that is not a tidy enumeration header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using robustness::Outcome;
using robustness::Output;
using robustness::run;

const std::string kTool = std::string(BIN_DIR) + "/gen_calltab";

Outcome gen_calltab(const std::string& input) { return run({{kTool}, input, Output::Captured, ""}); }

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
    if (robustness::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space";
    std::string input;
    while (input.size() < (size_t{64} << 20)) input += "// no enumeration here\r\n";
    input += "enum\r\n{\r\n";
    for (int k = 1; k <= 3000; ++k) input += "  N" + std::to_string(k) + "=" + std::to_string(k) + (k % 2 ? ",\r\n" : ",\r");
    const Outcome r = run({robustness::with_address_space_limit(kTool, 32 << 10), input, Output::Captured, ""});
    const std::vector<std::string> rows = rows_of(r);
    ASSERT_EQ(rows.size(), 3000u);
    EXPECT_EQ(rows[1234], row("x86_N1235_b", "x86_N1235_w", "x86_N1235_d", 1235));
}

}  // namespace
