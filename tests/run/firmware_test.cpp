// x86run --rom, --bios and --trace as a user runs them: firmware of our own, assembled here with
// nasm, and real firmware from Debian's packages (vgabios, qemu-system-data) where installed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kRunner = X86RUN_PATH;
const std::string kVgaBios = "/usr/share/vgabios/vgabios.bin";
const std::string kSgaBios = "/usr/share/qemu/sgabios.bin";
const std::string kBochsBios = "/usr/share/bochs/BIOS-bochs-legacy";
const std::string kSyslinuxMbr = "/usr/lib/syslinux/mbr/mbr.bin";

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += shell_quoted(w);
    }
    return line;
}

class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/firmware_test.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        dir_ = name;
    }
    ~Scratch() { fs::remove_all(dir_); }
    fs::path file(const std::string& name) const { return dir_ / name; }

    // Runs x86run with `input` on its standard input (none: /dev/null).
    Outcome run(const std::vector<std::string>& arguments, const std::string* input = nullptr) const {
        std::vector<std::string> words = {kRunner};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::string line = shell_line(words);
        if (input) std::ofstream(file("in"), std::ios::binary) << *input;
        line += input ? " <" + shell_quoted(file("in").string()) : std::string(" </dev/null");
        line += " >";
        line += shell_quoted(file("out").string());
        line += " 2>";
        line += shell_quoted(file("err").string());
        const int raw = std::system(line.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = slurp(file("out"));
        o.err = slurp(file("err"));
        return o;
    }

    // Assembles `source` with nasm (with -D for each define); empty, and a failure, when nasm fails.
    std::string assemble(const std::string& source, const std::vector<std::string>& defines = {}) const {
        std::ofstream(file("src.asm")) << source;
        std::vector<std::string> words = {"nasm", "-f", "bin", "-o", file("bin").string()};
        for (const std::string& d : defines) words.push_back("-D" + d);
        words.push_back(file("src.asm").string());
        std::string line = shell_line(words);
        line += " 2>";
        line += shell_quoted(file("nasm.err").string());
        if (std::system(line.c_str()) != 0) {
            ADD_FAILURE() << "nasm failed: " << slurp(file("nasm.err"));
            return {};
        }
        return slurp(file("bin"));
    }

    std::string put(const std::string& name, const std::string& bytes) const {
        std::ofstream(file(name), std::ios::binary) << bytes;
        return file(name).string();
    }

private:
    fs::path dir_;
};

bool have_nasm() { return std::system("command -v nasm >/dev/null 2>&1") == 0; }

#define REQUIRE_NASM() \
    if (!have_nasm()) GTEST_SKIP() << "nasm is not installed (Debian package nasm); skipped"

// An option ROM of one 512-byte block. Its last byte is the checksum, which `with_checksum`
// sets as a ROM build's last step does. Its initialisation sets the serial line's speed
// through the divisor latch (which must send nothing), reports on the serial line what the
// line status register and an unclaimed port read, writes a greeting on the screen and
// installs int 60h, which puts AL on row 3 at column BL.
const char kOptionRom[] = R"(
bits 16
org 0
    db 55h, 0AAh, 1
    jmp init
init:
%ifdef RUNAWAY
    jmp $
%endif
%ifdef HALTS
    hlt
%endif
    push ds
    push es
    pusha
    mov dx, 3FBh
    mov al, 80h
    out dx, al
    mov dx, 3F8h
    mov al, 0Ch
    out dx, al
    inc dx
    xor al, al
    out dx, al
    mov dx, 3FBh
    mov al, 03h
    out dx, al
    mov si, status_text
    call send_text
    mov dx, 3FDh
    in al, dx
    call send_hex
    mov si, unclaimed_text
    call send_text
    mov dx, 2FDh
    in al, dx
    call send_hex
    mov si, line_end
    call send_text
    mov ax, 0B800h
    mov es, ax
    mov di, 160
    mov si, greeting
    mov ah, 07h
.screen:
    cs lodsb
    test al, al
    jz .installed
    stosw
    jmp .screen
.installed:
    xor ax, ax
    mov ds, ax
    mov word [60h * 4], int60
    mov [60h * 4 + 2], cs
    popa
    pop es
    pop ds
    retf

send_byte:
    push dx
    push ax
    mov dx, 3FDh
.wait:
    in al, dx
    test al, 20h
    jz .wait
    pop ax
    mov dx, 3F8h
    out dx, al
    pop dx
    ret

send_text:
    cs lodsb
    test al, al
    jz .done
    call send_byte
    jmp send_text
.done:
    ret

send_hex:
    push ax
    shr al, 4
    call send_digit
    pop ax
    and al, 0Fh
send_digit:
    add al, '0'
    cmp al, '9'
    jbe .out
    add al, 'A' - '9' - 1
.out:
    jmp send_byte

int60:
    push es
    push di
    push ax
    mov di, 0B800h
    mov es, di
    xor bh, bh
    lea di, [bx + 3 * 80]
    shl di, 1
    mov ah, 07h
    stosw
    pop ax
    pop di
    pop es
    iret

status_text: db "line status ", 0
unclaimed_text: db ", unclaimed port ", 0
line_end: db 13, 10, 0
greeting: db "our ROM   ", 0
    times 511 - ($ - $$) db 0
    db 0
)";

std::string with_checksum(std::string rom) {
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < rom.size(); ++k) sum += static_cast<unsigned char>(rom[k]);
    rom.back() = static_cast<char>(-sum & 0xFF);
    return rom;
}

// An 8 KiB BIOS image: mapped at FE000h, its reset vector jumps to its first byte, which
// reports on both POST ports (a byte, then a word), says hello on the serial line and halts.
const char kBiosImage[] = R"(
bits 16
org 0E000h
start:
    mov al, 01h
    out 80h, al
    mov dx, 190h
    mov al, 02h
    out dx, al
    mov ax, 0A55Ah
    out 80h, ax
    mov dx, 3F8h
    mov al, 'b'
    out dx, al
%ifdef RUNAWAY
    jmp $
%endif
%ifdef TRIPLE
    lidt [cs:no_vectors]        ; an empty interrupt table in protected mode: int3 cannot be
    mov eax, cr0                ; delivered, nor the #GP that follows, nor the double fault
    or al, 1
    mov cr0, eax
    int3
no_vectors: dw 0, 0, 0
%endif
%ifdef IF_SET
    sti
%else
    cli
%endif
    hlt
    mov al, 0EEh
    out 80h, al
    times 1FF0h - ($ - $$) db 0
    jmp 0F000h:start
    times 2000h - ($ - $$) db 0
)";

// ---- Option ROMs of our own ----

TEST(OptionRom, InitialisesThenPrintsTheSerialOutputAndTheScreen) {
    REQUIRE_NASM();
    Scratch s;
    const std::string rom = s.put("our.rom", with_checksum(s.assemble(kOptionRom)));
    const Outcome o = s.run({"--rom", rom});
    EXPECT_EQ(o.status, 0) << o.err;
    // The divisor bytes sent under the latch are not data; the screen's row 1 follows, its
    // trailing blanks dropped and its blank rows left out.
    EXPECT_EQ(o.out, "line status 60, unclaimed port FF\r\nour ROM\n");
    EXPECT_EQ(o.err, "");
}

TEST(OptionRom, EachIntCallLoadsItsRegistersAndPrintsTheScreenAgain) {
    REQUIRE_NASM();
    Scratch s;
    const std::string rom = s.put("our.rom", with_checksum(s.assemble(kOptionRom)));
    const Outcome o = s.run({"--rom", rom, "--int", "60h,ax=0E41h,bx=2", "--int", "0x60,al=42h,bl=3"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "line status 60, unclaimed port FF\r\nour ROM\n"
              "\nint 60h returned ax=0E41 bx=0002 cx=0000 dx=0000 si=0000 di=0000 bp=0000 sp=7000 ds=0000 "
              "es=0000 ss=0000 flags=0046\n"
              "\nour ROM\n  A\n"
              "\nint 60h returned ax=0E42 bx=0003 cx=0000 dx=0000 si=0000 di=0000 bp=0000 sp=7000 ds=0000 "
              "es=0000 ss=0000 flags=0046\n"
              "\nour ROM\n  AB\n");
}

TEST(OptionRom, AnotherSegmentWorksAsWell) {
    REQUIRE_NASM();
    Scratch s;
    const std::string rom = s.put("our.rom", with_checksum(s.assemble(kOptionRom)));
    const Outcome o = s.run({"--rom", rom, "--at", "0D000h", "--int", "60h,al=5Ah,bl=0"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, 40), "line status 60, unclaimed port FF\r\nour R");
    EXPECT_NE(o.out.find("\nint 60h returned ax=005A bx=0000 "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - 12), "\n\nour ROM\nZ\n");
}

TEST(OptionRom, BadImagesAndPlacesAreRefusedWithTheReason) {
    REQUIRE_NASM();
    Scratch s;
    const std::string good = with_checksum(s.assemble(kOptionRom));
    std::string bad_sum = good;
    bad_sum.back() = static_cast<char>(bad_sum.back() + 1);
    std::string no_signature = good;
    no_signature[1] = 0;
    std::string zero_length = good;
    zero_length[2] = 0;
    std::string too_long = good;
    too_long[2] = 2;  // 1024 bytes declared, 512 there
    const struct {
        const char* what;
        std::string image;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {"checksum", bad_sum, {}, "its bytes sum to 01h, not 00h (bad checksum)"},
        {"signature", no_signature, {}, "no option ROM signature (55 AA)"},
        {"length 0", zero_length, {}, "its length byte is 0"},
        {"short file", too_long, {}, "its header declares 1024 bytes, the file has 512"},
        {"empty file", "", {}, "no option ROM signature"},
        {"over our BIOS", good, {"--at", "0EFF0h"}, "must lie between 00600h and F0000h"},
        {"over the vectors", good, {"--at", "0"}, "must lie between 00600h and F0000h"},
        {"bad register", good, {"--int", "60h,zx=1"}, "unknown register 'zx' for --int"},
        {"value too wide", good, {"--int", "60h,al=100h"}, "value 100h does not fit al for --int"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--rom", s.put("case.rom", c.image)};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const Outcome o = s.run(arguments);
        EXPECT_EQ(o.status, 2) << c.what;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.what << ": one line: " << o.err;
        EXPECT_EQ(o.out, "") << c.what;
    }
    const Outcome missing = s.run({"--rom", s.file("missing.rom").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST(OptionRom, AnInitialisationThatDoesNotReturnIsReported) {
    REQUIRE_NASM();
    Scratch s;
    const std::string runaway = s.put("loop.rom", with_checksum(s.assemble(kOptionRom, {"RUNAWAY"})));
    const Outcome limited = s.run({"--rom", runaway, "--max-instructions", "1000"});
    EXPECT_EQ(limited.status, 4);
    EXPECT_EQ(limited.err,
              "x86run: the ROM's initialisation stopped after 1000 instructions (--max-instructions) at C000:0005\n");
    // Without --max-instructions a firmware run still ends.
    const Outcome unlimited = s.run({"--rom", runaway});
    EXPECT_EQ(unlimited.status, 4);
    EXPECT_NE(unlimited.err.find("stopped after 50000000 instructions (the default limit"), std::string::npos)
        << unlimited.err;

    const std::string halts = s.put("halt.rom", with_checksum(s.assemble(kOptionRom, {"HALTS"})));
    const Outcome halted = s.run({"--rom", halts});
    EXPECT_EQ(halted.status, 1);
    EXPECT_EQ(halted.err, "x86run: the ROM's initialisation halted at C000:0005 with nothing to wake the machine\n");
}

// A ROM whose initialisation does one thing, chosen by a define: reports what its BIOS gave it
// (the stack, the EBDA, conventional memory) on the debug port; or takes an interrupt that has
// no handler; or switches to protected mode. Its int 61h fills a buffer at es:di.
const char kProbeRom[] = R"(
bits 16
org 0
    db 55h, 0AAh, 1
    jmp init
init:
%ifdef LOADALL
    db 0Fh, 07h         ; loadall, which the machine does not model
    jmp $
%endif
%ifdef NO_HANDLER
    mov ax, 1234h
    int 15h
%endif
%ifdef FAULT
    mov bx, 0FFFFh
    mov ax, [bx]
%endif
    push ds
    xor ax, ax
    mov ds, ax
    mov word [61h * 4], int61
    mov [61h * 4 + 2], cs
    mov dx, 0E9h
    mov ax, ss
    call hex_word
    mov ax, sp
    call hex_word
    mov ax, [40Eh]
    call hex_word
    mov ax, [413h]
    call hex_word
    mov ax, [40Eh]
    mov ds, ax
    mov al, [0]
    xor ah, ah
    call hex_word
    mov al, 10
    out dx, al
    mov al, 'x'          ; a line left open: ended when the run ends
    out dx, al
    pop ds
    retf

hex_word:                ; ax as four digits and a blank, to port dx
    mov cx, 4
.digit:
    rol ax, 4
    push ax
    and al, 0Fh
    add al, '0'
    cmp al, '9'
    jbe .out
    add al, 7
.out:
    out dx, al
    pop ax
    loop .digit
    mov al, ' '
    out dx, al
    ret

int61:
    mov word [es:di], 'VE'
    mov word [es:di + 2], 'SA'
    mov word [es:di + 4], 0200h
    mov ax, 004Fh
    iret
    times 511 - ($ - $$) db 0
    db 0
)";

TEST(OptionRom, TheBiosGivesAStackThatDoesNotWrapAndAnExtendedDataArea) {
    REQUIRE_NASM();
    Scratch s;
    const std::string rom = s.put("probe.rom", with_checksum(s.assemble(kProbeRom)));
    // The far call's return address is on the stack: 0000:6FFC. The EBDA at 9FC0h, 639 KiB below it,
    // one KiB long.
    const Outcome o = s.run({"--rom", rom, "--debug-ports"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "0000 6FFA 9FC0 027F 0001 \nx\n");
    // Without --debug-ports the port is nobody's.
    EXPECT_EQ(s.run({"--rom", rom}).err, "");
}

TEST(OptionRom, IntPrintsTheRegistersAndDumpShowsTheBufferTheServiceFilled) {
    REQUIRE_NASM();
    Scratch s;
    const std::string rom = s.put("probe.rom", with_checksum(s.assemble(kProbeRom)));
    const Outcome o = s.run({"--rom", rom, "--int", "61h,es=2000h,di=10h", "--dump", "2000h:10h,20"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The registers the call left (dx as the initialisation left it).
    EXPECT_NE(o.out.find("\nint 61h returned ax=004F bx=0000 cx=0000 dx=00E9 si=0000 di=0010 bp=0000 sp=7000 "
                         "ds=0000 es=2000 ss=0000 flags="),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n2000:0010  56 45 53 41 00 02 00 00 00 00 00 00 00 00 00 00  VESA............\n"
                         "2000:0020  00 00 00 00                                      ....\n"),
              std::string::npos)
        << o.out;
    const Outcome no_int = s.run({"--rom", rom, "--dump", "0:0,1"});
    EXPECT_EQ(no_int.status, 2);
    EXPECT_NE(no_int.err.find("bad value '0:0,1' for --dump (SEG:OFF,LEN after an --int"), std::string::npos)
        << no_int.err;
}

TEST(OptionRom, AnInterruptWithoutHandlerAndAModeSwitchStopTheRunWithExitStatus3) {
    REQUIRE_NASM();
    Scratch s;
    const struct {
        const char* define;
        const char* message;
    } cases[] = {
        {"NO_HANDLER",
         "x86run: the ROM's initialisation: interrupt 15h at C000:0008 has no handler (its vector is x86run's "
         "default); ax=1234 bx=0000 cx=0000 dx=0000 si=0000 di=0000 bp=0000 sp=6FFC ds=0000 es=0000 ss=0000 "
         "flags=0002\n"},
        // A word read at offset FFFFh crosses the segment's end: fault 13 on the instruction itself.
        {"FAULT",
         "x86run: the ROM's initialisation: interrupt 0Dh at C000:0008 has no handler (its vector is x86run's "
         "default); ax=0000 bx=FFFF "},
        {"LOADALL",
         "x86run: the ROM's initialisation stopped at C000:0005 before loadall, which the machine does not "
         "model\n"},
    };
    for (const auto& c : cases) {
        const std::string rom = s.put("stop.rom", with_checksum(s.assemble(kProbeRom, {c.define})));
        const Outcome o = s.run({"--rom", rom});
        EXPECT_EQ(o.status, 3) << c.define << ": " << o.err;
        EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << c.define << ": " << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.define << ": one line: " << o.err;
    }
}

// ---- BIOS images of our own ----

TEST(BiosImage, StartsAtTheResetVectorReportsPostCodesAndEndsOnHlt) {
    REQUIRE_NASM();
    Scratch s;
    const struct {
        const char* define;
        const char* end;
    } cases[] = {
        {"CLI", "x86run: the BIOS halted at F000:E016 with interrupts off; the run ends\n"},
        // With interrupts enabled the hlt still ends the run: the controller masks every request.
        {"IF_SET", "x86run: the BIOS halted at F000:E016 with every interrupt masked; the run ends\n"},
    };
    for (const auto& c : cases) {
        const std::string bios = s.put("bios.bin", s.assemble(kBiosImage, {c.define}));
        const Outcome o = s.run({"--bios", bios, "--post-port", "80h", "--post-port", "190h"});
        EXPECT_EQ(o.status, 0) << c.define << ": " << o.err;
        // The word written to 80h is split at the port: 81h is no POST port and takes its high byte.
        EXPECT_EQ(o.err, std::string("post 80h: 01\npost 190h: 02\npost 80h: 5A\n") + c.end) << c.define;
        EXPECT_EQ(o.out, "b") << c.define;
    }
}

TEST(BiosImage, ATripleFaultResetsThePcAndEndsTheRun) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kBiosImage, {"TRIPLE"}));
    const Outcome o = s.run({"--bios", bios});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "x86run: the BIOS caused a triple fault at F000:E023: the PC resets; the run ends\n");
}

TEST(BiosImage, OnlyTheListedPostPortsShow) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kBiosImage));
    const Outcome o = s.run({"--bios", bios, "--post-port", "190h"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string end = "x86run: the BIOS halted at F000:E016 with interrupts off; the run ends\n";
    EXPECT_EQ(o.err, "post 190h: 02\n" + end);
    // With both ports of the word listed, each shows its own byte.
    const Outcome both = s.run({"--bios", bios, "--post-port", "80h", "--post-port", "81h"});
    EXPECT_EQ(both.err, "post 80h: 01\npost 80h: 5A\npost 81h: A5\n" + end);
}

TEST(BiosImage, ARunawayEndsAtTheLimitAndBadImagesAreRefused) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kBiosImage, {"RUNAWAY"}));
    const Outcome o = s.run({"--bios", bios, "--max-instructions", "500"});
    EXPECT_EQ(o.status, 4);
    EXPECT_NE(o.err.find("the BIOS stopped after 500 instructions (--max-instructions) at F000:E015"),
              std::string::npos)
        << o.err;

    const Outcome empty = s.run({"--bios", s.put("empty.bin", "")});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("is empty"), std::string::npos) << empty.err;
    const Outcome big = s.run({"--bios", s.put("big.bin", std::string(0x100001, '\xF4'))});
    EXPECT_EQ(big.status, 2);
    EXPECT_NE(big.err.find("larger than 1 MiB"), std::string::npos) << big.err;
    // Exactly 1 MiB fills the whole space: its last 16 bytes hold the reset vector (hlt here).
    const Outcome whole = s.run({"--bios", s.put("whole.bin", std::string(0x100000, '\xF4'))});
    EXPECT_EQ(whole.status, 0) << whole.err;
}

// ---- --trace ----

TEST(Trace, ALinePerInstructionWithItsBytesTextAndChangesThenWhatItReported) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kBiosImage));
    const Outcome o = s.run({"--bios", bios, "--trace", "--post-port", "80h"});
    EXPECT_EQ(o.status, 0) << o.err;
    const auto line = [](const char* at, const char* bytes, const char* text, const char* changes) {
        std::string l = std::string(at) + " " + bytes;
        l.resize(10 + 31, ' ');
        l += text;
        if (*changes) {
            l.resize(10 + 31 + 32, ' ');
            l += changes;
        }
        return l + "\n";
    };
    const std::string expected = line("F000:FFF0", "EA00E000F0", "jmp far f000h:e000h", "") +
                                 line("F000:E000", "B001", "mov al,1h", "ax=0001") +
                                 line("F000:E002", "E680", "out al,80h", "") + "post 80h: 01\n" +
                                 line("F000:E004", "BA9001", "mov dx,190h", "dx=0190") +
                                 line("F000:E007", "B002", "mov al,2h", "ax=0002") +
                                 line("F000:E009", "EE", "out dx,al", "") +
                                 line("F000:E00A", "B85AA5", "mov ax,a55ah", "ax=A55A") +
                                 line("F000:E00D", "E780", "out ax,80h", "") + "post 80h: 5A\n" +
                                 line("F000:E00F", "BAF803", "mov dx,3f8h", "dx=03F8") +
                                 line("F000:E012", "B062", "mov al,62h", "ax=A562") +
                                 line("F000:E014", "EE", "out dx,al", "") +
                                 line("F000:E015", "FA", "cli", "") +
                                 line("F000:E016", "F4", "hlt", "") +
                                 "x86run: the BIOS halted at F000:E016 with interrupts off; the run ends\n";
    EXPECT_EQ(o.err, expected);
}

TEST(Trace, ShowsWideRegistersSegmentsAndFlagsAndLeavesTheRunAsItWas) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(R"(
bits 16
org 0E000h
    mov eax, 12345678h
    mov ax, 0F000h
    mov ds, ax
    sub ax, ax
    repe cmpsb
    cli
    hlt
    times 1FF0h - ($ - $$) db 0
    jmp 0F000h:0E000h
    times 2000h - ($ - $$) db 0
)"));
    const Outcome o = s.run({"--bios", bios, "--trace"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("mov eax,12345678h"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" eax=12345678\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" eax=1234F000\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("mov ds,ax"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" ds=F000\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" eax=12340000 flags=0046\n"), std::string::npos) << o.err;
    // cx is 0: the repeated compare runs no iteration and changes nothing.
    EXPECT_NE(o.err.find("F3A6                           rep cmpsb\n"), std::string::npos) << o.err;
}

// 32-bit code in a segment whose base (E0000h) is not its selector x 16: the trace and the
// messages name it by selector and 32-bit offset, and show the bytes at base + offset as the
// 32-bit code they are (the branch target an offset in that segment too).
const char kProtectedBios[] = R"(
bits 16
org 0E000h
    cli
    o32 lgdt [cs:gdtr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp dword 08h:(entry32 + 10000h)
bits 32
entry32:
    mov eax, 11223344h
    jmp short next
    nop
next:
    hlt
gdtr:
    dw 15
    dd 0F0000h + gdt
align 8
gdt:
    dq 0
    dq 00419A0E0000FFFFh    ; 08h: 32-bit code, base E0000h, limit 1FFFFh
    times 1FF0h - ($ - $$) db 0
bits 16
    jmp 0F000h:0E000h
    times 2000h - ($ - $$) db 0
)";

TEST(Trace, ProtectedModeCodeShowsItsSelectorItsThirtyTwoBitOffsetAndTheBytesAtItsBase) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kProtectedBios));
    const Outcome o = s.run({"--bios", bios, "--trace"});
    EXPECT_EQ(o.status, 0) << o.err;
    const auto line = [](const char* at, const char* bytes, const char* text, const char* changes) {
        const size_t column = std::strlen(at) + 1;
        std::string l = std::string(at) + " " + bytes;
        l.resize(column + 31, ' ');
        l += text;
        if (*changes) {
            l.resize(column + 31 + 32, ' ');
            l += changes;
        }
        return l + "\n";
    };
    const std::string expected = line("F000:E010", "66EA18E001000800", "jmp far 8h:1e018h", "cs=0008") +
                                 line("0008:0001E018", "B844332211", "mov eax,11223344h", "eax=11223344") +
                                 line("0008:0001E01D", "EB01", "jmp 1e020h", "") +
                                 line("0008:0001E020", "F4", "hlt", "") +
                                 "x86run: the BIOS halted at 0008:0001E020 with interrupts off; the run ends\n";
    const size_t from = o.err.find("F000:E010 ");
    ASSERT_NE(from, std::string::npos) << o.err;
    EXPECT_EQ(o.err.substr(from), expected);
}

TEST(BiosImage, StopsInProtectedModeNameTheSelectorAndTheThirtyTwoBitOffset) {
    REQUIRE_NASM();
    Scratch s;
    const std::string bios = s.put("bios.bin", s.assemble(kProtectedBios));
    const Outcome o = s.run({"--bios", bios, "--max-instructions", "8"});
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_NE(o.err.find(") at 0008:0001E01D\n"), std::string::npos) << o.err;
}

// ---- Real firmware from Debian's packages ----

bool have(const std::string& path) { return fs::exists(path); }

TEST(RealFirmware, VgaBiosShowsItsBannerAndItsTeletypeServiceWorks) {
    if (!have(kVgaBios)) GTEST_SKIP() << kVgaBios << " is missing (Debian package vgabios); skipped";
    Scratch s;
    const Outcome o = s.run({"--rom", kVgaBios, "--int", "10h,ax=0E41h"});
    EXPECT_EQ(o.status, 0) << o.err;
    const size_t second = o.out.find("\nint 10h returned ax=0E41 ");
    ASSERT_NE(second, std::string::npos) << o.out;
    const std::string before = o.out.substr(0, second);
    const std::string after = o.out.substr(o.out.find("\n\n", second + 1) + 2);
    EXPECT_NE(before.find("VGABios"), std::string::npos) << before;
    EXPECT_NE(before.find("This VGA/VBE Bios is released under the GNU LGPL"), std::string::npos) << before;
    // The teletype service of the ROM's own int 10h puts the A where the banner left the cursor.
    EXPECT_EQ(after, before + "A\n");
}

TEST(RealFirmware, VgaBiosRunsTheSameUnderTrace) {
    if (!have(kVgaBios)) GTEST_SKIP() << kVgaBios << " is missing (Debian package vgabios); skipped";
    Scratch s;
    const Outcome plain = s.run({"--rom", kVgaBios, "--int", "10h,ax=0E41h"});
    const Outcome traced = s.run({"--rom", kVgaBios, "--int", "10h,ax=0E41h", "--trace"});
    EXPECT_EQ(traced.status, 0);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err.rfind("C000:0003 E9", 0), 0u) << traced.err.substr(0, 200);
    // The far return that ends the initialisation, back to the runner's own frame.
    EXPECT_NE(traced.err.find("retf                            sp=7000 cs=F000\n"), std::string::npos);
}

// Every SeaVGABIOS image that needs no PCI device initialises and answers the services a DOS
// program and a boot loader use: mode 3, teletype, the cursor, mode 13h, VBE's information.
TEST(RealFirmware, SeaVgaBiosImagesWithoutPciAnswerTheVideoServices) {
    int ran = 0;
    for (const char* name : {"isavga", "stdvga", "vmware", "qxl", "virtio", "ati"}) {
        const std::string image = std::string("/usr/share/seabios/vgabios-") + name + ".bin";
        if (!have(image)) continue;
        ++ran;
        SCOPED_TRACE(image);
        Scratch s;
        const Outcome o = s.run({"--rom", image, "--int", "10h,ax=3", "--int", "10h,ax=0E41h", "--int", "10h,ah=3,bh=0",
                                 "--int", "10h,ax=13h", "--int", "10h,ah=0Fh", "--int", "10h,ax=4F00h,es=2000h,di=0",
                                 "--dump", "2000h:0,4"});
        EXPECT_EQ(o.status, 0) << o.err;
        const auto returned = [&](const std::string& registers) {
            return o.out.find("\nint 10h returned " + registers) != std::string::npos;
        };
        EXPECT_TRUE(returned("ax=0030 ")) << "mode 3 set: " << o.out;
        EXPECT_TRUE(returned("ax=0E41 bx=0000 cx=0000 dx=0000 ")) << o.out;
        EXPECT_TRUE(returned("ax=0341 bx=0000 cx=0607 dx=0001 ")) << "the cursor one column on: " << o.out;
        EXPECT_TRUE(returned("ax=2813 ")) << "mode 13h, 40 columns: " << o.out;
        EXPECT_TRUE(returned("ax=004F ")) << o.out;
        EXPECT_NE(o.out.find("\n2000:0000  56 45 53 41 "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\nA\n"), std::string::npos) << o.out;
    }
    if (ran == 0) GTEST_SKIP() << "no SeaVGABIOS image in /usr/share/seabios (Debian package seabios); skipped";
}

TEST(RealFirmware, SgaBiosAnswersTheVideoServiceAfterItsInitialisation) {
    if (!have(kSgaBios)) GTEST_SKIP() << kSgaBios << " is missing (Debian package qemu-system-data); skipped";
    Scratch s;
    const Outcome o = s.run({"--rom", kSgaBios, "--int", "10h,ax=0E41h", "--int", "10h,ah=3,bh=0"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The A goes out on the serial line; the cursor read reports the column after it.
    EXPECT_NE(o.out.find("A\n\nint 10h returned ax=0E41 "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("int 10h returned ax=0000 bx=0000 cx=0607 dx=1701 "), std::string::npos) << o.out;
}

TEST(RealFirmware, SgaBiosPrintsItsBannerOnTheSerialLine) {
    if (!have(kSgaBios)) GTEST_SKIP() << kSgaBios << " is missing (Debian package qemu-system-data); skipped";
    Scratch s;
    const Outcome o = s.run({"--rom", kSgaBios});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Serial Graphics Adapter"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("SGABIOS"), std::string::npos) << o.out;
}

// ---- A PC: the Bochs BIOS with the VGA BIOS, and boot code ----

// A boot record of ours for the active partition: prints a line through int 10h and halts.
const char kBootRecord[] = R"(
bits 16
org 7C00h
    xor ax, ax
    mov ds, ax
    mov si, message
.next:
    lodsb
    test al, al
    jz .done
    mov ah, 0Eh
    mov bx, 7
    int 10h
    jmp .next
.done:
    cli
    hlt
message: db "our boot record", 13, 10, 0
    times 510 - ($ - $$) db 0
    dw 0AA55h
)";

// A 4 MiB hard disk image: `mbr` in the first sector with a partition table of one active
// partition from sector 63 on, and `record` at sector 63.
std::string disk_image(const std::string& mbr, const std::string& record) {
    std::string image(4 << 20, '\0');
    image.replace(0, mbr.size() < 440 ? mbr.size() : 440, mbr.substr(0, 440));
    const uint32_t start = 63, count = (4 << 20) / 512 - 63;
    const auto chs = [](uint32_t lba) {
        const uint32_t c = lba / (16 * 63), h = lba / 63 % 16, s = lba % 63 + 1;
        return std::string{static_cast<char>(h), static_cast<char>((c >> 2 & 0xC0) | s), static_cast<char>(c)};
    };
    std::string entry(1, '\x80');
    entry.append(chs(start));
    entry.push_back('\x06');
    entry.append(chs(start + count - 1));
    for (const uint32_t v : {start, count})
        for (int k = 0; k < 4; ++k) entry += static_cast<char>(v >> (8 * k));
    image.replace(446, 16, entry);
    image[510] = '\x55';
    image[511] = '\xAA';
    image.replace(start * 512, record.size(), record);
    return image;
}

TEST(RealFirmware, BochsBiosPostsToItsBannerAndFindsNoBootableDevice) {
    if (!have(kBochsBios) || !have(kVgaBios))
        GTEST_SKIP() << kBochsBios << " or " << kVgaBios << " is missing (Debian packages bochsbios, vgabios); skipped";
    Scratch s;
    const Outcome o = s.run({"--bios", kBochsBios, "--vga", kVgaBios, "--post-port", "80h"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The VGA BIOS found in the option-ROM scan, then the BIOS's banner, on the text screen.
    EXPECT_NE(o.out.find("Bochs VGABios"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Bochs 2.7 BIOS"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("FATAL: No bootable device."), std::string::npos) << o.out;
    // Its debug port and POST codes on standard error, and why the run ended.
    EXPECT_NE(o.err.find("post 80h: 77\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("No bootable device.\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("x86run: the BIOS halted at F000:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" with interrupts off; the run ends\n"), std::string::npos) << o.err;
}

TEST(RealFirmware, TwoRunsOfAPostGiveTheSameTrace) {
    if (!have(kBochsBios) || !have(kVgaBios))
        GTEST_SKIP() << kBochsBios << " or " << kVgaBios << " is missing (Debian packages bochsbios, vgabios); skipped";
    Scratch s;
    const Outcome first = s.run({"--bios", kBochsBios, "--vga", kVgaBios, "--trace"});
    const Outcome second = s.run({"--bios", kBochsBios, "--vga", kVgaBios, "--trace"});
    EXPECT_EQ(first.status, 0);
    EXPECT_GT(first.err.size(), 1000000u) << "a whole POST, timer interrupts and all";
    // The timer's interrupt (the BIOS's handler of IRQ 0 at the IBM BIOS's place) was taken.
    EXPECT_NE(first.err.find("\nF000:FEA5 "), std::string::npos);
    EXPECT_TRUE(first.err == second.err) << "the traces differ";
    EXPECT_EQ(first.out, second.out);
}

TEST(RealFirmware, SyslinuxMbrChainsToOurBootRecordUnderTheBochsBios) {
    REQUIRE_NASM();
    if (!have(kBochsBios) || !have(kVgaBios) || !have(kSyslinuxMbr))
        GTEST_SKIP() << "the Bochs BIOS, the VGA BIOS or syslinux's MBR is missing (Debian packages bochsbios, "
                        "vgabios, syslinux-common); skipped";
    Scratch s;
    const std::string disk = s.put("disk.img", disk_image(slurp(kSyslinuxMbr), s.assemble(kBootRecord)));
    const Outcome o = s.run({"--bios", kBochsBios, "--vga", kVgaBios, "--disk", disk});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("ata0 master: x86run raw image ATA-4 Hard-Disk (   4 MBytes)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Booting from Hard Disk...\nour boot record\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("x86run: the BIOS halted at 0000:7C16 with interrupts off"), std::string::npos) << o.err;
}

TEST(PcOptions, BadDisksRomsAndMixedModesAreRefused) {
    Scratch s;
    const std::string bios = s.put("bios.bin", std::string(0x10000, '\xF4'));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bios", bios, "--disk", s.file("none.img").string()}, "cannot use '"},
        {{"--bios", bios, "--disk", s.put("tiny.img", "x")}, "as a disk: Invalid argument"},
        {{"--bios", bios, "--vga", s.file("none.rom").string()}, "cannot read '"},
        {{"--bios", bios, "--memory", "0"}, "bad value '0' for --memory"},
        {{"--rom", bios, "--disk", "x.img"}, "--disk goes with --bios, not with --rom"},
        {{"--serial", "x.com"}, "--serial goes with --bios or --boot, not with a DOS PROGRAM"},
        {{"--bios", bios, "--boot", "x.img"}, "give one of"},
    };
    for (const auto& c : cases) {
        const Outcome o = s.run(c.args);
        EXPECT_EQ(o.status, 2) << c.message << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// ---- --boot: boot code on our own small BIOS ----

// A boot sector that asks the services what a boot loader asks and writes the answers in
// hexadecimal on the debug port, one word and a blank each; then waits for two timer ticks.
const char kBootProbe[] = R"(
bits 16
org 7C00h
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov [drive], dl
    xor dh, dh
    mov ax, dx
    call word_out                ; the boot drive
    int 12h
    call word_out                ; KiB below the EBDA
    mov ah, 08h
    mov dl, [drive]
    int 13h
    mov ax, cx
    call word_out
    mov ax, dx
    call word_out                ; the geometry
    mov ah, 41h
    mov bx, 55AAh
    mov dl, [drive]
    int 13h
    call word_out
    mov ax, bx
    call word_out
    mov ax, cx
    call word_out                ; EDD
    mov word [params], 1Eh
    mov ah, 48h
    mov dl, [drive]
    mov si, params
    int 13h
    mov ax, [params + 16]
    call word_out                ; sectors
    mov ah, 42h
    mov dl, [drive]
    mov si, packet
    int 13h
    mov ax, [8000h]
    call word_out                ; the first word of sector 1, read by LBA
    mov ah, 88h
    int 15h
    call word_out                ; extended memory
    xor ebx, ebx
.map:
    mov eax, 0E820h
    mov edx, 534D4150h
    mov ecx, 20
    mov di, entry
    int 15h
    mov ax, [entry + 2]
    call word_out
    mov ax, [entry + 10]
    call word_out
    mov ax, [entry + 16]
    call word_out
    test ebx, ebx
    jnz .map
    mov ax, 2402h
    int 15h
    call word_out                ; A20
    mov ah, 04h
    int 1Ah
    mov ax, cx
    call word_out
    mov ax, dx
    call word_out                ; the date
    mov ax, [46Ch]
    add ax, 2
    mov bx, ax
    sti
.wait:
    hlt
    cmp [46Ch], bx
    jb .wait
    mov al, 'T'
    out 0E9h, al
    mov al, 10
    out 0E9h, al
    cli
    hlt

word_out:
    pusha
    mov cx, 4
.digit:
    rol ax, 4
    push ax
    and al, 0Fh
    add al, '0'
    cmp al, '9'
    jbe .put
    add al, 7
.put:
    out 0E9h, al
    pop ax
    loop .digit
    mov al, ' '
    out 0E9h, al
    popa
    ret

drive: db 0
packet: db 10h, 0
    dw 1, 8000h, 0
    dq 1
params: times 1Eh db 0
entry: times 20 db 0
    times 510 - ($ - $$) db 0
    dw 0AA55h
)";

TEST(BootImage, TheServicesAnswerAsABootLoaderExpectsAndTheTimerTicks) {
    REQUIRE_NASM();
    Scratch s;
    std::string image(4 << 20, '\0');
    const std::string probe = s.assemble(kBootProbe);
    image.replace(0, probe.size(), probe);
    image[512] = '\xEF';
    image[513] = '\xBE';
    const Outcome o = s.run({"--boot", s.put("disk.img", image), "--debug-ports"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err,
              // DL 80h; 639 KiB; 8 cylinders, 63 sectors, 16 heads, one drive; EDD 3.0 with the
              // fixed-disk subset; 8192 sectors; sector 1; 15 MiB above 1 MiB;
              "0080 027F 073F 0F01 3001 AA55 0001 2000 BEEF 3C00 "
              // the E820 map: base and length (high words) and type of each entry;
              "0000 0009 0001 0009 0000 0002 000F 0001 0002 0010 00F0 0001 "
              // A20 on, the clock's date (1990-01-01), and two ticks of the timer.
              "0001 1990 0101 T\n"
              "x86run: the boot code halted at 0000:7CCF with interrupts off; the run ends\n");
}

TEST(BootImage, SyslinuxMbrChainsToOurBootRecord) {
    REQUIRE_NASM();
    if (!have(kSyslinuxMbr)) GTEST_SKIP() << kSyslinuxMbr << " is missing (Debian package syslinux-common); skipped";
    Scratch s;
    const std::string disk = s.put("disk.img", disk_image(slurp(kSyslinuxMbr), s.assemble(kBootRecord)));
    const Outcome o = s.run({"--boot", disk});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "our boot record\n");
    EXPECT_EQ(o.err, "x86run: the boot code halted at 0000:7C16 with interrupts off; the run ends\n");
}

TEST(BootImage, GrubLoadsItsCoreWhichRunsInProtectedModeToItsRescuePrompt) {
    const std::string boot = "/usr/lib/grub/i386-pc/boot.img";
    if (!have(boot) || std::system("command -v grub-mkimage >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GRUB's boot.img or grub-mkimage is missing (Debian packages grub-pc-bin, grub-common); skipped";
    Scratch s;
    const std::string core = s.file("core.img").string();
    ASSERT_EQ(std::system(("grub-mkimage -O i386-pc -p '(hd0)/boot/grub' -o " + shell_quoted(core) + " biosdisk").c_str()), 0);
    std::string image(4 << 20, '\0');
    image.replace(0, 512, slurp(boot));
    const std::string core_bytes = slurp(core);
    image.replace(512, core_bytes.size(), core_bytes);
    const Outcome o = s.run({"--boot", s.put("grub.img", image), "--max-instructions", "20000000"});
    // Past boot.img and diskboot.img the core runs in protected mode, going back to real mode
    // for the BIOS; with no filesystem module it has nothing to load and waits at its prompt.
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_EQ(o.out, "GRUB loading.\nWelcome to GRUB!\nerror: unknown filesystem.\ngrub rescue>\n");
    EXPECT_NE(o.err.find("x86run: the boot code stopped after 20000000 instructions"), std::string::npos) << o.err;
}

TEST(BootImage, ADisketteImageBootsWithDl0AndBadImagesAreRefused) {
    REQUIRE_NASM();
    Scratch s;
    std::string floppy(1474560, '\0');
    const std::string probe = s.assemble(kBootProbe);
    floppy.replace(0, probe.size(), probe);
    const Outcome o = s.run({"--boot", s.put("floppy.img", floppy), "--debug-ports", "--max-instructions", "400"});
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err.rfind("0000 027F 4F12 0101 ", 0), 0u) << "DL 0, 80 cylinders of 18 sectors, 2 heads: " << o.err;

    const Outcome blank = s.run({"--boot", s.put("blank.img", std::string(1024, '\0'))});
    EXPECT_EQ(blank.status, 2);
    EXPECT_NE(blank.err.find("is not bootable: its first sector does not end in 55 AA"), std::string::npos) << blank.err;
    const Outcome tiny = s.run({"--boot", s.put("tiny.img", "x")});
    EXPECT_EQ(tiny.status, 2);
    EXPECT_NE(tiny.err.find("is no disk image"), std::string::npos) << tiny.err;
}

// A boot sector that echoes what COM1 receives, in brackets, until a full stop; it shows a
// line on the screen before and after one second of timer ticks.
const char kSerialEcho[] = R"(
bits 16
org 7C00h
    xor ax, ax
    mov ds, ax
    mov si, first
    call show
    mov bx, [46Ch]
    add bx, 19                   ; a second of 18.2 Hz ticks
    sti
.wait:
    hlt
    cmp [46Ch], bx
    jb .wait
    mov si, second
    call show
    mov dx, 3F8h
.receive:
    add dx, 5
.poll:
    in al, dx
    test al, 1
    jz .poll
    sub dx, 5
    in al, dx
    mov ah, al
    mov al, '['
    out dx, al
    mov al, ah
    out dx, al
    mov al, ']'
    out dx, al
    cmp ah, '.'
    jne .receive
    cli
    hlt
show:
    lodsb
    test al, al
    jz .done
    mov ah, 0Eh
    int 10h
    jmp show
.done:
    ret
first: db "first line", 13, 10, 0
second: db "second line", 13, 10, 0
    times 510 - ($ - $$) db 0
    dw 0AA55h
)";

TEST(BootImage, SerialTakesStandardInputAndScreenShowsTheScreenOnceItSettles) {
    REQUIRE_NASM();
    Scratch s;
    std::string image(4 << 20, '\0');
    const std::string code = s.assemble(kSerialEcho);
    image.replace(0, code.size(), code);
    const std::string disk = s.put("disk.img", image);
    const std::string input = "ok.";
    const Outcome o = s.run({"--boot", disk, "--serial", "--screen"}, &input);
    EXPECT_EQ(o.status, 0) << o.err;
    // The screen once it settled in the second of waiting, the echo on the serial line, and the
    // screen at the end.
    EXPECT_EQ(o.out, "first line\n"
                     "[o][k][.]\n"
                     "\nfirst line\nsecond line\n")
        << o.out;
}

// A boot sector that turns the A20 gate off and on by each of its three doors (port 92h, the
// 8042's output port, INT 15h) and shows on the debug port whether FFFF:0510 wraps to 0000:0500.
const char kA20Probe[] = R"(
bits 16
org 7C00h
    xor ax, ax
    mov ds, ax
    mov al, 0D1h
    out 64h, al
    mov al, 0DDh
    out 60h, al                  ; the 8042's output port: A20 off
    call probe
    mov al, 2
    out 92h, al                  ; port 92h: on (the board ORs the two)
    call probe
    mov al, 0
    out 92h, al                  ; off
    call probe
    mov al, 0D1h
    out 64h, al
    mov al, 0DFh
    out 60h, al                  ; the 8042: on
    call probe
    mov ax, 2400h
    int 15h                      ; off
    call probe
    mov ax, 2401h
    int 15h                      ; on
    call probe
    mov al, 10
    out 0E9h, al
    cli
    hlt
probe:                           ; W when the two addresses are one byte, else N
    mov byte [500h], 0
    push ds
    mov ax, 0FFFFh
    mov ds, ax
    mov byte [510h], 1
    pop ds
    mov al, 'N'
    cmp byte [500h], 1
    jne .out
    mov al, 'W'
.out:
    out 0E9h, al
    ret
    times 510 - ($ - $$) db 0
    dw 0AA55h
)";

TEST(BootImage, TheA20GateFollowsPort92hThe8042AndInt15h) {
    REQUIRE_NASM();
    Scratch s;
    std::string image(1 << 20, '\0');
    const std::string code = s.assemble(kA20Probe);
    image.replace(0, code.size(), code);
    const Outcome o = s.run({"--boot", s.put("disk.img", image), "--debug-ports"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.substr(0, 7), "WNWNWN\n") << o.err;
}

}  // namespace
