// A VGA's text console as a BIOS and a VGA BIOS meet it: the registers at 3B4h-3DFh kept as
// written and read back (sequencer, graphics, attribute with its flip-flop, CRT controller,
// the DAC's index and colour registers, miscellaneous output), and input status 1 (3BAh/3DAh)
// showing the display enable and the vertical retrace of a 70 Hz frame in machine time. The
// memory at A0000h-BFFFFh is plain RAM: the text screen at B8000h is what gets printed.
#pragma once

#include <cstdint>

#include "vm.h"

namespace x86run::pc {

struct Vga {
    Device device{};
    uint8_t misc_output = 0x67;
    uint8_t sequencer_index = 0, sequencer[8] = {};
    uint8_t graphics_index = 0, graphics[16] = {};
    uint8_t attribute_index = 0, attribute[32] = {};
    bool attribute_data_next = false;
    uint8_t crtc_index = 0, crtc[32] = {};
    uint8_t dac_read = 0, dac_write = 0, dac_step = 0, dac_mask = 0xFF;
    uint8_t dac[256 * 3] = {};
    uint8_t feature = 0;
    uint64_t (*now_us)() = nullptr;
};

uint32_t vga_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value);
bool add_vga(Vga& vga);

}  // namespace x86run::pc
