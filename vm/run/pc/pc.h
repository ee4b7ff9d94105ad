// An AT-class PC around the machine core, for --bios and --boot: the chips of pc/ as device
// records, their interrupt lines through the 8259 pair to the core's, the A20 gate driven by
// the 8042 and port 92h, and the machine's own time. Time runs with the instructions at a
// fixed nominal rate (kInstructionsPerSecond), and on while the processor idles in hlt (each
// idle service point counts as the instructions of an interval), so a run is the same every
// time and a timer loop takes the same number of instructions on any host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/ata.h"
#include "pc/cmos.h"
#include "pc/debug_ports.h"
#include "pc/kbc.h"
#include "pc/pic.h"
#include "pc/pit.h"
#include "pc/post.h"
#include "pc/system_control.h"
#include "pc/uart.h"
#include "pc/vga.h"

namespace x86run::pc {

inline constexpr uint64_t kInstructionsPerSecond = 10'000'000;
inline constexpr uint32_t kServiceInterval = 256;  // instructions between device services

struct PcConfig {
    uint32_t memory_mb = 16;
    std::vector<uint32_t> post_ports;
    bool debug_ports = true;
    std::string disk;          // empty for none
    bool serial_input = false; // COM1's receiver on standard input
    bool keyboard_input = false;  // typed bytes from standard input as scan codes
};

struct Pc {
    PicPair pics;
    Pit8254 pit;
    Kbc8042 kbc;
    Cmos cmos;
    Uart uart;
    AtaDisk disk;
    Vga vga;
    SystemControl port92;
    PostPorts post;
    DebugPorts debug;
    bool has_disk = false;
    bool a20_by_kbc = true, a20_by_port92 = false;
    // Machine time in instructions at the nominal rate: at the last service, and the tsc then.
    uint64_t time = 0, time_tsc = 0;
    uint64_t last_pit_tick = 0;
    bool reset_requested = false;
    bool masked_halt = false;      // hlt with every interrupt masked at the controller
    bool serial_input = false, keyboard_input = false;
    bool input_ended = false;
};

// Builds the PC on a fresh machine: VMn_Init with the memory, the devices registered.
// False with `error` set when it cannot (the disk image unreadable, no memory).
bool start_pc(Pc& pc, const PcConfig& config, std::string& error);
// Releases the disk and forgets the devices.
void stop_pc(Pc& pc);

// The current machine time in instructions, in microseconds and in 8254 ticks.
uint64_t pc_time();
uint64_t pc_time_us();
uint64_t pc_ticks();

}  // namespace x86run::pc
