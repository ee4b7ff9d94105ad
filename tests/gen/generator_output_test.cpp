// The complete text of every table generator: size, line form, and the rows that the tables
// must hold exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {


// Each generator's output is produced once and shared by the tests.
const std::string& output_of(const std::string& tool) {
    // The map lives until the process ends and std::map does not move its entries on insertion, so
    // the returned reference stays valid while other tools are added. The key is the bare tool
    // name, without its directory.
    static std::map<std::string, std::string> outputs;
    auto it = outputs.find(tool);
    if (it == outputs.end()) {
        const testproc::Outcome result = testproc::run({{std::string(GEN_BIN_DIR) + "/" + tool}});
        // These are EXPECT checks because ASSERT needs a function that returns void. A tool that
        // fails still has its output stored, so its status and error text are judged once, in the
        // first test that asks for it, and later tests see only the stored text.
        EXPECT_EQ(result.status, 0) << tool;
        EXPECT_EQ(result.err, "") << tool;
        it = outputs.emplace(tool, result.out).first;
    }
    return it->second;
}

// The lines of a text that ends every line with CR LF, without their line ends; an empty
// result if any line end is not CR LF or text follows the last one.
std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        // The test lf == start comes before text[lf - 1] so that a text beginning with LF never
        // reads in front of the string. An empty line is still accepted when it has its CR: in
        // "a\r\n\r\n" the second line starts at 3 with its LF at 4, and an empty string is added.
        if (lf == std::string::npos || lf == start || text[lf - 1] != '\r') return {};
        // The length leaves out the CR before lf. For "ab\r\n", start is 0 and lf is 3, so two
        // characters are taken and the next line starts at 4, the end of the text.
        const std::string line = text.substr(start, lf - 1 - start);
        // A CR inside the line rejects the whole text, so both "a\rb\r\n" and "a\r\r\n" give an
        // empty result.
        if (line.find('\r') != std::string::npos) return {};
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

struct ToolSize {
    std::string tool;
    size_t bytes;
};

// The size of each generator's output, by name; the generators themselves are the build's list.
const ToolSize kSizes[] = {
    {"gen_modrm", 10045}, {"gen_modsm", 10098},    {"gen_moddr", 9106},  {"gen_blank", 7314},
    {"gen_gD8", 10650},   {"gen_gDA", 12176},      {"gen_gDC", 10378},   {"gen_gDE", 12776},
    {"gen_gD9", 11055},   {"gen_gDB", 12546},      {"gen_gDD", 11418},   {"gen_gDF", 10494},
    {"gen_gFF", 9834},    {"gen_gF6F7", 9578},     {"gen_g0F00", 9834},  {"gen_g8283", 9642},
    {"gen_g0FBA", 8618},  {"gen_gD0D3C0C1", 9258}, {"gen_gFE", 8298},
};

// GoogleTest finds this function through the argument's namespace, so it must stay in the same one
// as ToolSize. Without it a parameter would be printed as the raw bytes of the object.
void PrintTo(const ToolSize& size, std::ostream* out) { *out << size.tool; }

// Every generator that the build makes (GENERATOR_NAMES, comma-separated), with its size from
// kSizes; 0 for one that kSizes lacks, which the size test then reports.
std::vector<ToolSize> every_generator() {
    std::vector<ToolSize> tools;
    std::stringstream names(GENERATOR_NAMES);
    // The getline call is the loop condition, so the loop ends when nothing is left to extract.
    // "a,b" gives two names and a comma at the very end adds no empty third one.
    for (std::string name; std::getline(names, name, ',');) {
        size_t bytes = 0;
        // The scan does not stop at a match, so if a name were listed twice the later size would
        // win.
        for (const ToolSize& s : kSizes)
            if (s.tool == name) bytes = s.bytes;
        tools.push_back({name, bytes});
    }
    return tools;
}

// The fixture holds no state; it only carries the ToolSize that GetParam returns to the tests
// below.
class EveryGenerator : public testing::TestWithParam<ToolSize> {};

// The size counts the CR and LF of each row. For gen_blank a row takes 26 bytes besides its
// decimal index: 24 of text and 2 of line end. That makes 256 * 26 = 6656, and the indexes add 10
// * 1 + 90 * 2 + 156 * 3 = 658 digits, which gives the 7314 in kSizes.
TEST_P(EveryGenerator, WritesTheCompleteTableToTheByte) {
    EXPECT_EQ(output_of(GetParam().tool).size(), GetParam().bytes);
}

// The expression is compiled once for all the parameters. Its groups 1 and 2 capture the decimal
// and hexadecimal index, which the loop then compares with the row's real position.
TEST_P(EveryGenerator, WritesRows0To255AsInitialisersWithTheirIndexComment) {
    const auto lines = crlf_lines(output_of(GetParam().tool));
    // This must be an ASSERT, since the loop indexes lines up to 255. Text with a bad line end
    // also fails here, because crlf_lines then returns no lines at all.
    ASSERT_EQ(lines.size(), 256u) << "256 lines, each ending in CR LF";

    // NAME and OP are both present or both 0: a list entry without mnemonic has no constant.
    static const std::regex row_form(
        R"re( /\*(\d+)\(0x([0-9A-F]{2})\)\*/ \{(?:0,(?:0|F_[A-Z0-9]+(?:\+F_[A-Z0-9]+)*),(?:0|[1-9]\d*),0|"[a-z0-9]+",(?:0|F_[A-Z0-9]+(?:\+F_[A-Z0-9]+)*),(?:0|[1-9]\d*),[A-Z][A-Z0-9]*),0\},)re");
    for (unsigned i = 0; i < 256; ++i) {
        std::smatch m;
        // regex_match must cover the whole line, so extra text at either end fails. The test stops
        // at the first row that does not match, as the groups in m hold nothing to compare after
        // that.
        ASSERT_TRUE(std::regex_match(lines[i], m, row_form)) << "row " << i << ": " << lines[i];
        // Comparing text and not numbers also rejects leading zeros: \d+ would accept 010 for row
        // 10, but to_string gives "10".
        EXPECT_EQ(m[1].str(), std::to_string(i));
        // Two digits and the terminator fit exactly, since i never passes 255. Row 10 gives "0A".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", i);
        EXPECT_EQ(m[2].str(), hex);
    }
}

// The tool's name becomes the last part of the test name. GoogleTest wants such names unique and
// made of letters, digits and underscores, so generator names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Tools, EveryGenerator, testing::ValuesIn(every_generator()),
                         [](const auto& info) { return info.param.tool; });

// The line is quoted without its CR LF, because it is compared with what crlf_lines returns.
struct QuotedRow {
    const char* tool;
    const char* line;
};

// Rows as the tables must hold them, by tool.
const QuotedRow kRows[] = {
    // The comment form at the edges of the index range.
    {"gen_blank", " /*0(0x00)*/ {0,0,0,0,0},"},
    {"gen_blank", " /*10(0x0A)*/ {0,0,0,0,0},"},
    {"gen_blank", " /*127(0x7F)*/ {0,0,0,0,0},"},
    {"gen_blank", " /*255(0xFF)*/ {0,0,0,0,0},"},
    // ModRM operand tables.
    {"gen_modrm", " /*69(0x45)*/ {0,F_PAR,1297,0,0},"},
    {"gen_modrm", " /*211(0xD3)*/ {0,F_PAR,33555200,0,0},"},
    {"gen_modrm", " /*192(0xC0)*/ {0,F_PAR,0,0,0},"},
    {"gen_modrm", " /*6(0x06)*/ {0,F_PAR,1552,0,0},"},
    {"gen_modrm", " /*4(0x04)*/ {0,F_PAR,1040,0,0},"},
    {"gen_modsm", " /*140(0x8C)*/ {0,F_PAR,16843794,0,0},"},
    {"gen_modsm", " /*192(0xC0)*/ {0,F_PAR,65536,0,0},"},
    {"gen_moddr", " /*200(0xC8)*/ {0,0,17039360,0,0},"},
    {"gen_moddr", " /*8(0x08)*/ {0,0,17039360,0,0},"},
    {"gen_moddr", " /*72(0x48)*/ {0,0,17039360,0,0},"},
    {"gen_moddr", " /*136(0x88)*/ {0,0,17039360,0,0},"},
    {"gen_moddr", " /*0(0x00)*/ {0,0,262144,0,0},"},
    // Arithmetic escapes.
    {"gen_gD8", " /*195(0xC3)*/ {\"fadd\",F_CP,50462722,FADD,0},"},
    {"gen_gD8", " /*0(0x00)*/ {\"fadd\",0,16,FADD,0},"},
    {"gen_gD8", " /*216(0xD8)*/ {\"fcomp\",F_CP,131074,FCOMP,0},"},
    {"gen_gDC", " /*195(0xC3)*/ {\"fadd\",F_CP,131842,FADD,0},"},
    {"gen_gDC", " /*208(0xD0)*/ {0,F_CP,131074,0,0},"},
    {"gen_gDC", " /*232(0xE8)*/ {\"fsub\",F_CP,131074,FSUB,0},"},
    {"gen_gDC", " /*128(0x80)*/ {\"fadd\",0,18,FADD,0},"},
    {"gen_gDA", " /*63(0x3F)*/ {\"fidivr\",F_PAR+F_DW,1808,FIDIVR,0},"},
    {"gen_gDA", " /*193(0xC1)*/ {\"fcmovb\",F_PAR,258,FCMOVB,0},"},
    {"gen_gDA", " /*233(0xE9)*/ {\"fucompp\",0,0,FUCOMPP,0},"},
    {"gen_gDA", " /*232(0xE8)*/ {0,0,0,0,0},"},
    {"gen_gDE", " /*0(0x00)*/ {\"fiadd\",F_PAR+F_W,16,FIADD,0},"},
    {"gen_gDE", " /*192(0xC0)*/ {\"faddp\",F_PAR+F_CP,131074,FADDP,0},"},
    {"gen_gDE", " /*216(0xD8)*/ {0,F_PAR+F_CP,131074,0,0},"},
    {"gen_gDE", " /*217(0xD9)*/ {\"fcompp\",0,0,FCOMPP,0},"},
    {"gen_gDE", " /*218(0xDA)*/ {0,F_PAR+F_CP,131586,0,0},"},
    {"gen_gDE", " /*235(0xEB)*/ {\"fsubp\",F_PAR+F_CP,131842,FSUBP,0},"},
    // Load, store and control escapes.
    {"gen_gD9", " /*8(0x08)*/ {0,F_PAR+F_DW,16,0,0},"},
    {"gen_gD9", " /*39(0x27)*/ {\"fldenv\",F_PAR,1808,FLDENV,0},"},
    {"gen_gD9", " /*193(0xC1)*/ {\"fld\",F_PAR,258,FLD,0},"},
    {"gen_gD9", " /*201(0xC9)*/ {\"fxch\",F_PAR,258,FXCH,0},"},
    {"gen_gD9", " /*208(0xD0)*/ {\"fnop\",0,0,NOP,0},"},
    {"gen_gD9", " /*209(0xD1)*/ {0,0,0,0,0},"},
    {"gen_gD9", " /*224(0xE0)*/ {\"fchs\",0,0,FCHS,0},"},
    {"gen_gD9", " /*226(0xE2)*/ {0,0,0,0,0},"},
    {"gen_gD9", " /*233(0xE9)*/ {\"fldl2t\",0,0,FLDL2T,0},"},
    {"gen_gD9", " /*239(0xEF)*/ {0,0,0,0,0},"},
    {"gen_gD9", " /*240(0xF0)*/ {0,0,0,0,0},"},
    {"gen_gD9", " /*241(0xF1)*/ {\"fyl2x\",0,0,FYL2X,0},"},
    {"gen_gD9", " /*248(0xF8)*/ {\"fprem\",0,0,FPREM,0},"},
    {"gen_gD9", " /*255(0xFF)*/ {\"fcos\",0,0,FCOS,0},"},
    {"gen_gDB", " /*32(0x20)*/ {0,F_PAR+F_DW+F_D,16,0,0},"},
    {"gen_gDB", " /*40(0x28)*/ {\"fld\",F_PAR+F_TW+F_D+F_DP,16,FLD,0},"},
    {"gen_gDB", " /*193(0xC1)*/ {\"fcmovnb\",F_PAR,258,FCMOVNB,0},"},
    {"gen_gDB", " /*226(0xE2)*/ {\"fclex\",0,0,FCLEX,0},"},
    {"gen_gDB", " /*227(0xE3)*/ {\"finit\",0,0,FINIT,0},"},
    {"gen_gDB", " /*228(0xE4)*/ {0,0,0,0,0},"},
    {"gen_gDB", " /*233(0xE9)*/ {\"fucomi\",F_PAR,258,FUCOMI,0},"},
    {"gen_gDB", " /*247(0xF7)*/ {\"fcomi\",F_PAR,1794,FCOMI,0},"},
    {"gen_gDB", " /*248(0xF8)*/ {0,0,0,0,0},"},
    {"gen_gDD", " /*0(0x00)*/ {\"fld\",F_PAR+F_QW+F_D,16,FLD,0},"},
    {"gen_gDD", " /*56(0x38)*/ {\"fstsw\",F_PAR,16,FSTSW,0},"},
    {"gen_gDD", " /*201(0xC9)*/ {0,F_PAR,258,0,0},"},
    {"gen_gDD", " /*225(0xE1)*/ {\"fucom\",F_PAR,258,FUCOM,0},"},
    {"gen_gDD", " /*240(0xF0)*/ {0,F_PAR,2,0,0},"},
    {"gen_gDF", " /*0(0x00)*/ {\"fild\",F_W,16,FILD,0},"},
    {"gen_gDF", " /*8(0x08)*/ {0,F_W,16,0,0},"},
    {"gen_gDF", " /*32(0x20)*/ {\"fbld\",F_TW,16,FBLD,0},"},
    {"gen_gDF", " /*40(0x28)*/ {\"fild\",F_QW+F_D+F_DP,16,FILD,0},"},
    {"gen_gDF", " /*192(0xC0)*/ {0,0,0,0,0},"},
    {"gen_gDF", " /*224(0xE0)*/ {\"fstsw\",F_PAR1D,0,FSTSW,0},"},
    {"gen_gDF", " /*225(0xE1)*/ {0,0,0,0,0},"},
    {"gen_gDF", " /*232(0xE8)*/ {\"fucomip\",F_PAR,2,FUCOMIP,0},"},
    {"gen_gDF", " /*247(0xF7)*/ {\"fcomip\",F_PAR,1794,FCOMIP,0},"},
    {"gen_gDF", " /*248(0xF8)*/ {0,0,0,0,0},"},
    // Integer groups.
    {"gen_gFF", " /*0(0x00)*/ {\"inc\",0,16,INC,0},"},
    {"gen_gFF", " /*24(0x18)*/ {\"call\",F_FAR,16,CALLF,0},"},
    {"gen_gFF", " /*221(0xDD)*/ {\"call\",F_FAR,1280,CALLF,0},"},
    {"gen_gFF", " /*56(0x38)*/ {0,0,16,0,0},"},
    {"gen_gF6F7", " /*0(0x00)*/ {\"test\",F_IMM,16,TEST,0},"},
    {"gen_gF6F7", " /*8(0x08)*/ {0,0,16,0,0},"},
    {"gen_gF6F7", " /*200(0xC8)*/ {0,0,0,0,0},"},
    {"gen_g0F00", " /*48(0x30)*/ {0,F_W,16,0,0},"},
    {"gen_g0F00", " /*63(0x3F)*/ {0,F_W,1808,0,0},"},
    {"gen_g8283", " /*131(0x83)*/ {\"add\",0,786,ADDX,0},"},
    {"gen_g8283", " /*255(0xFF)*/ {\"cmp\",0,1792,CMPX,0},"},
    {"gen_g0FBA", " /*0(0x00)*/ {0,0,16,0,0},"},
    {"gen_g0FBA", " /*32(0x20)*/ {\"bt\",0,16,BT,0},"},
    {"gen_g0FBA", " /*229(0xE5)*/ {\"bt\",0,1280,BT,0},"},
    {"gen_gD0D3C0C1", " /*0(0x00)*/ {\"rol\",0,16,ROL,0},"},
    {"gen_gD0D3C0C1", " /*8(0x08)*/ {\"ror\",0,16,ROR,0},"},
    {"gen_gD0D3C0C1", " /*48(0x30)*/ {0,0,16,0,0},"},
    {"gen_gFE", " /*16(0x10)*/ {0,0,16,0,0},"},
    {"gen_gFE", " /*192(0xC0)*/ {\"inc\",0,0,INC,0},"},
};

TEST(GeneratorRows, QuotedRowsComeOutExactly) {
    for (const QuotedRow& row : kRows) {
        const std::string line = row.line;
        const unsigned index = std::stoul(line.substr(3));
        const auto lines = crlf_lines(output_of(row.tool));
        // A wrong line count ends the whole test, leaving the remaining rows unchecked, while a
        // row that merely differs is reported and the loop goes on.
        ASSERT_EQ(lines.size(), 256u) << row.tool;
        EXPECT_EQ(lines[index], line) << row.tool;
    }
}

// Every row of gen_blank is the empty row.
TEST(GeneratorRows, BlankWritesOnlyEmptyRows) {
    const auto lines = crlf_lines(output_of("gen_blank"));
    ASSERT_EQ(lines.size(), 256u);
    // Cutting at the brace drops the index comment, the one part that differs between rows. A line
    // without a brace makes substr throw, which GoogleTest reports as a failure.
    for (const std::string& line : lines)
        EXPECT_EQ(line.substr(line.find('{')), "{0,0,0,0,0},") << line;
}

}  // namespace
