// asmmerge, as a process in a directory of its own, on list and source files written on other
// systems, on lines without bound, and on sources larger than its address space.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

using testproc::Outcome;
using testproc::Output;
using testproc::run;
using testproc::TempDir;

const std::string kTool = ASMMERGE_PATH;
const std::string kCodeHead = ".386\r\n.model flat,C\r\n\r\n.code\r\n\r\n";
const std::string kDataHead = ".386\r\n.model flat,C\r\n\r\n.data\r\n";

class AsmmergeInput : public ::testing::Test {
protected:
    Outcome asmmerge() { return run({{kTool}, std::nullopt, Output::Captured, dir_.path()}); }
    TempDir dir_;
};

TEST_F(AsmmergeInput, ListedFileThatCannotBeOpenedStopsTheMerge) {
    ASSERT_EQ(mkdir(dir_.file("dir.asm").c_str(), 0700), 0);
    dir_.write("a.asm", ".code\r\nA\r\n");
    dir_.write("b.asm", ".code\r\nB\r\n");
    for (const std::string missing : {"none.asm", "dir.asm"}) {
        SCOPED_TRACE(missing);
        dir_.write("flist.txt", "a.asm\n" + missing + "\nb.asm\n");
        const Outcome r = asmmerge();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Brak:" + missing + "\r\n");
        EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead + "\r\n;a.asm\r\nA\r\n");
        EXPECT_EQ(dir_.read("asm_data.asm"), kDataHead + "\r\n;a.asm\r\n");
    }
}

TEST_F(AsmmergeInput, CrLfListWithEmptyLinesAndAVeryLongLine) {
    const std::string longline(100000, 'x');
    dir_.write("flist.txt", "\r\n;comment\r\na.asm\r\n\r\n\r\nb.asm");
    dir_.write("a.asm", ".code\r\n" + longline + "\r\n.data\r\ndb 1\r\nend\r\n");
    dir_.write("b.asm", ".data\n\ndb 2\n");
    const Outcome r = asmmerge();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead + "\r\n;a.asm\r\n" + longline + "\r\n\r\n;b.asm\r\nend\r\n");
    EXPECT_EQ(dir_.read("asm_data.asm"), kDataHead + "\r\n;a.asm\r\ndb 1\r\n\r\n;b.asm\r\n\r\ndb 2\r\nend\r\n");
}

// A line may hold 16 MiB before its LF; one byte more, or a file that never ends a line, ends the
// run with the run-time error report instead of reading on without bound.
TEST_F(AsmmergeInput, OverlongLineEndsTheRunWithTheRunTimeErrorReport) {
    constexpr size_t limit = size_t{1} << 24;
    struct Case {
        std::string listed;
        size_t line;  // bytes of the source's one line, or 0 for /dev/zero itself
        bool fits;
    };
    const Case cases[] = {{"at_limit.asm", limit, true}, {"over_limit.asm", limit + 1, false}, {"/dev/zero", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        if (c.line) dir_.write(c.listed, ".code\r\n" + std::string(c.line - 1, 'x') + "\r\n");
        dir_.write("flist.txt", c.listed + "\n");
        const Outcome r = asmmerge();
        if (c.fits) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(dir_.read("asm_code.asm").size(), kCodeHead.size() + 2 + 1 + c.listed.size() + 2 + c.line + 1 + 5);
        } else {
            EXPECT_EQ(r.status, 203);
            EXPECT_EQ(r.err, "Runtime error 203 at reading " + c.listed + ".\n");
        }
        EXPECT_EQ(r.out, "");
    }
}

// Sources are read as they are merged: 64 MiB of them pass through 32 MiB of address space, and
// the output is what it was when files were read whole.
TEST_F(AsmmergeInput, LargeSourcesAreMergedInBoundedMemory) {
    if (testproc::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space";
    std::string filler;
    for (int k = 0; filler.size() < (size_t{64} << 20); ++k) filler += "; header line " + std::to_string(k) + "\r\n";
    dir_.write("big.asm", filler + ".code\r\nLAST\r\n.data\nD\n");
    dir_.write("flist.txt", "big.asm\r\nbig.asm\r\n");
    const Outcome r = run({testproc::with_address_space_limit(kTool, 32 << 10), std::nullopt, Output::Captured, dir_.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead + "\r\n;big.asm\r\nLAST\r\n\r\n;big.asm\r\nLAST\r\nend\r\n");
    EXPECT_EQ(dir_.read("asm_data.asm"), kDataHead + "\r\n;big.asm\r\nD\r\n\r\n;big.asm\r\nD\r\nend\r\n");
}

// A module named in the list is read as far as it is written when its turn comes, as when every
// file was read whole: read as it comes, it would grow with its own lines without end.
TEST_F(AsmmergeInput, ListedModuleIsReadAsFarAsItIsWritten) {
    const std::string many = std::string(".code\r\n") + std::string(200000, 'c') + "\r\n";
    dir_.write("a.asm", many);
    dir_.write("flist.txt", "a.asm\nasm_code.asm\n");
    const Outcome r = asmmerge();
    EXPECT_EQ(r.status, 0);
    const std::string code = dir_.read("asm_code.asm");
    EXPECT_LT(code.size(), 3 * many.size());
    EXPECT_EQ(code.substr(code.size() - 7), "\r\nend\r\n");
}

}  // namespace
