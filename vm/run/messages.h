// x86run's messages and exit statuses. Every failure is one line on standard error that starts
// with "x86run: ", written by fail(), with the status it ends the process with; file names and
// values from outside are quoted as x86vm quotes them.
#pragma once

#include <cstdint>
#include <string>

namespace x86run {

inline constexpr int kExitFailed = 1;        // the host failed us: no memory, output not written
inline constexpr int kExitRefused = 2;       // bad usage, or a file that is no program, ROM or image
inline constexpr int kExitUnsupported = 3;   // the guest needs what x86run or the machine lacks
inline constexpr int kExitLimit = 4;         // the instruction limit was reached

// 'text' with its unprintable bytes escaped: for file names and option values.
std::string named(const std::string& text);

// "CCCC:IIII".
std::string place(uint16_t cs, uint32_t ip);

// The code the machine runs: the offset the code segment uses (16 bits of eip, or all of it in
// a 32-bit code segment in protected mode) and the linear address it names (the segment's base
// plus the offset: cs x 16 in real mode, the descriptor's base in protected mode).
struct CodeAt {
    uint16_t cs;
    uint32_t offset;
    uint32_t linear;
    bool wide;  // a 32-bit code segment
};
CodeAt code_at(uint32_t ip);

// "CCCC:IIII" of the machine's cs and `ip`, "CCCC:IIIIIIII" in a 32-bit code segment.
std::string code_place(uint32_t ip);

// ax=.. bx=.. cx=.. dx=.. si=.. di=.. bp=.. sp=.. ds=.. es=.. ss=.. flags=..: the machine's
// registers as --int and the stop messages show them.
std::string registers_text();

// Writes "x86run: MESSAGE" and returns `status`.
int fail(int status, const std::string& message);

// The run stopped before an instruction the machine does not model (VM_STOP_UNSUPPORTED):
// says which and where, and returns kExitUnsupported. `what` names the code that was running.
int fail_unsupported(const std::string& what);

}  // namespace x86run
