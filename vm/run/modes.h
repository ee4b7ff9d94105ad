// x86run: a program, an option ROM, a BIOS image or a boot image run on the machine core from
// the command line. The options main.cpp parses, and the ways to run; each returns the process's
// exit status (0, the program's own exit code, or the statuses of messages.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages.h"

namespace x86run {

// --dump SEG:OFF,LEN after an --int: guest bytes to show once the call has returned.
struct Dump {
    uint16_t segment = 0, offset = 0;
    uint32_t length = 0;
};

// One --int N,ax=V[,bx=V...]: a vector and the registers to load before calling it.
struct IntCall {
    uint32_t vector = 0;
    std::vector<std::pair<std::string, uint32_t>> registers;  // lower-case names: ax, bx, ...
    std::vector<Dump> dumps;
};

struct Options {
    uint64_t max_instructions = 0;   // --max-instructions N; 0 for no limit
    bool trace = false;              // --trace
    int debug_ports = -1;            // --debug-ports 1, --no-debug-ports 0, else the mode's default
    // A DOS program and its arguments, and the DOS it runs on.
    std::string root = ".";          // --root DIR: drive C: of a DOS program
    std::string program;
    std::vector<std::string> environment;   // --env NAME=VALUE, in order
    unsigned memory_kb = 640;                // --memory KB
    uint8_t dos_major = 3, dos_minor = 30;   // --dos-version X.Y
    std::vector<std::string> arguments;
    // --rom FILE [--at SEGMENT] [--int ... [--dump ...]]
    std::string rom;
    uint32_t rom_segment = 0xC000;
    std::vector<IntCall> int_calls;
    // --bios FILE and --boot IMAGE: a PC.
    std::string bios;
    std::string boot;
    std::vector<uint32_t> post_ports;  // --post-port P
    uint32_t memory_mb = 16;           // --memory MB: the whole of the PC's memory
    std::string vga;                   // --vga ROM
    std::string disk;                  // --disk IMAGE
    bool serial = false;               // --serial: COM1 on standard input and output
    bool screen = false;               // --screen: the text screen whenever it has settled
};

int run_program(const Options& options);  // dos.cpp
int run_rom(const Options& options);      // firmware.cpp
int run_bios(const Options& options);     // firmware.cpp
int run_boot(const Options& options);     // firmware.cpp

// --trace: one line per instruction on standard error (trace.cpp).
void start_trace();

}  // namespace x86run
