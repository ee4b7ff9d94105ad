// x86vm against the inputs users actually have: no file, the wrong kind of file, files at the
// size limit, a pipe, and an output that refuses the listing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
    EXPECT_EQ(r.err, "usage: x86vm [-q] [-x] [-b 16|32] [-o ORIGIN] [-e SKIP] [-l LENGTH] [--] FILE\n");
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

TEST_F(X86vmInput, ReaderThatGoesAwayIsAWriteFailure) {
    // As in `x86vm big.bin | head -1`: the reader takes a few bytes and closes the pipe while
    // the listing (about 14 MB) is far from written. SIGPIPE has its default action in the
    // program, as a shell leaves it.
    dir_.write("big.bin", std::string(kLimit, '\x90'));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "without options");
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            const std::string file = dir_.file("big.bin");
            if (quiet) execl(kProgram.c_str(), kProgram.c_str(), "-q", file.c_str(), nullptr);
            else execl(kProgram.c_str(), kProgram.c_str(), file.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        char some[64];
        ASSERT_GT(read(out[0], some, sizeof some), 0);
        close(out[0]);
        std::string message;
        for (ssize_t n; (n = read(err[0], some, sizeof some)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            message.append(some, static_cast<size_t>(n));
        }
        close(err[0]);
        int raw = 0;
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        EXPECT_EQ(WEXITSTATUS(raw), 1);
        EXPECT_EQ(message, "x86vm: cannot write the listing: Broken pipe\n");
    }
}

TEST_F(X86vmInput, UnprintableBytesOfANameAreQuoted) {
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
        expect_refused(x86vm({missing}), 1,
                       "x86vm: cannot read '" + dir_.path() + "/" + c.shown + "': No such file or directory\n");
        // The same name as a directory: another message that shows it.
        ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
        expect_refused(x86vm({missing}), 1, "x86vm: cannot read '" + dir_.path() + "/" + c.shown + "': Is a directory\n");
    }
}

}  // namespace
