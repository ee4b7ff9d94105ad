// x86run: the command line. Options come before PROGRAM; whatever follows PROGRAM is the
// program's own command line and is never read as options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modes.h"

namespace {

const char kUsage[] =
    "usage: x86run [OPTIONS] PROGRAM [ARGS...]     a DOS .COM or .EXE program\n"
    "       x86run [OPTIONS] --rom FILE [--at SEGMENT] [--int N,ax=V[,bx=V...]]...\n"
    "       x86run [OPTIONS] --bios FILE [--post-port P]...\n"
    "options:\n"
    "  --root DIR              drive C: of a DOS program (default: the current directory)\n"
    "  --max-instructions N    end the run after N instructions (exit status 4)\n"
    "  --trace                 one line per instruction on standard error\n"
    "  --env NAME=VALUE        add or replace a variable of the program's environment\n"
    "  --memory KB             conventional memory, 64 to 640 KiB (default 640)\n"
    "  --dos-version X.Y       the version DOS reports (default 3.30)\n"
    "  --rom FILE              initialise an option ROM at C000h (or --at SEGMENT), print its screen\n"
    "  --int N,REG=V,...       after the ROM, call its interrupt N with these registers\n"
    "  --bios FILE             run a BIOS image ending at 1 MiB from the reset vector\n"
    "  --post-port P           print the bytes written to port P on standard error\n"
    "  --help                  this text\n"
    "Numbers are decimal, or hexadecimal with 0x in front or h behind (0xC000, C000h).\n"
    "Exit status: the program's return code; 2 bad usage or a file that is no program or ROM,\n"
    "3 a service x86run does not have, 4 the instruction limit.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "x86run: %s\n%s", message.c_str(), "usage: x86run [OPTIONS] PROGRAM [ARGS...] (see x86run --help)\n");
    return x86run::kExitRefused;
}

// Decimal, 0x-prefixed or h-suffixed hexadecimal, up to `limit`.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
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
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

// N,ax=V[,bx=V...]
bool parse_int_call(const std::string& text, x86run::IntCall& call) {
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

}  // namespace

int main(int argc, char** argv) {
    x86run::Options options;
    bool at_given = false;
    int k = 1;
    for (; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--") {
            ++k;
            break;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) break;  // PROGRAM
        std::string value;
        bool inline_value = false;
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        auto take = [&](std::string& out) {
            if (inline_value) {
                out = value;
                return true;
            }
            if (k + 1 >= argc) return false;
            out = argv[++k];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--trace") {
            if (inline_value) return usage_error("--trace takes no value");
            options.trace = true;
        } else if (arg == "--root") {
            if (!take(v) || v.empty()) return usage_error("--root needs a directory");
            options.root = v;
        } else if (arg == "--max-instructions") {
            if (!take(v) || !parse_number(v, UINT64_MAX - 1, n) || n == 0)
                return usage_error("--max-instructions needs a count of at least 1");
            options.max_instructions = n;
        } else if (arg == "--rom") {
            if (!take(v) || v.empty()) return usage_error("--rom needs a file");
            options.rom = v;
        } else if (arg == "--at") {
            if (!take(v) || !parse_number(v, 0xFFFF, n)) return usage_error("--at needs a segment (0 to FFFFh)");
            options.rom_segment = static_cast<uint32_t>(n);
            at_given = true;
        } else if (arg == "--int") {
            x86run::IntCall call;
            if (!take(v) || !parse_int_call(v, call))
                return usage_error("--int needs N,reg=V[,reg=V...], for example --int 10h,ax=0E41h");
            options.int_calls.push_back(call);
        } else if (arg == "--bios") {
            if (!take(v) || v.empty()) return usage_error("--bios needs a file");
            options.bios = v;
        } else if (arg == "--post-port") {
            if (!take(v) || !parse_number(v, 0xFFFF, n)) return usage_error("--post-port needs a port (0 to FFFFh)");
            options.post_ports.push_back(static_cast<uint32_t>(n));
        // The DOS a program runs on.
        } else if (arg == "--env") {
            if (!take(v) || v.find('=') == std::string::npos || v[0] == '=')
                return usage_error("--env needs NAME=VALUE");
            options.environment.push_back(v);
        } else if (arg == "--memory") {
            if (!take(v) || !parse_number(v, 640, n) || n < 64)
                return usage_error("--memory needs a size in KiB from 64 to 640");
            options.memory_kb = static_cast<unsigned>(n);
        } else if (arg == "--dos-version") {
            uint64_t minor = 0;
            const size_t dot = take(v) ? v.find('.') : std::string::npos;
            if (dot == std::string::npos || !parse_number(v.substr(0, dot), 9, n) || n < 2 ||
                !parse_number(v.substr(dot + 1), 99, minor))
                return usage_error("--dos-version needs X.Y, for example 3.30 or 2.11");
            options.dos_major = static_cast<uint8_t>(n);
            // 3.3 is 3.30, as DOS writes it
            options.dos_minor = static_cast<uint8_t>(v.size() - dot - 1 == 1 ? minor * 10 : minor);
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    if (k < argc) {
        options.program = argv[k++];
        for (; k < argc; ++k) options.arguments.emplace_back(argv[k]);
    }

    const bool rom = !options.rom.empty(), bios = !options.bios.empty(), program = !options.program.empty();
    if (rom + bios + program == 0) return usage_error("nothing to run: give a PROGRAM, --rom FILE or --bios FILE");
    if (rom + bios + program > 1) return usage_error("give one of PROGRAM, --rom FILE and --bios FILE");
    if (!rom && (at_given || !options.int_calls.empty())) return usage_error("--at and --int go with --rom");
    if (!bios && !options.post_ports.empty()) return usage_error("--post-port goes with --bios");

    if (options.trace) x86run::start_trace();
    if (rom) return x86run::run_rom(options);
    if (bios) return x86run::run_bios(options);
    return x86run::run_program(options);
}
