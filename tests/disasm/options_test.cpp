// x86vm's options as a process: each option and each refused value, the combination a boot
// sector wants, windows larger than one block, and the memory a large window takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "disasm.h"
#include "optab.h"
#include "process.h"

namespace {

const std::string kProgram = X86VM_PATH;
const std::string kUsage = "usage: x86vm [-q] [-x] [-b 16|32] [-o ORIGIN] [-e SKIP] [-l LENGTH] [--] FILE\n";

using testproc::Outcome;

class Options : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    void write(const std::string& name, const std::string& bytes) const { dir_.write(name, bytes); }

    // Runs x86vm with `args` in the test's directory; standard input from `input` or
    // /dev/null, standard output to `output` (a file read back unless another path is given).
    Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input = {},
                const std::string& output = "") {
        testproc::Launch launch{{kProgram}, input};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.directory = dir_.path();
        if (!output.empty()) {
            launch.output = testproc::Output::File;
            launch.output_path = output;
        }
        return testproc::run(launch);
    }

    testproc::TempDir dir_;
};

// nop; mov eax,12345678h; jmp to itself; an undefined code; int 10h.
const std::string kCode("\x90\x66\xB8\x78\x56\x34\x12\xEB\xFE\x0F\xFF\xCD\x10", 13);

TEST_F(Options, EachOptionChangesTheListingAsItSays) {
    write("code.bin", kCode);
    write("-q", "\xC3");  // a file whose name is an option, reached after --
    const std::string listing =
        "00000000:nop\n00000002:mov eax,12345678h\n00000007:jmp 7h\n0000000B:int 10h\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-q", "code.bin"}, listing},
        {{"-q", "-b", "16", "code.bin"}, listing},
        {{"-qb16", "code.bin"}, listing},
        // 32-bit: 66 selects the 16-bit operand, so the mov takes two bytes and 34 12 is an xor.
        {{"-q", "-b", "32", "code.bin"},
         "00000000:nop\n00000002:mov ax,5678h\n00000005:xor al,12h\n00000007:jmp 7h\n0000000B:int 10h\n"},
        {{"-q", "-b32", "code.bin"},
         "00000000:nop\n00000002:mov ax,5678h\n00000005:xor al,12h\n00000007:jmp 7h\n0000000B:int 10h\n"},
        {{"-q", "-o", "100h", "code.bin"},
         "00000100:nop\n00000102:mov eax,12345678h\n00000107:jmp 107h\n0000010B:int 10h\n"},
        {{"-q", "-o", "0xFFFFFFFE", "code.bin"},  // addresses wrap at 32 bits
         "FFFFFFFE:nop\n00000000:mov eax,12345678h\n00000005:jmp 5h\n00000009:int 10h\n"},
        {{"-q", "-e", "7", "code.bin"}, "00000000:jmp 0h\n00000004:int 10h\n"},
        {{"-q", "-e", "0x7", "-o", "7", "code.bin"}, "00000007:jmp 7h\n0000000B:int 10h\n"},
        {{"-q", "-e", "100", "code.bin"}, ""},
        {{"-q", "-l", "3", "code.bin"}, "00000000:nop\n00000002:mov eax,0h\n"},  // the immediate is cut off
        {{"-q", "-e", "1", "-l", "6", "code.bin"}, "00000001:mov eax,12345678h\n"},
        {{"-q", "-l", "0", "code.bin"}, ""},
        {{"-q", "-x", "code.bin"},
         "00000000:90                             nop\n"
         "00000002:66B878563412                   mov eax,12345678h\n"
         "00000007:EBFE                           jmp 7h\n"
         "0000000B:CD10                           int 10h\n"},
        {{"-qx", "-l", "4", "code.bin"},
         "00000000:90                             nop\n"
         "00000002:66B878                         mov eax,78h\n"},
        {{"-q", "-", "ignored"}, listing},
        {{"-q", "--", "-q"}, "00000000:retn\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const Outcome r = run(c.args, kCode);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Options, BootSectorWithBytesIn32BitModeMatchesTheHandWrittenListing) {
    // Each row: its bytes, and the line that the opcode table's rows give for them at 7C00h.
    const std::string code(
        "\xFA"                  // 7C00 FA: cli
        "\x31\xC0"              // 7C01 31 /r, r/m first: xor eax,eax
        "\x66\xB8\x34\x12"      // 7C03 66 folds into B8 at 7C04: mov ax,1234h
        "\x8B\x44\x24\x08"      // 7C07 8B /r, reg first; SIB base esp, disp8: mov eax,[esp+8h]
        "\xE8\x10\x00\x00\x00"  // 7C0B call rel32: 7C10h + 10h
        "\xEB\xFE"              // 7C10 jmp to itself
        "\x67\x8B\x07"          // 7C12 67 folds into 8B at 7C13, 16-bit form r/m 7: [bx]
        "\xF3\xA5"              // 7C15 rep opens the line at its own offset: movs with dword
        "\xE2\xF9"              // 7C17 loop rel8: 7C19h - 7
        "\xC3"                  // 7C19 retn
        "\xB8\x01",             // 7C1A mov eax,imm32 cut off after one byte
        28);
    write("boot.bin", code);
    const Outcome r = run({"-q", "-b", "32", "-o", "7C00h", "-x", "boot.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "00007C00:FA                             cli\n"
              "00007C01:31C0                           xor eax,eax\n"
              "00007C04:66B83412                       mov ax,1234h\n"
              "00007C07:8B442408                       mov eax,[esp+8h]\n"
              "00007C0B:E810000000                     call 7c20h\n"
              "00007C10:EBFE                           jmp 7c10h\n"
              "00007C13:678B07                         mov eax,[bx]\n"
              "00007C15:F3A5                           rep movsd\n"
              "00007C17:E2F9                           loop 7c12h\n"
              "00007C19:C3                             retn\n"
              "00007C1A:B801                           mov eax,1h\n");
}

TEST_F(Options, LongLinesShowTheirLastBytes) {
    // Twenty 66 prefixes and a nop: 21 bytes on one line.
    write("prefixes.bin", std::string(20, '\x66') + "\x90");
    const Outcome r = run({"-q", "-x", "prefixes.bin"});
    EXPECT_EQ(r.out, "00000014:..6666666666666666666666666690 nop\n");
}

TEST_F(Options, HelpAndVersionGoToStandardOutput) {
    for (const std::string option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const Outcome r = run({option, "ignored.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
        for (const char* each : {"-b 16|32", "-o ORIGIN", "-e SKIP", "-l LENGTH", "-x ", "-q ",
                                 "-h, --help", "--version", "--  "})
            EXPECT_NE(r.out.find(each), std::string::npos) << each;
    }
    const Outcome r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "x86vm " X86VM_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Options, BadOptionsAndValuesAreUsageErrors) {
    write("code.bin", kCode);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-b", "64", "code.bin"}, "bad value '64' for -b (16 or 32)"},
        {{"-b8", "code.bin"}, "bad value '8' for -b (16 or 32)"},
        {{"-o", "zz", "code.bin"}, "bad value 'zz' for -o (an address of 32 bits)"},
        {{"-o", "100000000h", "code.bin"}, "bad value '100000000h' for -o (an address of 32 bits)"},
        {{"-o", "7C00", "code.bin"}, "bad value '7C00' for -o (an address of 32 bits)"},
        {{"-o", "0x", "code.bin"}, "bad value '0x' for -o (an address of 32 bits)"},
        {{"-e", "-1", "code.bin"}, "bad value '-1' for -e (a byte count)"},
        {{"-e", "", "code.bin"}, "bad value '' for -e (a byte count)"},
        {{"-l", "4294967296", "code.bin"}, "bad value '4294967296' for -l (a byte count of 32 bits)"},
        {{"-l", "0x100000000", "code.bin"}, "bad value '0x100000000' for -l (a byte count of 32 bits)"},
        {{"-l", "12q", "code.bin"}, "bad value '12q' for -l (a byte count of 32 bits)"},
        {{"-o", "\x1b[2J", "code.bin"}, "bad value '\\x1b[2J' for -o (an address of 32 bits)"},
        {{"-l"}, "option -l needs a value"},
        {{"-z", "code.bin"}, "unknown option '-z'"},
        {{"-qz", "code.bin"}, "unknown option '-z'"},
        {{"--bytes", "code.bin"}, "unknown option '--bytes'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "x86vm: " + c.message + "\n" + kUsage);
    }
    // Options but no FILE: the usage line alone.
    const Outcome r = run({"-q", "-x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsage);
}

// Bytes that exercise every kind of pass: random code with runs of prefixes and of undefined
// codes sprinkled in, so that pieces end inside prefix runs and inside lines.
std::string mixed_code(size_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = static_cast<char>(state >> 56);
    }
    const std::string runs[] = {std::string(20, '\x66'), "\xF3\xF2\x2E\x66\x67", "\x0F\xFF\x0F\xFF",
                                std::string(40, '\xF0')};
    for (size_t at = 1000, k = 0; at + 64 < size; at += 4093, ++k) {
        const std::string& run = runs[k % 4];
        bytes.replace(at, run.size(), run);
    }
    return bytes;
}

struct StringSink final : ListingSink {
    std::string text;
    void write(const char* data, size_t size) override { text.append(data, size); }
};

// The listing of the whole buffer in one piece, as the reference for x86vm's blocks.
std::string whole_listing(const std::string& bytes, uint32_t origin, bool with_bytes) {
    StringSink sink;
    ListingCursor cursor;
    cursor.next = origin;
    flags = 0;
    wordsize = 0;
    DisasmPiece(reinterpret_cast<const uint8_t*>(bytes.data()), origin, static_cast<uint32_t>(bytes.size()),
                uint64_t{origin} + bytes.size(), ListingOptions{with_bytes}, cursor, true, sink);
    return sink.text;
}

TEST_F(Options, WindowsLargerThanABlockListAsOnePiece) {
    // Three and a half blocks, the window cut off inside its last instruction. Around the end
    // of the first block (1 MiB into the window) stand 13-byte instructions, 67 66 C7 84 24
    // with a displacement and an immediate, whose 11 bytes from the C7 on are one pass. The
    // window's start puts one of them where the first block ends: a 67 as the block's last
    // pass, so that the line goes on in the next block (the bytes column must still show the
    // 67), or a C7 three bytes before the block's end, which only a block that stops early
    // enough lists whole.
    const uint32_t block = 0x100000, lookahead = listing_lookahead();
    std::string bytes = mixed_code(block * 7 / 2 + 123);
    const uint32_t tiles = block - 8 * 13;  // file offset of the first 67, a 67 at k * 13
    for (uint32_t at = tiles; at < block + 104; at += 13)
        bytes.replace(at, 13, std::string("\x67\x66\xC7\x84\x24\x11\x22\x33\x44\x55\x66\x77\x88", 13));
    write("big.bin", bytes);
    // Window starts (below 13) that place a 67 at block - lookahead - 1, and one at block - 5
    // (its C7 at block - 3).
    const uint32_t prefix_last = (lookahead + 1) % 13;
    const uint32_t long_pass_last = 5;
    struct Case {
        uint32_t skip;
        bool with_bytes;
    };
    for (const Case c : {Case{prefix_last, true}, Case{long_pass_last, false}, Case{long_pass_last, true}}) {
        SCOPED_TRACE("skip " + std::to_string(c.skip) + (c.with_bytes ? " -x" : ""));
        const std::string window = bytes.substr(c.skip, block * 7 / 2);
        std::vector<std::string> args{"-q", "-e", std::to_string(c.skip), "-l", "0x380000", "-o", "1000h", "big.bin"};
        if (c.with_bytes) args.insert(args.begin(), "-x");
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string expected = whole_listing(window, 0x1000, c.with_bytes);
        ASSERT_GT(expected.size(), 10000000u);
        EXPECT_TRUE(r.out == expected) << "the listings differ from byte "
                                       << std::mismatch(r.out.begin(), r.out.end(), expected.begin(),
                                                        expected.end()).first - r.out.begin();
        // From a pipe, the same.
        args.back() = "-";
        const Outcome piped = run(args, bytes);
        EXPECT_TRUE(piped.out == expected);
    }
}

TEST_F(Options, LargeWindowTakesNoMoreMemoryThanOneBlock) {
    // A 100 MiB sparse file, listed whole and as its first 1 MiB.
    {
        std::ofstream f(path("sparse.bin"), std::ios::binary);
        f.seekp(100 * 0x100000 - 1);
        f.put('\0');
    }
    const Outcome block = run({"-q", "sparse.bin"}, {}, "/dev/null");
    const Outcome whole = run({"-q", "-l", "104857600", "sparse.bin"}, {}, "/dev/null");
    ASSERT_EQ(block.status, 0);
    ASSERT_EQ(whole.status, 0);
    EXPECT_LT(whole.peak_kib, block.peak_kib + 1024) << whole.peak_kib << " KiB against " << block.peak_kib;
    // And it was listed to its end: the last line of 00 00 pairs is at 100 MiB - 2.
    const Outcome tail = run({"-q", "-e", "104857598", "-o", "0x63FFFFE", "sparse.bin"});
    EXPECT_EQ(tail.out, "063FFFFE:add [bx+si],al\n");
}

}  // namespace
