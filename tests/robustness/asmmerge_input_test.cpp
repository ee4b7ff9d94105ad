// asmmerge, as a process in a directory of its own, on every failure it has and on list and
// source files written on other systems.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "process.h"

namespace {

using robustness::Outcome;
using robustness::Output;
using robustness::run;
using robustness::TempDir;

const std::string kTool = std::string(BIN_DIR) + "/asmmerge";
const std::string kCodeHead = ".386\r\n.model flat,C\r\n\r\n.code\r\n\r\n";
const std::string kDataHead = ".386\r\n.model flat,C\r\n\r\n.data\r\n";

class AsmmergeInput : public ::testing::Test {
protected:
    // The tool finds its files by fixed names in the working directory, hence dir_.
    Outcome asmmerge() { return run({{kTool}, std::nullopt, Output::Captured, dir_.path()}); }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(dir_.file(name).c_str(), &st) == 0;
    }
    TempDir dir_;
};

// A directory holding the name makes creation fail, for root too. asm_data.asm must be absent
// because the code module is created first.
TEST_F(AsmmergeInput, CodeModuleThatCannotBeCreatedStopsAtOnce) {
    ASSERT_EQ(mkdir(dir_.file("asm_code.asm").c_str(), 0700), 0);
    const Outcome r = asmmerge();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("asm_data.asm"));
}

TEST_F(AsmmergeInput, DataModuleThatCannotBeCreatedLeavesTheCodeHead) {
    ASSERT_EQ(mkdir(dir_.file("asm_data.asm").c_str(), 0700), 0);
    // m.asm does not exist, so a run that reached the list would print Brak:m.asm; the empty
    // output shows it stopped earlier.
    dir_.write("flist.txt", "m.asm\n");
    const Outcome r = asmmerge();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead);
}

TEST_F(AsmmergeInput, MissingListIsReportedAndLeavesTheHeads) {
    const Outcome r = asmmerge();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Brak:flist.txt\r\n");
    EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead);
    EXPECT_EQ(dir_.read("asm_data.asm"), kDataHead);
}

TEST_F(AsmmergeInput, ListedFileThatCannotBeOpenedStopsTheMerge) {
    ASSERT_EQ(mkdir(dir_.file("dir.asm").c_str(), 0700), 0);
    dir_.write("a.asm", ".code\r\nA\r\n");
    dir_.write("b.asm", ".code\r\nB\r\n");
    // An absent name and a directory must give the same report. The second pass runs over the
    // first one's modules, so they must be replaced, not appended to.
    for (const std::string missing : {"none.asm", "dir.asm"}) {
        SCOPED_TRACE(missing);
        dir_.write("flist.txt", "a.asm\n" + missing + "\nb.asm\n");
        const Outcome r = asmmerge();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Brak:" + missing + "\r\n");
        // a.asm is merged, b.asm is not reached and no closing end is written. The name line goes
        // to both modules, though a.asm has no data.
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
    // The end inside a.asm is not copied; each module gets one after the last file. b.asm's LF
    // lines come out as CR LF, its empty line is kept, and the unterminated last list line still
    // counts.
    EXPECT_EQ(dir_.read("asm_code.asm"), kCodeHead + "\r\n;a.asm\r\n" + longline + "\r\n\r\n;b.asm\r\nend\r\n");
    EXPECT_EQ(dir_.read("asm_data.asm"), kDataHead + "\r\n;a.asm\r\ndb 1\r\n\r\n;b.asm\r\n\r\ndb 2\r\nend\r\n");
}

}  // namespace
