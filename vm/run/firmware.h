// The pieces of --rom, --bios and --boot that they share: guest memory as the host writes it,
// the minimal BIOS of our own, the text screen, and the reports of why a run ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modes.h"
#include "pc/pc.h"

namespace x86run::firmware {

// Firmware may loop for ever waiting for hardware that is not there; this ends it when the
// user gives no limit of their own.
inline constexpr uint64_t kDefaultFirmwareLimit = 50'000'000;

inline constexpr uint32_t kMemorySize = 0x100000;
inline constexpr uint16_t kBiosSegment = 0xF000;
inline constexpr uint16_t kIdleStub = 0xFF50;  // cli; hlt: where the host's calls start from
inline constexpr uint16_t kIretStub = 0xFF53;  // the handler of vectors that only return, where the IBM BIOS had it
// Every other vector's default handler: vector n at F000:FD00 + n, a hlt each, so that a run
// that enters one stops there and says which.
inline constexpr uint16_t kDefaultHandlers = 0xFD00;
// The stack a BIOS gives an option ROM: below the boot sector's place, far from any wrap.
inline constexpr uint16_t kStackSegment = 0x0000;
inline constexpr uint16_t kStackTop = 0x7000;
// The extended BIOS data area: the top KiB of 640, as a BIOS with one reserves it.
inline constexpr uint32_t kEbdaSegment = 0x9FC0;
inline constexpr uint32_t kTextScreen = 0xB8000;
inline constexpr uint32_t kMonoScreen = 0xB0000;
inline constexpr uint32_t kBiosData = 0x400;
inline constexpr uint32_t kSerialBase = 0x3F8;
// A BIOS's power-on self test waits on its timer for seconds of machine time.
inline constexpr uint64_t kDefaultBiosLimit = 500'000'000;

int refuse(const std::string& message);
// Reads at most `limit` bytes; a longer file is reported by a size of limit + 1.
bool read_file(const std::string& path, uint32_t limit, std::vector<uint8_t>& bytes, std::string& error);

uint8_t& guest_byte(uint32_t address);
void put_word(uint32_t address, uint16_t value);
uint16_t get_word(uint32_t address);

extern pc::Pc* bios_pc;

// The vector table, the BIOS data area and the stubs of our minimal BIOS.
void install_bios();
// Whether a vector's default handler only returns.
bool returns_only(uint32_t vector);
// The text screen on standard output (after a blank line when `separate`).
void print_screen(bool separate);
// --screen: the screen printed at the host-service points once it has settled.
void start_screen_watch();
void watch_screen();

std::string where(uint32_t back = 0);
int report_stop(int32_t reason, const char* what, const Options& options);
int report_pc_stop(int32_t reason, pc::Pc& pc, const char* what, const Options& options);
// Closes the machine and returns `status`, or a failure to write the output.
int finish(int status);

}  // namespace x86run::firmware
