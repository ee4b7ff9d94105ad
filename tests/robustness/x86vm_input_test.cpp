// x86vm against the inputs users actually have: no file, the wrong kind of file, files at the
// size limit, a pipe, and an output that refuses the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using robustness::Launch;
using robustness::Outcome;
using robustness::Output;
using robustness::run;
using robustness::TempDir;

const std::string kProgram = X86VM_PATH;
constexpr size_t kLimit = 0x100000;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

// A run that succeeded: status 0, nothing on standard error, the rate line, the listing, the
// two time lines. Returns the listing.
std::vector<std::string> listing_of(const Outcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    if (lines.size() < 3) {
        ADD_FAILURE() << "no frame around the listing: " << r.out.substr(0, 200);
        return {};
    }
    EXPECT_TRUE(lines.front().ends_with(".000000")) << lines.front();
    return {lines.begin() + 1, lines.end() - 2};
}

// A refused run: nothing on standard output, one line on standard error, and the status.
void expect_refused(const Outcome& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
}

// 0x100000 bytes that list as three lines only: undefined two-byte codes (0F FF, nothing is
// written for them), two nops, and B8 34 at the last two offsets. The byte past 1 MiB, if there
// is one, would be the high byte of the mov's immediate.
std::string mebibyte_ending_in_a_cut_mov() {
    std::string bytes;
    bytes.reserve(kLimit + 1);
    while (bytes.size() < kLimit - 4) bytes += "\x0F\xFF";
    bytes += "\x90\x90\xB8\x34";
    return bytes;
}
const std::vector<std::string> kLastMebibyteLines = {"000FFFFC:nop", "000FFFFD:nop", "000FFFFE:mov ax,34h"};

class X86vmInput : public ::testing::Test {
protected:
    Outcome x86vm(std::vector<std::string> args, Output output = Output::Captured) {
        args.insert(args.begin(), kProgram);
        return run({args, std::nullopt, output, ""});
    }
    TempDir dir_;
};

TEST_F(X86vmInput, NoArgumentPrintsTheUsageAndExitsWithTwo) {
    const Outcome r = x86vm({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: x86vm FILE")) << r.err;
}

TEST_F(X86vmInput, SecondArgumentIsIgnored) {
    dir_.write("a.bin", "\x90");
    const Outcome r = x86vm({dir_.file("a.bin"), dir_.file("missing.bin")});
    EXPECT_EQ(listing_of(r), std::vector<std::string>{"00000000:nop"});
}

TEST_F(X86vmInput, MissingFileAndDirectoryAreRefused) {
    expect_refused(x86vm({dir_.file("missing.bin")}), 1,
                   "x86vm: cannot read '" + dir_.file("missing.bin") + "': No such file or directory\n");
    expect_refused(x86vm({dir_.path()}), 1, "x86vm: cannot read '" + dir_.path() + "': Is a directory\n");
}

TEST_F(X86vmInput, UnreadableFileIsRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
    dir_.write("locked.bin", "\x90");
    ASSERT_EQ(chmod(dir_.file("locked.bin").c_str(), 0), 0);
    expect_refused(x86vm({dir_.file("locked.bin")}), 1,
                   "x86vm: cannot read '" + dir_.file("locked.bin") + "': Permission denied\n");
}

TEST_F(X86vmInput, EmptyFileListsNothing) {
    dir_.write("empty.bin", "");
    EXPECT_TRUE(listing_of(x86vm({dir_.file("empty.bin")})).empty());
}

TEST_F(X86vmInput, FileOfExactlyOneMebibyteIsListedToItsLastByte) {
    dir_.write("limit.bin", mebibyte_ending_in_a_cut_mov());
    EXPECT_EQ(listing_of(x86vm({dir_.file("limit.bin")})), kLastMebibyteLines);
}

TEST_F(X86vmInput, ByteBeyondOneMebibyteIsNotRead) {
    dir_.write("over.bin", mebibyte_ending_in_a_cut_mov() + "\x12");
    EXPECT_EQ(listing_of(x86vm({dir_.file("over.bin")})), kLastMebibyteLines);
}

TEST_F(X86vmInput, PipeIsListedAsItComes) {
    dir_.write("code.bin", "\x90\xEB\xFE");
    const Outcome r = run({{"/bin/sh", "-c", "cat \"$0\" | \"$1\" /dev/stdin", dir_.file("code.bin"), kProgram},
                           std::nullopt, Output::Captured, ""});
    EXPECT_EQ(listing_of(r), (std::vector<std::string>{"00000000:nop", "00000001:jmp 1h"}));
}

TEST_F(X86vmInput, OutputThatRefusesTheListingIsAFailure) {
    dir_.write("code.bin", "\x90");
    for (const Output output : {Output::Full, Output::Closed}) {
        const Outcome r = x86vm({dir_.file("code.bin")}, output);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("x86vm: cannot write the listing: ")) << r.err;
    }
}

}  // namespace
