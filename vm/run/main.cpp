// x86run: the command line. Options come before PROGRAM; whatever follows PROGRAM is the
// program's own command line and is never read as options.
//
// Each option is a row of one table: its name, the modes it goes with and what it sets. The
// mode (a DOS PROGRAM, --rom, --bios or --boot) is known only once all options are read, so
// the rows record what was given and the checks that depend on the mode come at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modes.h"
#include "quoted.h"

namespace {

// Written by hand, not built from kOptions, so a new or changed row needs its text here too. The
// two --memory entries belong to a single row whose unit depends on the mode.
const char kUsage[] =
    "usage: x86run [OPTIONS] PROGRAM [ARGS...]     a DOS .COM or .EXE program\n"
    "       x86run [OPTIONS] --rom FILE [--at SEGMENT] [--int N,ax=V[,bx=V...] [--dump SEG:OFF,LEN]]...\n"
    "       x86run [OPTIONS] --bios FILE [--vga ROM] [--disk IMAGE] [--memory MB] [--serial] [--screen]\n"
    "       x86run [OPTIONS] --boot IMAGE [--memory MB] [--serial] [--screen]\n"
    "options:\n"
    "  --root DIR              drive C: of a DOS program (default: the current directory)\n"
    "  --max-instructions N    end the run after N instructions (exit status 4)\n"
    "  --trace                 one line per instruction on standard error\n"
    "  --debug-ports           text written to ports 402h, 403h, 500h and E9h on standard error\n"
    "                          (the default with --bios; --no-debug-ports turns it off)\n"
    "  --env NAME=VALUE        add or replace a variable of a DOS program's environment\n"
    "  --memory KB             a DOS program's conventional memory, 64 to 640 KiB (default 640)\n"
    "  --dos-version X.Y       the version DOS reports (default 3.30)\n"
    "  --rom FILE              initialise an option ROM at C000h (or --at SEGMENT), print its screen\n"
    "  --int N,REG=V,...       after the ROM, call its interrupt N with these registers, print them after\n"
    "  --dump SEG:OFF,LEN      after the --int before it, print LEN bytes from SEG:OFF\n"
    "  --bios FILE             run a BIOS image ending at 1 MiB from the reset vector, on a PC\n"
    "  --boot IMAGE            boot a disk image with x86run's own small BIOS\n"
    "  --vga ROM               a VGA BIOS at C0000h for the BIOS to find\n"
    "  --disk IMAGE            a hard disk on the primary ATA channel\n"
    "  --memory MB             the PC's memory, 640 KiB below 1 MiB and the rest above (default 16)\n"
    "  --serial                COM1 on standard input and output\n"
    "  --screen                print the text screen whenever it has been still for a while\n"
    "  --post-port P           print the bytes written to port P on standard error\n"
    "  --help                  this text\n"
    "Numbers are decimal, or hexadecimal with 0x in front or h behind (0xC000, C000h).\n"
    "Exit status: the program's return code; 1 x86run itself failed; 2 bad usage or a file that is\n"
    "no program, ROM or image; 3 something x86run or the machine does not have; 4 the instruction limit.\n";

// Returns the exit status, so that main can report an error and end in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "x86run: %s\n%s", message.c_str(), "usage: x86run [OPTIONS] PROGRAM [ARGS...] (see x86run --help)\n");
    return x86run::kExitRefused;
}

// Decimal, 0x-prefixed or h-suffixed hexadecimal, up to `limit`.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
    // Signs, blanks and an empty string are refused, and `value` is written only on success. "10h"
    // and "0x10" both give 16; "0x10h" fails, because once the prefix is removed the h is no
    // digit.
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    } else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) {
        digits.pop_back();
        base = 16;
    }
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (const char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Tests before multiplying, so `v` neither passes the limit nor overflows. With limit FFh,
        // "FFh" reaches v = 15 and d = 15: (255 - 15) / 16 is 15, so it is accepted. For "100h"
        // the third digit finds v = 16 above 255 / 16 = 15 and is refused.
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

// N,ax=V[,bx=V...]
bool parse_int_call(const std::string& text, x86run::IntCall& call) {
    // The loop runs one step past the last character, so the end of the text closes a part just as
    // a comma does. "10h,ax=0E41h" gives vector 10h and the pair ax, 0E41h; "10h" alone is a call
    // without registers. A trailing comma leaves an empty part, which fails for want of '='.
    // Register names are put in lower case but not checked here, and after a failure `call` may be
    // partly filled.
    size_t start = 0;
    bool first = true;
    for (size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] != ',') continue;
        const std::string part = text.substr(start, k - start);
        start = k + 1;
        uint64_t v = 0;
        if (first) {
            if (!parse_number(part, 0xFF, v)) return false;
            call.vector = static_cast<uint32_t>(v);
            first = false;
            continue;
        }
        const size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0 || !parse_number(part.substr(eq + 1), 0xFFFFFFFF, v)) return false;
        std::string name = part.substr(0, eq);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        call.registers.emplace_back(name, static_cast<uint32_t>(v));
    }
    return true;
}

// SEG:OFF,LEN
bool parse_dump(const std::string& text, x86run::Dump& dump) {
    // "0:7000h,512" gives segment 0, offset 7000h and 512 bytes. The length may be a full 64 KiB,
    // which does not fit in 16 bits, and must not be 0. `dump` is written only when the three
    // numbers are good.
    const size_t colon = text.find(':'), comma = text.find(',');
    if (colon == std::string::npos || comma == std::string::npos || comma < colon) return false;
    uint64_t segment = 0, offset = 0, length = 0;
    if (!parse_number(text.substr(0, colon), 0xFFFF, segment) ||
        !parse_number(text.substr(colon + 1, comma - colon - 1), 0xFFFF, offset) ||
        !parse_number(text.substr(comma + 1), 0x10000, length) || length == 0)
        return false;
    dump = {static_cast<uint16_t>(segment), static_cast<uint16_t>(offset), static_cast<uint32_t>(length)};
    return true;
}

// One bit for each mode, so that a row can allow several and main can test them with a single &. A
// new mode needs its own bit and a place in kAny.
enum Mode : unsigned { kDos = 1, kRom = 2, kBios = 4, kBoot = 8, kAny = 15, kPc = kBios | kBoot };

// Names a single mode or the PC pair for main's mismatch message. Other sets get the general
// wording: --memory with --rom is said to go with another mode.
const char* mode_options(unsigned modes) {
    switch (modes) {
        case kDos: return "a DOS PROGRAM";
        case kRom: return "--rom";
        case kBios: return "--bios";
        case kBoot: return "--boot";
        case kPc: return "--bios or --boot";
        default: return "another mode";
    }
}

// Declared ahead because Parsed points to rows while a row's setter takes a Parsed.
struct OptionRow;

struct Parsed {
    x86run::Options options;
    // Points into kOptions, which lives as long as the program. An option given twice is listed
    // twice.
    std::vector<const OptionRow*> given;  // the options given, to check against the mode
    // Kept as text because the same number means KiB for a DOS program and MiB for a PC, and the
    // mode may not be known yet when the option is read. Empty means the option was not given.
    std::string memory;                   // --memory's text, read by the mode
};

// A row's setter: false, with `what` the value it needs, for a bad value.
using Setter = bool (*)(Parsed& p, const std::string& value);

struct OptionRow {
    const char* name;
    unsigned modes;
    const char* value;  // what its value is, or null for an option without one
    // For a row whose `value` is null this must return true, since main appends `value` to its
    // message when a setter fails.
    Setter set;
};

// An empty name is refused because main takes an empty string to mean that the option was not
// given. Whether the file exists is not checked here.
bool set_file(std::string& slot, const std::string& value) {
    slot = value;
    return !value.empty();
}

// The setters capture nothing, which lets them convert to plain function pointers. When an option
// is repeated the last value wins, except that --int, --dump, --env and --post-port add to a list.
// Options without a value return the result of their own assignment, so --no-debug-ports compares
// with 0 to return true.
const OptionRow kOptions[] = {
    {"--max-instructions", kAny, "a count of at least 1",
     [](Parsed& p, const std::string& v) {
         // A limit of 0 instructions is refused, as is the largest 64-bit value.
         uint64_t n = 0;
         if (!parse_number(v, UINT64_MAX - 1, n) || n == 0) return false;
         p.options.max_instructions = n;
         return true;
     }},
    {"--trace", kAny, nullptr, [](Parsed& p, const std::string&) { return p.options.trace = true; }},
    {"--debug-ports", kAny, nullptr, [](Parsed& p, const std::string&) { return (p.options.debug_ports = 1) != 0; }},
    {"--no-debug-ports", kAny, nullptr, [](Parsed& p, const std::string&) { return (p.options.debug_ports = 0) == 0; }},
    {"--root", kDos, "a directory", [](Parsed& p, const std::string& v) { return set_file(p.options.root, v); }},
    {"--rom", kRom, "a file", [](Parsed& p, const std::string& v) { return set_file(p.options.rom, v); }},
    {"--at", kRom, "a segment, 0 to FFFFh",
     [](Parsed& p, const std::string& v) {
         uint64_t n = 0;
         if (!parse_number(v, 0xFFFF, n)) return false;
         p.options.rom_segment = static_cast<uint32_t>(n);
         return true;
     }},
    {"--int", kRom, "N,reg=V[,reg=V...], for example 10h,ax=0E41h",
     [](Parsed& p, const std::string& v) {
         x86run::IntCall call;
         if (!parse_int_call(v, call)) return false;
         p.options.int_calls.push_back(call);
         return true;
     }},
    {"--dump", kRom, "SEG:OFF,LEN after an --int, for example 0:7000h,512",
     [](Parsed& p, const std::string& v) {
         x86run::Dump dump;
         // A dump belongs to the --int given last before it, so the order on the command line
         // counts; without one it is reported as a bad value.
         if (p.options.int_calls.empty() || !parse_dump(v, dump)) return false;
         p.options.int_calls.back().dumps.push_back(dump);
         return true;
     }},
    {"--bios", kBios, "a file", [](Parsed& p, const std::string& v) { return set_file(p.options.bios, v); }},
    {"--boot", kBoot, "a disk image", [](Parsed& p, const std::string& v) { return set_file(p.options.boot, v); }},
    {"--post-port", kBios | kBoot, "a port, 0 to FFFFh",
     [](Parsed& p, const std::string& v) {
         uint64_t n = 0;
         if (!parse_number(v, 0xFFFF, n)) return false;
         p.options.post_ports.push_back(static_cast<uint32_t>(n));
         return true;
     }},
    {"--env", kDos, "NAME=VALUE",
     [](Parsed& p, const std::string& v) {
         // first_environment splits at the '=' and relies on it being there with a name in front.
         // The value may be empty, as in "NAME=".
         if (v.find('=') == std::string::npos || v[0] == '=') return false;
         p.options.environment.push_back(v);
         return true;
     }},
    {"--dos-version", kDos, "X.Y, for example 3.30 or 2.11",
     [](Parsed& p, const std::string& v) {
         // The number of characters after the dot decides the minor version: "3.3" gives 30 and
         // "2.11" gives 11, while "3.03" gives 3. The major version must be 2 to 9.
         uint64_t major = 0, minor = 0;
         const size_t dot = v.find('.');
         if (dot == std::string::npos || !parse_number(v.substr(0, dot), 9, major) || major < 2 ||
             !parse_number(v.substr(dot + 1), 99, minor))
             return false;
         p.options.dos_major = static_cast<uint8_t>(major);
         // 3.3 is 3.30, as DOS writes it
         p.options.dos_minor = static_cast<uint8_t>(v.size() - dot - 1 == 1 ? minor * 10 : minor);
         return true;
     }},
    {"--memory", kPc | kDos, "a size", [](Parsed& p, const std::string& v) { return !(p.memory = v).empty(); }},
    {"--vga", kBios, "a VGA BIOS file", [](Parsed& p, const std::string& v) { return set_file(p.options.vga, v); }},
    {"--disk", kBios, "a disk image", [](Parsed& p, const std::string& v) { return set_file(p.options.disk, v); }},
    {"--serial", kPc, nullptr, [](Parsed& p, const std::string&) { return p.options.serial = true; }},
    {"--screen", kPc, nullptr, [](Parsed& p, const std::string&) { return p.options.screen = true; }},
};

// Only the full name matches, in the same case, and abbreviations are not accepted. The pointer
// returned stays valid, so main can keep it in `given`.
const OptionRow* find_option(const std::string& name) {
    for (const OptionRow& row : kOptions)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // The loop below leaves `k` at PROGRAM, or at argc when there is none. What depends on the
    // mode has to wait until after it, because --bios or --boot may follow the options that need
    // them.
    Parsed p;
    int k = 1;
    for (; k < argc; ++k) {
        std::string arg = argv[k];
        // Steps over the "--" itself, so that a PROGRAM whose name starts with two dashes can
        // still be given.
        if (arg == "--") {
            ++k;
            break;
        }
        // An argument with a single dash, such as "-x", ends the options as well and is taken as
        // PROGRAM.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) break;  // PROGRAM
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string value;
        bool inline_value = false;
        // Splits at the first '=' only, so "--env=PATH=C:\" passes "PATH=C:\" on as the value.
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        const OptionRow* row = find_option(arg);
        if (!row) return usage_error("unknown option " + x86run::named(arg));
        if (!row->value) {
            if (inline_value) return usage_error(arg + " takes no value");
        } else if (!inline_value) {
            // The next argument is taken as the value whatever it looks like: "--root --trace"
            // names a directory called "--trace".
            if (k + 1 >= argc) return usage_error(arg + " needs " + row->value);
            value = argv[++k];
        }
        if (!row->set(p, value))
            return usage_error("bad value " + x86run::named(value) + " for " + arg + " (" + row->value + ")");
        p.given.push_back(row);
    }
    x86run::Options& options = p.options;
    if (k < argc) {
        options.program = argv[k++];
        // Arguments are passed on untouched, even those that start with dashes.
        for (; k < argc; ++k) options.arguments.emplace_back(argv[k]);
    }

    const bool rom = !options.rom.empty(), bios = !options.bios.empty(), boot = !options.boot.empty(),
               program = !options.program.empty();
    // The flags add up as 0 or 1, so the sum counts the things to run. After these two checks
    // exactly one of them is true, and kDos below can stand for what remains.
    if (rom + bios + boot + program == 0)
        return usage_error("nothing to run: give a PROGRAM, --rom FILE, --bios FILE or --boot IMAGE");
    if (rom + bios + boot + program > 1) return usage_error("give one of PROGRAM, --rom FILE, --bios FILE and --boot IMAGE");
    const unsigned mode = rom ? kRom : bios ? kBios : boot ? kBoot : kDos;
    // Runs over the options in the order given and reports the first mismatch: --vga with --boot
    // is answered with "--vga goes with --bios, not with --boot".
    for (const OptionRow* row : p.given)
        if ((row->modes & mode) == 0)
            return usage_error(std::string(row->name) + " goes with " + mode_options(row->modes) + ", not with " +
                               mode_options(mode));

    // "--memory 512" means 512 KiB here and 512 MiB in the branch below. That branch only sees the
    // PC modes, because the check above has already refused --memory with --rom.
    if (!p.memory.empty() && mode == kDos) {
        // A DOS program's conventional memory in KiB.
        uint64_t kb = 0;
        if (!parse_number(p.memory, 640, kb) || kb < 64)
            return usage_error("bad value " + x86run::named(p.memory) + " for --memory (KiB, 64 to 640)");
        options.memory_kb = static_cast<unsigned>(kb);
    } else if (!p.memory.empty()) {
        // The whole of the PC's memory in MiB: 640 KiB of it below 1 MiB, the rest above.
        uint64_t mb = 0;
        if (!parse_number(p.memory, 3072, mb) || mb < 1)
            return usage_error("bad value " + x86run::named(p.memory) + " for --memory (MiB, 1 to 3072)");
        options.memory_mb = static_cast<uint32_t>(mb);
    }
    // The two options store 1 or 0, so a negative value means neither was given, and only then
    // does the mode decide.
    if (options.debug_ports < 0) options.debug_ports = bios ? 1 : 0;

    // Started before any mode runs, so the trace can cover the run from its beginning. What the
    // chosen runner returns becomes the exit status.
    if (options.trace) x86run::start_trace();
    if (rom) return x86run::run_rom(options);
    if (bios) return x86run::run_bios(options);
    if (boot) return x86run::run_boot(options);
    return x86run::run_program(options);
}
