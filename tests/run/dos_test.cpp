// DOS programs under x86run, run as processes: what they print, what x86run says on standard
// error, and the exit status, for the samples and for a few programs of a handful of bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testproc::Launch;
using testproc::Outcome;
using testproc::TempDir;

const std::string kSamples = SAMPLES_DIR;

std::string sample(const std::string& name) { return kSamples + "/" + name; }

Outcome x86run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
               const std::string& directory = "") {
    args.insert(args.begin(), X86RUN_PATH);
    return testproc::run(Launch{args, input, testproc::Output::Captured, directory});
}

struct ProgramCase {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
    int status;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

class Programs : public testing::TestWithParam<ProgramCase> {};

TEST_P(Programs, PrintAndEndAsDosPromises) {
    const ProgramCase& c = GetParam();
    const Outcome o = x86run(c.args, c.input);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, c.status);
}

std::string long_lines() {
    std::string text;
    for (int k = 0; k < 40; ++k) text += "line " + std::to_string(k) + " of the quick brown fox, jumps over\n";
    return text;
}
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Programs,
    testing::Values(
        ProgramCase{"hello_prints_through_the_bios_teletype", {SOURCE_SAMPLES_DIR "/hello.bin"}, {}, "Hello from x86vm!\r\n", 0},
        ProgramCase{"filter_upper_cases_its_input", {sample("upcase.com")}, "Mixed case: abc XYZ 09 \xe4\n\x1a tail",
                    "MIXED CASE: ABC XYZ 09 \xe4\n\x1a TAIL", 0},
        // More than the filter's 200-byte buffer, over many reads.
        ProgramCase{"filter_reads_input_of_many_blocks", {sample("upcase.com")}, long_lines(), upper(long_lines()), 0},
        ProgramCase{"filter_on_empty_input", {sample("upcase.com")}, "", "", 0},
        ProgramCase{"exe_relocations_and_header_registers", {sample("relocs.exe")}, {},
                    "data segment relocated\r\nfar call into the second code segment\r\nfar pointer relocated\r\n"
                    "stack as the header sets it\r\nes on the program segment prefix\r\n",
                    0},
        ProgramCase{"tail_environment_and_program_name", {"--root", kSamples, sample("args.com"), "one", "Two three"}, {},
                    "[ one Two three]\r\nCOMSPEC=C:\\COMMAND.COM\r\nPATH=C:\\\r\nC:\\ARGS.COM\r\n", 0},
        ProgramCase{"no_arguments_leave_an_empty_tail", {"--root", kSamples, sample("args.com")}, {}, "[]\r\nCOMSPEC=C:\\COMMAND.COM\r\nPATH=C:\\\r\nC:\\ARGS.COM\r\n", 0},
        ProgramCase{"low_memory_reached_through_the_wrap_at_1_mib", {sample("wrap.com")}, {},
                    "low memory reached through FFFF\r\n", 0},
        ProgramCase{"memory_blocks_taken_freed_and_resized", {sample("memory.com")}, {},
                    "memory blocks as DOS keeps them\r\n", 0},
        ProgramCase{"a_chained_vector_reaches_dos_with_its_flags", {sample("vectors.com")}, {},
                    "hooked carry clear calls 6\r\n", 0},
        ProgramCase{"return_code_of_function_4c", {sample("exitcode.com"), "42"}, {}, "", 42},
        ProgramCase{"return_code_255", {sample("exitcode.com"), "255"}, {}, "", 255},
        ProgramCase{"int_20h_returns_0", {sample("exitcode.com"), "42", "int20"}, {}, "", 0},
        ProgramCase{"function_00h_returns_0", {sample("exitcode.com"), "42", "fn00"}, {}, "", 0},
        ProgramCase{"ret_to_the_psp_returns_0", {sample("exitcode.com"), "42", "ret"}, {}, "", 0},
        // The count of primes below 65535, 61000, 52000, 40000 and 1000 is 22377: 5769h.
        ProgramCase{"sieve_returns_its_sum", {sample("sieve.com")}, {}, "", 0x69}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.what); });

// A tree for the file tests: drive C: is `root`, and `secret.txt` lies beside it, outside.
class Drive : public testing::Test {
protected:
    void SetUp() override {
        base.write("secret.txt", "outside the root\r\n");
        ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root() + "/Sub").c_str(), 0755), 0);
        base.write("c/Readme.Txt", "first line\r\nsecond line\r\n");
        base.write("c/Sub/inner.txt", "inner file\r\n");
        base.write("c/a-long-name.text", "not an 8.3 name\r\n");
        ASSERT_EQ(symlink("../secret.txt", (root() + "/link.txt").c_str()), 0);
        ASSERT_EQ(symlink("..", (root() + "/up").c_str()), 0);
    }
    std::string root() const { return base.file("c"); }
    TempDir base;
};

struct PathCase {
    const char* path;
    std::string out;
    int status;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path; }

class Paths : public Drive, public testing::WithParamInterface<PathCase> {};

TEST_P(Paths, OpenInsideTheRootOnly) {
    const PathCase& c = GetParam();
    const Outcome o = x86run({sample("paths.com"), c.path}, {}, root());
    EXPECT_EQ(o.out, c.out) << c.path;
    EXPECT_EQ(o.status, c.status) << c.path;
}

const std::string kFirst = "first line\r\n", kInner = "inner file\r\n";
INSTANTIATE_TEST_SUITE_P(
    Sandbox, Paths,
    testing::Values(PathCase{"readme.txt", kFirst, 0}, PathCase{"README.TXT", kFirst, 0},
                    PathCase{"C:\\Readme.txt", kFirst, 0}, PathCase{"c:/readme.txt", kFirst, 0},
                    PathCase{"sub\\INNER.TXT", kInner, 0}, PathCase{"SUB/inner.txt", kInner, 0},
                    PathCase{"sub\\..\\readme.txt", kFirst, 0}, PathCase{"\\sub\\.\\inner.txt", kInner, 0},
                    // Names longer than 8.3 are cut as DOS cuts them, and host names that are no
                    // 8.3 names are not seen.
                    PathCase{"readme.txtxx", kFirst, 0}, PathCase{"a-long-n.tex", "error 2\r\n", 2},
                    PathCase{"missing.txt", "error 2\r\n", 2}, PathCase{"nosuch\\x.txt", "error 3\r\n", 3},
                    // Ways out of the root: path not found, whatever lies there on the host.
                    PathCase{"..\\secret.txt", "error 3\r\n", 3}, PathCase{"../secret.txt", "error 3\r\n", 3},
                    PathCase{"sub\\..\\..\\secret.txt", "error 3\r\n", 3}, PathCase{"\\..\\secret.txt", "error 3\r\n", 3},
                    PathCase{"D:\\readme.txt", "error 3\r\n", 3}, PathCase{"A:readme.txt", "error 3\r\n", 3},
                    PathCase{"link.txt", "error 3\r\n", 3}, PathCase{"up\\secret.txt", "error 3\r\n", 3}),
    [](const testing::TestParamInfo<PathCase>& info) { return "case_" + std::to_string(info.index); });

TEST_F(Drive, AbsoluteHostPathIsNotFollowed) {
    const Outcome o = x86run({sample("paths.com"), base.file("secret.txt")}, {}, root());
    EXPECT_EQ(o.out, "error 3\r\n");
    EXPECT_EQ(o.status, 3);
}

TEST_F(Drive, RootOptionIsDriveC) {
    const Outcome o = x86run({"--root", root(), sample("paths.com"), "sub\\inner.txt"}, {}, base.path());
    EXPECT_EQ(o.out, kInner);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(x86run({"--root", base.file("nowhere"), sample("paths.com"), "x"}).status, 2);
}

TEST_F(Drive, FileIsWrittenFoundReadBackAndDeleted) {
    const Outcome o = x86run({sample("files.com")}, {}, root());
    EXPECT_EQ(o.out, "found NOTE.TXT\r\nwritten and read back\r\ndeleted\r\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    struct stat st;
    EXPECT_NE(stat((root() + "/note.txt").c_str(), &st), 0) << "the file is still there";
}

TEST_F(Drive, DirectoriesRenameAndListing) {
    const Outcome o = x86run({sample("dirs.com")}, {}, root());
    // The listing shows neither the host name that is no 8.3 name nor the links that lead out.
    EXPECT_EQ(o.out, "cwd \\\r\ncwd \\SUB\r\ncwd \\\r\nMOVED.TXT\r\nREADME.TXT\r\nSUB\r\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(testproc::read_file(root() + "/Sub/inner.txt"), kInner) << "the file beside it is untouched";
    struct stat st;
    EXPECT_NE(stat((root() + "/moved.txt").c_str(), &st), 0);
    EXPECT_NE(stat((root() + "/Sub/new.txt").c_str(), &st), 0);
}

// Programs that run programs: a root holding the process samples, as a shell's drive would.
class Processes : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"child.com", "parent.com", "nest.com", "tsr.com", "redirect.com", "lists.com", "loaders.com",
                                 "shell.com", "upcase.com"})
            root.write(name, testproc::read_file(sample(name)));
    }
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root.path()});
        return x86run(args, std::nullopt, root.path());
    }
    TempDir root;
};

const std::string kChildEnvironment = "COMSPEC=C:\\COMMAND.COM\r\n";

TEST_F(Processes, ParentShrinksRunsAChildAndReadsItsReturnCode) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{"parent.com", "CHILD.COM", "one", "two"},
         "child [ one two]\r\nGREETING=from parent\r\n" + kChildEnvironment + "C:\\CHILD.COM\r\nchild returned 00 2A\r\n", 0},
        // 31h: the child stays resident; 4Dh says so in AH.
        {{"parent.com", "tsr.com"}, "staying resident\r\nchild returned 03 07\r\n", 0},
        {{"parent.com", "NOSUCH.COM"}, "exec failed\r\n", 1},
        {{"parent.com", "..\\CHILD.COM"}, "exec failed\r\n", 1},
        // Each level checks what the one below returned; the first returns its own depth.
        {{"nest.com", "3"},
         "level 3\r\nlevel 2\r\nlevel 1\r\nlevel 0\r\nlevel 1: child returned 0\r\n"
         "level 2: child returned 1\r\nlevel 3: child returned 2\r\n", 3},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args);
        EXPECT_EQ(o.out, c.out) << c.args[1];
        EXPECT_EQ(o.err, "") << c.args[1];
        EXPECT_EQ(o.status, c.status) << c.args[1];
    }
}

TEST_F(Processes, AShellRunsProgramsWithRedirectedHandles) {
    root.write("in.txt", "hello there\r\n");
    const Outcome o = x86run({"--root", root.path(), "shell.com"},
                             std::string("child one two\r\nupcase < in.txt > up.txt\r\nchild > kid.txt\r\nnest 1\r\n"
                                         "nosuch\r\n\r\nnot read\r\n"),
                             root.path());
    const std::string child_rest = kChildEnvironment + "PATH=C:\\\r\nC:\\CHILD.COM\r\n";
    EXPECT_EQ(o.out, "C>child one two\r\r\nchild [ one two]\r\n" + child_rest + "[return code 2A]\r\n"
                     "C>upcase < in.txt > up.txt\r\r\n[return code 00]\r\n"
                     "C>child > kid.txt\r\r\n[return code 2A]\r\n"
                     "C>nest 1\r\r\nlevel 1\r\nlevel 0\r\nlevel 1: child returned 0\r\n[return code 01]\r\n"
                     "C>nosuch\r\r\nbad command or file name\r\nC>\r\r\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(root.read("up.txt"), "HELLO THERE\r\n");
    EXPECT_EQ(root.read("kid.txt"), "child [ ]\r\n" + child_rest);
}

TEST_F(Processes, LoadForADebuggerAndAsAnOverlayAndGrowTheHandleTable) {
    const Outcome o = run({"loaders.com"});
    EXPECT_EQ(o.out, "child [ from]\r\n" + kChildEnvironment + "PATH=C:\\\r\nC:\\CHILD.COM\r\n"
                     "loaded for a debugger, as an overlay, 30 handles\r\n");
    EXPECT_EQ(o.status, 0);
}

TEST_F(Processes, AMovedHandleTableEntryRedirectsTheChildsOutput) {
    const Outcome o = run({"redirect.com"});
    const std::string child = "child [ redirected]\r\n" + kChildEnvironment + "PATH=C:\\\r\nC:\\CHILD.COM\r\n";
    EXPECT_EQ(o.out, "OUT.TXT holds:\r\n" + child);
    EXPECT_EQ(root.read("out.txt"), child);
    EXPECT_EQ(o.status, 0);
}

TEST_F(Processes, EnvironmentHoldsComspecTheGivenVariablesAndTheDosPath) {
    ASSERT_EQ(mkdir(root.file("SUB").c_str(), 0755), 0);
    root.write("SUB/child.com", testproc::read_file(sample("child.com")));
    root.write("SUB/command.com", testproc::read_file(sample("child.com")));
    Outcome o = run({"--env", "include=C:\\INC", "--env=PATH=C:\\BIN;C:\\", root.file("SUB/child.com")});
    EXPECT_EQ(o.out, "child []\r\n" + kChildEnvironment + "PATH=C:\\BIN;C:\\\r\nINCLUDE=C:\\INC\r\nC:\\SUB\\CHILD.COM\r\n");
    // A shell run from elsewhere names itself.
    o = run({root.file("SUB/command.com")});
    EXPECT_EQ(o.out, "child []\r\nCOMSPEC=C:\\SUB\\COMMAND.COM\r\nPATH=C:\\\r\nC:\\SUB\\COMMAND.COM\r\n");
    for (const char* bad : {"--env", "--env=NOVALUE", "--env==x"})
        EXPECT_EQ(x86run({bad, sample("child.com")}).status, 2) << bad;
}

TEST_F(Processes, MemoryAndVersionAsTheOptionsSetThem) {
    Outcome o = run({"lists.com"});
    EXPECT_EQ(o.out, "0C10 0C11 00BF\r\n0CD0 0C11 0010\r\n0CE1 0CE6 0003\r\n0CE5 0CE6 931A\r\nchain ends at A000\r\n");
    o = run({"--memory", "256", "lists.com"});
    EXPECT_EQ(o.out, "0C10 0C11 00BF\r\n0CD0 0C11 0010\r\n0CE1 0CE6 0003\r\n0CE5 0CE6 331A\r\nchain ends at 4000\r\n");
    EXPECT_EQ(o.status, 0);
    root.write("ver.com", std::string("\xb4\x30\xcd\x21\x00\xe0\xb4\x4c\xcd\x21", 10));  // AL + AH as the code
    EXPECT_EQ(run({"ver.com"}).status, 3 + 30);
    EXPECT_EQ(run({"--dos-version", "2.11", "ver.com"}).status, 2 + 11);
    EXPECT_EQ(run({"--dos-version", "3.3", "ver.com"}).status, 3 + 30);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--memory", "32"}, {"--memory", "641"},
                                               {"--dos-version", "3"}, {"--dos-version", "1.0"}}) {
        std::vector<std::string> args = bad;
        args.push_back("ver.com");
        EXPECT_EQ(run(args).status, 2) << bad[0] << " " << bad[1];
    }
}

// The services programs of the time call at start-up and in passing.
TEST_F(Processes, FcbCallsCreateWriteReadRenameFindAndDelete) {
    root.write("fcb.com", testproc::read_file(sample("fcb.com")));
    const Outcome o = run({"fcb.com"});
    EXPECT_EQ(o.out, "FCB calls as DOS answers them\r\n");
    EXPECT_EQ(o.status, 0);
    struct stat st;
    for (const char* name : {"fcbtest.dat", "fcbtest.out"})
        EXPECT_NE(stat(root.file(name).c_str(), &st), 0) << name << " is still there";
}

TEST_F(Processes, DeviceNamesOpenDevicesAndNeverAHostFile) {
    ASSERT_EQ(mkdir(root.file("SUB").c_str(), 0755), 0);
    root.write("devices.com", testproc::read_file(sample("devices.com")));
    const Outcome o = run({"devices.com"});
    EXPECT_EQ(o.out, "a line through CON\r\ndevices as DOS names them\r\n");
    EXPECT_EQ(o.err, "a line through PRN\r\n");
    EXPECT_EQ(o.status, 0);
    struct stat st;
    for (const char* name : {"SUB/nul.txt", "SUB/NUL.TXT", "nul", "dev", "con", "prn.lst", "plain.txt"})
        EXPECT_NE(stat(root.file(name).c_str(), &st), 0) << name << " was made on the host";
}

TEST(StartUpServices, BufferedInputFromAFileTakesLinesAsDosDoes) {
    // CR LF lines; a LF inside a line moves the echo on and is not stored; a line longer than
    // the buffer keeps what fits; the end of the input ends the last line.
    const Outcome o = x86run({sample("readline.com")}, std::string("one\r\ntwo\nmore\r\nthis line is longer than twenty\r\nend"));
    EXPECT_EQ(o.out, "one\r[one]\r\ntwo\r\nmore\r[twomore]\r\nthis line is longer\r[this line is longer]\r\n"
                     "end\r[end]\r\n\r");
    EXPECT_EQ(o.status, 0);
}

TEST(StartUpServices, ParseFileNameIntoAnFcb) {
    const Outcome o = x86run({sample("parse.com")});
    EXPECT_EQ(o.out,
        "00 \"readme.txt\" -> 00 00 [README  TXT] rest \"\"\r\n"
        "00 \"b:prog.c tail\" -> 00 02 [PROG    C  ] rest \" tail\"\r\n"
        "01 \" ;*.asm rest\" -> 01 00 [????????ASM] rest \" rest\"\r\n"
        "00 \" ;*.asm\" -> 00 00 [           ] rest \";*.asm\"\r\n"
        "00 \"x:name.ext\" -> FF 18 [NAME    EXT] rest \"\"\r\n"
        "00 \"a?c.d*\" -> 01 00 [A?C     D??] rest \"\"\r\n"
        "00 \"verylongname.extension\" -> 00 00 [VERYLONGEXT] rest \"\"\r\n"
        "06 \".ext\" -> 00 05 [OLDNAME EXT] rest \"\"\r\n"
        "0E \"\" -> 00 05 [OLDNAME OLD] rest \"\"\r\n"
        "00 \"c:\\path\\file\" -> 00 03 [           ] rest \"\\path\\file\"\r\n"
        "00 \"name+other\" -> 00 00 [NAME       ] rest \"+other\"\r\n");
    EXPECT_EQ(o.status, 0);
}

// Programs of a few bytes, written for the test; code() keeps the zero bytes of a literal.
template <size_t N>
std::string code(const char (&bytes)[N]) {
    return std::string(bytes, N - 1);
}
class Tiny : public testing::Test {
protected:
    std::string program(const std::string& name, const std::string& bytes) {
        dir.write(name, bytes);
        return dir.file(name);
    }
    TempDir dir;
};

TEST_F(Tiny, UnsupportedServiceNamesItselfAndStops) {
    struct Case {
        std::string bytes, line;
    };
    // Each program loads at 0CE6:0100, after the resident shell's blocks and its environment.
    const Case cases[] = {
        {"\xb8\x02\x44\xcd\x21", "x86run: unsupported service int 21h ah=44h al=02h at 0CE6:0103\n"},
        {"\x90\xb4\x13\xcd\x13", "x86run: unsupported service int 13h ah=13h at 0CE6:0103\n"},
        {"\xb4\x1b\xcd\x21", "x86run: unsupported service int 21h ah=1Bh at 0CE6:0102\n"},
        {"\xb4\x09\xcd\x10", "x86run: unsupported service int 10h ah=09h at 0CE6:0102\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = x86run({program("t.com", c.bytes)});
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(o.status, 3);
    }
}

TEST_F(Tiny, RunawayProgramEndsAtTheLimit) {
    const Outcome o = x86run({"--max-instructions", "1000", program("loop.com", "\xeb\xfe")});
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "x86run: stopped after 1000 instructions (--max-instructions) at 0CE6:0100\n");
    // The limit is exact: a program of 999 instructions before its exit gets through.
    std::string counted(999 - 2, '\x90');
    counted += "\xb8\x05\x4c\xcd\x21";  // mov ax, 4C05h; int 21h: the 998th and 999th
    EXPECT_EQ(x86run({"--max-instructions", "999", program("count.com", counted)}).status, 5);
    EXPECT_EQ(x86run({"--max-instructions", "998", program("count.com", counted)}).status, 4);
}

TEST_F(Tiny, StandardInputThroughTheCharacterFunctions) {
    // ah=08h reads a byte, ah=02h writes it, until the Ctrl-Z that stands for the input's end.
    const std::string echo = code(
        "\xb4\x08\xcd\x21"          // 0100 mov ah, 08h; int 21h
        "\x3c\x1a\x74\x08"          // 0104 cmp al, 1Ah; je 0110h
        "\x88\xc2\xb4\x02\xcd\x21"  // 0108 mov dl, al; mov ah, 02h; int 21h
        "\xeb\xf0"                  // 010E jmp 0100h
        "\xb8\x00\x4c\xcd\x21");    // 0110 mov ax, 4C00h; int 21h
    const Outcome o = x86run({program("echo.com", echo)}, code("ab\0\xff\n"));
    EXPECT_EQ(o.out, code("ab\0\xff\n"));
    EXPECT_EQ(o.status, 0);
}

TEST_F(Tiny, ServicesAnswerAsDos) {
    struct Case {
        const char* what;
        std::string bytes;  // each ends with mov ah, 4Ch; int 21h: AL, the answer, is the return code
        std::string input;
        int status;
    };
    const std::string exit_al = "\xb4\x4c\xcd\x21";
    const Case cases[] = {
        {"44h/00h: handle 1 is the console device", code("\xb8\x00\x44\xbb\x01\x00\xcd\x21\x88\xd0") + exit_al, "", 0xD3},
        {"44h/00h: no handle 99", code("\xb8\x00\x44\xbb\x63\x00\xcd\x21") + exit_al, "", 6},
        {"int 16h 00h: the scan code of q", code("\xb4\x00\xcd\x16\x88\xe0") + exit_al, "q", 0x10},
        {"0Bh: nothing waits at the end of the input", code("\xb4\x0b\xcd\x21") + exit_al, "", 0x00},
        {"0Bh: a byte waits", code("\xb4\x0b\xcd\x21") + exit_al, "x", 0xFF},
        {"30h: DOS 3", code("\xb4\x30\xcd\x21") + exit_al, "", 3},
        {"19h: drive C:", code("\xb4\x19\xcd\x21") + exit_al, "", 2},
        {"2Ah: 1 January 1980 was a Tuesday", code("\xb4\x2a\xcd\x21") + exit_al, "", 2},
        {"35h: int 21h lies in the BIOS segment", code("\xb8\x21\x35\xcd\x21\x8c\xc0\x88\xe0") + exit_al, "", 0xF0},
        {"62h: the PSP's segment", code("\xb4\x62\xcd\x21\x88\xd8") + exit_al, "", 0xE6},
        {"37h: the switch character", code("\xb8\x00\x37\xcd\x21\x88\xd0") + exit_al, "", '/'},
        {"59h: a bad handle's class", code("\xb4\x3f\xbb\x63\x00\xcd\x21\xb4\x59\x31\xdb\xcd\x21\x88\xf8") + exit_al, "", 7},
        {"59h: its code", code("\xb4\x3f\xbb\x63\x00\xcd\x21\xb4\x59\xcd\x21") + exit_al, "", 6},
        {"6300h: no lead bytes", code("\xb8\x00\x63\xcd\x21\x8b\x04\x04\x2a") + exit_al, "", 0x2A},
        {"38h: the United States", code("\xb8\x00\x38\xba\x00\x02\xcd\x21\x88\xd8") + exit_al, "", 1},
        {"44h/08h: C: is fixed", code("\xb8\x08\x44\xb3\x03\xcd\x21") + exit_al, "", 1},
        {"44h/08h: there is no D:", code("\xb8\x08\x44\xb3\x04\xcd\x21") + exit_al, "", 0x0F},
        {"44h/00h: handle 4 is PRN", code("\xb8\x00\x44\xbb\x04\x00\xcd\x21\x88\xd0") + exit_al, "", 0xC0},
        {"36h: sectors of 512 bytes", code("\xb4\x36\xb2\x03\xcd\x21\x88\xe8") + exit_al, "", 2},
        {"54h: the verify flag 2Eh set", code("\xb8\x01\x2e\xcd\x21\xb4\x54\xcd\x21") + exit_al, "", 1},
        {"int 24h: the default fails the call", code("\xb0\x00\xcd\x24") + exit_al, "", 3},
        {"int 2Fh: nothing is installed", code("\xb8\x00\x43\xcd\x2f") + exit_al, "", 0},
        {"int 23h: the default ends the program", code("\xcd\x23\xb0\x05") + exit_al, "", 0},
        // 4Eh with CX = 08h on *.*: the label's first letter
        {"4Eh: attribute 08h finds the volume label",
         code("\xb4\x4e\xb9\x08\x00\xba\x13\x01\xcd\x21\xa0\x9e\x00\xb4\x4c\xcd\x21\x00\x00\x2a\x2e\x2a\x00"), "", 'X'},
        {"3Fh: a read of 0 bytes from the console", code("\xb4\x3f\x31\xdb\x31\xc9\xba\x00\x02\xcd\x21") + exit_al, "x", 0},
    };
    for (const Case& c : cases) {
        const Outcome o = x86run({program("t.com", c.bytes)}, c.input);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.err, "") << c.what;
    }
}

TEST_F(Tiny, CallFiveServesTheFunctionInClAndReturnsToTheCaller) {
    // mov cl, 02h; mov dl, 'A'; call 5; then the stack must be as it was (sp FFFEh) for 'B'.
    const Outcome o = x86run({program("cpm.com", code("\xb1\x02\xb2\x41\xe8\xfe\xfe"  // 0100 ... call 0005h
                                                      "\x89\xe0\x3d\xfe\xff\x75\x08"  // 0107 mov ax, sp; cmp ax, FFFEh; jne 0116h
                                                      "\xb2\x42\xb4\x02\xcd\x21\xcd\x20"  // 010E 'B' through 02h; int 20h
                                                      "\xb8\x07\x4c\xcd\x21"))});           // 0116 exit 7
    EXPECT_EQ(o.out, "AB");
    EXPECT_EQ(o.status, 0);
}

TEST_F(Tiny, ControlCInInputEndsTheProgram) {
    // mov ah, 01h; int 21h; mov ax, 4C05h; int 21h: ^C never reaches the exit with 5.
    const Outcome o = x86run({program("c.com", code("\xb4\x01\xcd\x21\xb8\x05\x4c\xcd\x21"))}, code("\x03x"));
    EXPECT_EQ(o.out, "^C\r\n");
    EXPECT_EQ(o.status, 0);
}

TEST_F(Tiny, CursorFollowsTheOutput) {
    // Both end with int 10h function 03h and return row * 16 + column as the return code.
    const std::string report = "\xb4\x03\xcd\x10\x88\xf0\xc0\xe0\x04\x08\xd0\xb4\x4c\xcd\x21";
    // mov ah, 09h; mov dx, 116h; int 21h: "abc", a line end, "de"
    const Outcome printed = x86run({program("dos.com", "\xb4\x09\xba\x16\x01\xcd\x21" + report + "abc\r\nde$")});
    EXPECT_EQ(printed.out, "abc\r\nde");
    EXPECT_EQ(printed.status, 0x12);
    // mov ah, 02h; mov dx, 0507h; int 10h; mov ax, 0E78h; int 10h: "x" at row 5, column 7
    const Outcome placed = x86run({program("bios.com", "\xb4\x02\xba\x07\x05\xcd\x10\xb8\x78\x0e\xcd\x10" + report)});
    EXPECT_EQ(placed.out, "x");
    EXPECT_EQ(placed.status, 0x58);
}

TEST(DivideError, WithoutAHandlerDosEndsTheProgram) {
    const Outcome o = x86run({sample("divide.com")});
    EXPECT_EQ(o.out, "dividing\r\n");
    EXPECT_EQ(o.err, "Divide overflow\r\n");
    EXPECT_EQ(o.status, 0);
}

TEST(DivideError, TheProgramsOwnHandlerRuns) {
    const Outcome o = x86run({sample("divide.com"), "own"});
    EXPECT_EQ(o.out, "dividing\r\nown handler\r\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 7);
}

TEST_F(Tiny, RefusedFilesAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{program("notes.txt", "plain text")}, "is no DOS program"},
        {{program("fake.exe", "no header here")}, "has no MZ header"},
        {{program("empty.com", "")}, "is empty"},
        {{program("big.com", std::string(0xFF01, '\x90'))}, "too large for a .COM program"},
        {{program("bad.exe", std::string("MZ\0\0\0\0", 6) + std::string(26, '\0'))}, "broken MZ header"},
        // 32 bytes of header and nothing to load, but a request for a megabyte beyond it.
        {{program("greedy.exe", std::string("MZ\x20\0\x01\0\0\0\x02\0\xff\xff\xff\xff", 14) + std::string(18, '\0'))},
         "needs more memory"},
        {{dir.file("missing.com")}, "cannot read"},
        {{program("long.com", "\xc3"), std::string(130, 'x')}, "longer than a command line holds"},
        {{}, "nothing to run"},
        {{"--max-instructions", "0", "x.com"}, "bad value '0' for --max-instructions (a count of at least 1)"},
        {{"--frobnicate", "x.com"}, "unknown option"},
        {{"--at", "C000h", "x.com"}, "--at goes with --rom, not with a DOS PROGRAM"},
        {{"--rom", "a.rom", "--bios", "b.bin"}, "give one of"},
    };
    for (const Case& c : cases) {
        const Outcome o = x86run(c.args);
        EXPECT_EQ(o.status, 2) << c.message;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST(Runs, AreTheSameEachTime) {
    // The clock moves with the instructions executed, from midnight of 1 January 1980, so even
    // the time a program reads is the same on every run.
    const Outcome first = x86run({sample("clock.com")}), second = x86run({sample("clock.com")});
    EXPECT_EQ(first.out, "date 1980-1-1 day 2 time 0:0:0.65 ticks 11\r\n");
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.status, 0);
}

}  // namespace
