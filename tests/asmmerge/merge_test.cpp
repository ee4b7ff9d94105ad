// The merger over files in memory.
#include "merge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "text_lines.h"

namespace {

using asmmerge::MergeResult;

// Files in memory, and the order in which the merger asked for them.
struct MemoryRun {
    std::map<std::string, std::string> files;
    // A name goes in before it is looked up, so a file that turns out to be missing is listed too.
    std::vector<std::string> asked;
    asmmerge::StringSink code;
    asmmerge::StringSink data;

    // The callback hands out file texts by exact name, and the merged text is read from code.text
    // and data.text after the call.
    MergeResult run() {
        return asmmerge::merge_modules(
            [this](const std::string& name) -> std::optional<std::string> {
                asked.push_back(name);
                const auto found = files.find(name);
                // No value means the file is missing. An empty string is a file that exists and
                // has no lines, which the empty list in ListWithoutFileLinesGivesHeadsAndEnd
                // needs.
                if (found == files.end()) return std::nullopt;
                return found->second;
            },
            code, data);
    }
};

TEST(AsmMerge, WorkedExample) {
    MemoryRun merge;
    merge.files["flist.txt"] = ";modules of x86vm\nm1.asm\nm2.asm\n";
    // The first two lines come before any section directive and are dropped. The second .data goes
    // back to the data module, so y lands right after x, and "end" stops the file before "after
    // end".
    merge.files["m1.asm"] =
        ".386\n.model flat,C\n.data\nx dd 0\n.code\nf1 proc\n ret\nf1 endp\n.data\ny dd 1\nend\nafter end\n";
    // ".CODE" and "end " (with a blank) match no directive, so they are copied as code and "more"
    // after them is still read.
    merge.files["m2.asm"] = ".code\ng proc\ng endp\n.CODE\nend \nmore\n";

    const MergeResult result = merge.run();

    EXPECT_TRUE(result.complete);
    // The heads are spelled out here as literal lines. Of the two empty lines after .code, the
    // first belongs to the head and the second to the title of m1.asm: a title is an empty line
    // and then ";" with the file's name.
    EXPECT_EQ(merge.code.text,
              crlf_lines({".386", ".model flat,C", "", ".code", "", "", ";m1.asm", "f1 proc", " ret", "f1 endp",
                          "", ";m2.asm", "g proc", "g endp", ".CODE", "end ", "more", "end"}));
    // m2.asm has no data lines, yet its title stands in the data module as well.
    EXPECT_EQ(merge.data.text, crlf_lines({".386", ".model flat,C", "", ".data", "", ";m1.asm", "x dd 0", "y dd 1",
                                           "", ";m2.asm", "end"}));
}

TEST(AsmMerge, ListWithoutFileLinesGivesHeadsAndEnd) {
    // The lists cover no line at all, comments with and without a final LF, and empty lines ended
    // by LF or CR LF. A list that names nothing still counts as a complete merge, so both modules
    // get their closing "end".
    for (const char* list : {"", ";only a comment\n", ";a\n;b", "\n", "\r\n\n;c\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(list));
        MemoryRun merge;
        merge.files["flist.txt"] = list;
        EXPECT_TRUE(merge.run().complete);
        EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"end"}));
        EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"end"}));
        EXPECT_EQ(merge.asked, std::vector<std::string>{"flist.txt"});
    }
}

// The heads are in both modules even though the list cannot be read. The closing "end" is missing,
// which tells a broken-off merge from one with an empty list.
TEST(AsmMerge, MissingListLeavesHeadsOnly) {
    MemoryRun merge;
    const MergeResult result = merge.run();
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.missing, "flist.txt");
    EXPECT_EQ(merge.code.text, kCodeHead);
    EXPECT_EQ(merge.data.text, kDataHead);
}

TEST(AsmMerge, MissingListedFileStopsAtOnceWithoutEnd) {
    MemoryRun merge;
    merge.files["flist.txt"] = "a.asm\nlost.asm\nb.asm\n";
    merge.files["a.asm"] = ".code\nfa proc\n.data\nva db 1\n";
    merge.files["b.asm"] = ".code\nfb proc\n";

    const MergeResult result = merge.run();

    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.missing, "lost.asm");
    // b.asm is never asked for, although it exists: the merge stops at the first missing name.
    EXPECT_EQ(merge.asked, (std::vector<std::string>{"flist.txt", "a.asm", "lost.asm"}));
    // What a.asm gave stays in the modules. There is no title for lost.asm, so a title must not be
    // written before its file has been found.
    EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"", ";a.asm", "fa proc"}));
    EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"", ";a.asm", "va db 1"}));
}

TEST(AsmMerge, OnlyAFirstSemicolonMakesAComment) {
    MemoryRun merge;
    merge.files["flist.txt"] = " ;x\n";
    // The blank before the semicolon makes the line a file name, and the name is reported with
    // that blank.
    EXPECT_EQ(merge.run().missing, " ;x");

    MemoryRun present;
    present.files["flist.txt"] = " ;x\n";
    present.files[" ;x"] = ".code\nz proc\n";
    EXPECT_TRUE(present.run().complete);
    // The title puts its own semicolon before the name " ;x", which gives "; ;x".
    EXPECT_EQ(present.code.text, kCodeHead + crlf_lines({"", "; ;x", "z proc", "end"}));
}

TEST(AsmMerge, NamesAreUsedWholeBlanksIncluded) {
    MemoryRun merge;
    merge.files["flist.txt"] = "m.asm \n";
    // A decoy: a merger that trimmed the listed name "m.asm " would find this file and report
    // nothing missing.
    merge.files["m.asm"] = ".code\nwrong\n";
    EXPECT_EQ(merge.run().missing, "m.asm ");
}

TEST(AsmMerge, EmptyListLinesNameNoFile) {
    MemoryRun merge;
    // The fourth line is a lone CR LF. It counts as empty once its CR is removed; otherwise a file
    // named "\r" would be asked for.
    merge.files["flist.txt"] = "\na.asm\n\n\r\nb.asm\n\n";
    merge.files["a.asm"] = ".code\nfa proc\n";
    merge.files["b.asm"] = ".code\nfb proc\n";
    EXPECT_TRUE(merge.run().complete);
    EXPECT_EQ(merge.asked, (std::vector<std::string>{"flist.txt", "a.asm", "b.asm"}));
    EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"", ";a.asm", "fa proc", "", ";b.asm", "fb proc", "end"}));
}

TEST(AsmMerge, CrLfInputMergesLikeLfInput) {
    const std::string list = "; list\nm.asm\n";
    const std::string source = ".386\n.code\nf proc\n\n ret\n.data\nv dd 0\nend\nnot copied\n";
    // Puts a CR before every LF and changes nothing else, so the two runs differ in their line
    // ends alone.
    auto with_crlf = [](const std::string& text) {
        std::string converted;
        for (char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return converted;
    };

    MemoryRun lf;
    lf.files["flist.txt"] = list;
    lf.files["m.asm"] = source;
    MemoryRun crlf;
    crlf.files["flist.txt"] = with_crlf(list);
    crlf.files["m.asm"] = with_crlf(source);

    EXPECT_TRUE(lf.run().complete);
    EXPECT_TRUE(crlf.run().complete);
    // A CR left on a list line would show here, as a request for "m.asm\r".
    EXPECT_EQ(crlf.asked, lf.asked);
    EXPECT_EQ(lf.code.text, kCodeHead + crlf_lines({"", ";m.asm", "f proc", "", " ret", "end"}));
    EXPECT_EQ(lf.data.text, kDataHead + crlf_lines({"", ";m.asm", "v dd 0", "end"}));
    EXPECT_EQ(crlf.code.text, lf.code.text);
    EXPECT_EQ(crlf.data.text, lf.data.text);
}

// The unterminated last line counts in the list (b.asm is merged), in a section ("last line" is
// copied and gets a CR LF) and as a directive (the final "end" stops b.asm and is not copied as
// data).
TEST(AsmMerge, LastLineIsReadWithoutLineEnd) {
    MemoryRun merge;
    merge.files["flist.txt"] = "a.asm\nb.asm";
    merge.files["a.asm"] = ".code\nlast line";
    merge.files["b.asm"] = ".data\nv dd 0\nend";
    EXPECT_TRUE(merge.run().complete);
    EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"", ";a.asm", "last line", "", ";b.asm", "end"}));
    EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"", ";a.asm", "", ";b.asm", "v dd 0", "end"}));
}

TEST(AsmMerge, LongLinesAreCopiedWhole) {
    // The tail of a line cut at 255 characters would be read as a line of its own: "end" would stop
    // the file and ".data" would switch the section.
    const std::string ends_in_end = std::string(255, 'a') + "end";
    const std::string ends_in_data = std::string(255, 'b') + ".data";
    const std::string very_long = std::string(2500, 'c') + "\r" + std::string(2500, 'c');  // a lone CR is data
    MemoryRun merge;
    merge.files["flist.txt"] = "m.asm\n";
    merge.files["m.asm"] = ".code\n" + ends_in_end + "\n" + ends_in_data + "\r\n" + very_long + "\nafter\n";
    EXPECT_TRUE(merge.run().complete);
    EXPECT_EQ(merge.code.text,
              kCodeHead + crlf_lines({"", ";m.asm", ends_in_end, ends_in_data, very_long, "after", "end"}));
    EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"", ";m.asm", "end"}));
}

TEST(AsmMerge, OnlyExactDirectivesSwitchOrEnd) {
    MemoryRun merge;
    merge.files["flist.txt"] = "m.asm\n";
    // A directive must match the whole line, case and blanks included. So .CODE, ".code ", "
    // .code", ".data.", END, "end " and " .end" are all copied as code, while "before" is dropped
    // because no section is open yet.
    merge.files["m.asm"] = "before\n.code\n.CODE\n.code \n .code\n.data.\n\nEND\nend \n .end\n.data\nin data\n.code\nback\n";
    EXPECT_TRUE(merge.run().complete);
    EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"", ";m.asm", ".CODE", ".code ", " .code", ".data.", "",
                                                       "END", "end ", " .end", "back", "end"}));
    EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"", ";m.asm", "in data", "end"}));
}

// a.asm ends inside its code section. If that state carried over, the two lines of plain.asm would
// be added to the code module; instead it leaves just its titles.
TEST(AsmMerge, SectionStateStartsAsNoneInEveryFile) {
    MemoryRun merge;
    merge.files["flist.txt"] = "a.asm\nplain.asm\n";
    merge.files["a.asm"] = ".code\nin a\n";
    merge.files["plain.asm"] = ".386\nno sections here\n";
    EXPECT_TRUE(merge.run().complete);
    EXPECT_EQ(merge.code.text, kCodeHead + crlf_lines({"", ";a.asm", "in a", "", ";plain.asm", "end"}));
    EXPECT_EQ(merge.data.text, kDataHead + crlf_lines({"", ";a.asm", "", ";plain.asm", "end"}));
}

TEST(LineReader, SplitsAtLfAndCrLf) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A final LF ends the last line and does not open another, so "a" and "a\n" both give one
    // line, while "\n" gives one empty line. Just the one CR directly before an LF is removed:
    // "a\r\r\n" keeps its first CR, and "a\rb\r" keeps both. The last text is built with its
    // length, 4, because it holds a NUL that would otherwise cut it short.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n", {"a"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\r", {"a\rb\r"}},
        {"a\r\r\n", {"a\r"}},
        {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        asmmerge::LineReader reader(c.text);
        std::vector<std::string> lines;
        // Each view is copied into a string before the next call, so the comparison does not
        // depend on how long a view stays valid.
        for (std::string_view line; reader.next(line);) lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
