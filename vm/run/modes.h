// x86run: a program, an option ROM or a BIOS image run on the machine core from the command
// line. The options main.cpp parses, and the three ways to run; each returns the process's exit
// status (0, the program's own exit code, or the statuses below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace x86run {

inline constexpr int kExitRefused = 2;       // bad usage, or a file that is no program or ROM
inline constexpr int kExitUnsupported = 3;   // a service the layer does not have
inline constexpr int kExitLimit = 4;         // --max-instructions reached

// One --int N,ax=V[,bx=V...]: a vector and the registers to load before calling it.
struct IntCall {
    uint32_t vector = 0;
    std::vector<std::pair<std::string, uint32_t>> registers;  // lower-case names: ax, bx, ...
};

struct Options {
    std::string root = ".";          // --root DIR: drive C: of a DOS program
    uint64_t max_instructions = 0;   // --max-instructions N; 0 for no limit
    bool trace = false;              // --trace
    // A DOS program and its arguments, and the DOS it runs on.
    std::string program;
    std::vector<std::string> environment;   // --env NAME=VALUE, in order
    unsigned memory_kb = 640;                // --memory KB
    uint8_t dos_major = 3, dos_minor = 30;   // --dos-version X.Y
    std::vector<std::string> arguments;
    // --rom FILE [--at SEGMENT] [--int ...]
    std::string rom;
    uint32_t rom_segment = 0xC000;
    std::vector<IntCall> int_calls;
    // --bios FILE [--post-port P ...]
    std::string bios;
    std::vector<uint32_t> post_ports;
};

int run_program(const Options& options);  // dos.cpp
int run_rom(const Options& options);      // firmware.cpp
int run_bios(const Options& options);     // firmware.cpp

// --trace: one line per instruction on standard error (trace.cpp).
void start_trace();

}  // namespace x86run
