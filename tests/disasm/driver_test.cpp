// x86vm as a process: what it prints on standard output and standard error, and its status,
// for the inputs users actually have (files of every size, a pipe, names that are no files) and
// for an output that refuses the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testproc::Output;
using testproc::Outcome;

const std::string kProgram = X86VM_PATH;
constexpr size_t kLimit = 0x100000;

class Driver : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    void write_file(const std::string& name, const std::string& bytes) const { dir_.write(name, bytes); }

    Outcome run(const std::vector<std::string>& args, Output output = Output::Captured) {
        testproc::Launch launch{{kProgram}};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.output = output;
        return testproc::run(launch);
    }
    // `before | x86vm /dev/stdin`, the shell command `before` writing the pipe.
    Outcome run_piped(const std::string& before) {
        return testproc::run({testproc::shell(before + " | \"$0\" /dev/stdin", {kProgram})});
    }

    testproc::TempDir dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

bool is_fixed_point(const std::string& s) {
    double value = 0;
    char rest = 0;
    return !s.empty() && std::sscanf(s.c_str(), "%lf%c", &value, &rest) == 1 && s.find('.') != std::string::npos &&
           s.size() - s.find('.') == 7;
}

// The frame of every successful run: rate line, listing, disassembly time, sleep time with no
// line end. Returns the listing lines.
std::vector<std::string> check_frame(const Outcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    EXPECT_NE(r.out.back(), '\n');
    std::vector<std::string> lines = lines_of(r.out);
    if (lines.size() < 3) {
        ADD_FAILURE() << "too few lines: " << r.out.substr(0, 200);
        return {};
    }
    const std::string& rate = lines.front();
    EXPECT_TRUE(is_fixed_point(rate)) << rate;
    EXPECT_EQ(rate.substr(rate.size() - 7), ".000000");
    EXPECT_GT(std::stod(rate), 1e6);
    EXPECT_TRUE(is_fixed_point(lines[lines.size() - 2])) << lines[lines.size() - 2];
    const std::string& sleep = lines.back();
    EXPECT_TRUE(is_fixed_point(sleep)) << sleep;
    EXPECT_NEAR(std::stod(sleep), 0.5, 0.1);
    return {lines.begin() + 1, lines.end() - 2};
}

// A refused run: nothing on standard output, one line on standard error, and the status.
void expect_refused(const Outcome& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
}

TEST_F(Driver, ListsAFileBetweenTheRateAndTheTimeLines) {
    write_file("code.bin", "\x90\x66\xB8\x78\x56\x34\x12\xF3\xA5");
    const std::vector<std::string> listing = check_frame(run({path("code.bin")}));
    EXPECT_EQ(listing, (std::vector<std::string>{"00000000:nop", "00000002:mov eax,12345678h",
                                                 "00000007:rep movsw"}));
}

TEST_F(Driver, EmptyFileListsNothing) {
    write_file("empty.bin", "");
    EXPECT_TRUE(check_frame(run({path("empty.bin")})).empty());
}

TEST_F(Driver, ListsExactlyTheFirstMebibyteOfALargerFile) {
    // 1 MiB of nops ending in an instruction whose operand bytes lie past the buffer, then
    // bytes that must not be listed.
    std::string bytes(kLimit - 4, '\x90');
    bytes += "\x67\x66\xC7\x84";
    bytes += std::string(1000, '\xF4');
    write_file("big.bin", bytes);
    const std::vector<std::string> listing = check_frame(run({path("big.bin")}));
    ASSERT_EQ(listing.size(), kLimit - 4 + 1);
    EXPECT_EQ(listing.front(), "00000000:nop");
    EXPECT_EQ(listing[0xFFFFB], "000FFFFB:nop");
    EXPECT_EQ(listing.back(), "000FFFFE:mov dword ptr [eax+eax+0h],0h");
}

TEST_F(Driver, FileOfExactlyOneMebibyteIsListedToItsLastByte) {
    // Undefined two-byte codes (0F FF, nothing is written for them), two nops, and B8 34 at the
    // last two offsets.
    std::string bytes;
    bytes.reserve(kLimit);
    while (bytes.size() < kLimit - 4) bytes += "\x0F\xFF";
    bytes += "\x90\x90\xB8\x34";
    write_file("limit.bin", bytes);
    EXPECT_EQ(check_frame(run({path("limit.bin")})),
              (std::vector<std::string>{"000FFFFC:nop", "000FFFFD:nop", "000FFFFE:mov ax,34h"}));
}

TEST_F(Driver, ReadsAPipeAsItComes) {
    const Outcome r = run_piped("printf '\\220\\353\\376'");
    EXPECT_EQ(check_frame(r), (std::vector<std::string>{"00000000:nop", "00000001:jmp 1h"}));
}

TEST_F(Driver, ReadsAtMostAMebibyteFromAPipe) {
    write_file("big.bin", std::string(kLimit + 4096, '\x90'));
    const std::vector<std::string> listing = check_frame(run_piped("cat '" + path("big.bin") + "'"));
    ASSERT_EQ(listing.size(), kLimit);
    EXPECT_EQ(listing.back(), "000FFFFF:nop");
}

TEST_F(Driver, GrowsAPipeAsItsOutputAndListsThroughItUnchanged) {
    // 100,000 lines, about 2.7 MB: more than a pipe of the default 64 KiB, or of 1 MiB, holds.
    std::string bytes;
    for (unsigned i = 0; i < 100000; ++i) bytes += i % 2 ? "\x66\xB8\x78\x56\x34\x12" : "\x26\x8B\x47\x02";
    write_file("code.bin", bytes);
    const Outcome to_file = run({"-q", path("code.bin")});
    const Outcome piped = run({"-q", path("code.bin")}, Output::Pipe);
    ASSERT_EQ(to_file.status, 0);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_GT(to_file.out.size(), 1000000u);
    EXPECT_TRUE(piped.out == to_file.out);
    long most = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%ld", &most) != 1) most = 0;
        std::fclose(f);
    }
    if (most < (1 << 20)) GTEST_SKIP() << "the kernel allows pipes of at most " << most << " bytes";
    EXPECT_EQ(piped.pipe_size, 1 << 20);
}

TEST_F(Driver, NoArgumentPrintsUsageAndExitsWithTwo) {
    const Outcome r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: x86vm [-q] [-x] [-b 16|32] [-o ORIGIN] [-e SKIP] [-l LENGTH] [--] FILE\n");
    EXPECT_EQ(lines_of(r.err).size(), 1u);
}

TEST_F(Driver, ArgumentsAfterTheFileAreIgnored) {
    // Not even opened: the second is a file that does not exist.
    write_file("code.bin", "\x90");
    const Outcome r = run({path("code.bin"), path("missing.bin"), "more"});
    EXPECT_EQ(check_frame(r), (std::vector<std::string>{"00000000:nop"}));
}

TEST_F(Driver, UnreadableFilesAreReportedOnStandardError) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    write_file("locked.bin", "\x90");
    ASSERT_EQ(chmod(path("locked.bin").c_str(), 0), 0);
    const bool root = geteuid() == 0;  // root reads the file whatever its mode
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {path("missing.bin"), "No such file or directory"},
        {path("dir"), "Is a directory"},
    };
    if (!root) cases.push_back({path("locked.bin"), "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        expect_refused(run({c.file}), 1, "x86vm: cannot read '" + c.file + "': " + c.reason + "\n");
    }
}

TEST_F(Driver, ReadErrorIsReported) {
    // /proc/self/mem opens, cannot be sized by seeking to its end, and fails on read at
    // offset 0, where nothing is mapped.
    expect_refused(run({"/proc/self/mem"}), 1, "x86vm: cannot read '/proc/self/mem': Input/output error\n");
}

TEST_F(Driver, OutputThatRefusesTheListingIsAFailure) {
    write_file("code.bin", "\x90");
    for (const Output output : {Output::Full, Output::Closed}) {
        const Outcome r = run({path("code.bin")}, output);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("x86vm: cannot write the listing: ")) << r.err;
    }
}

TEST_F(Driver, ReaderThatGoesAwayIsAWriteFailure) {
    // As in `x86vm big.bin | head -1`: the reader takes a few bytes and closes the pipe while
    // the listing (about 14 MB) is far from written. SIGPIPE has its default action in the
    // program, as a shell leaves it.
    write_file("big.bin", std::string(kLimit, '\x90'));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "without options");
        std::vector<std::string> args = {path("big.bin")};
        if (quiet) args.insert(args.begin(), "-q");
        const Outcome r = run(args, Output::ReaderGoesAway);
        ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "x86vm: cannot write the listing: Broken pipe\n");
    }
}

TEST_F(Driver, UnprintableBytesOfANameAreQuoted) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"two\nlines.bin", "two\\nlines.bin"},
        {"\x1b[31mred\x1b[0m.bin", "\\x1b[31mred\\x1b[0m.bin"},
        {"tab\there\r.bin", "tab\\there\\r.bin"},
        {"back\\slash.bin", "back\\\\slash.bin"},
        {"bell\a\x7f.bin", "bell\\x07\\x7f.bin"},
        {"caf\xC3\xA9.bin", "caf\xC3\xA9.bin"},              // well-formed UTF-8 stays
        {"csi\xC2\x9B" "2J.bin", "csi\\xc2\\x9b2J.bin"},     // a C1 control does not
        {"stray\xFF\xC3.bin", "stray\\xff\\xc3.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string missing = dir_.path() + "/" + c.name;
        expect_refused(run({missing}), 1,
                       "x86vm: cannot read '" + dir_.path() + "/" + c.shown + "': No such file or directory\n");
        // The same name as a directory: another message that shows it.
        ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
        expect_refused(run({missing}), 1, "x86vm: cannot read '" + dir_.path() + "/" + c.shown + "': Is a directory\n");
    }
}

}  // namespace
