/*
 * Emulates a VGA's register ports as stored bytes with a few side effects. vga_port splits an
 * access into bytes and passes them to access, which keeps the index registers, the attribute
 * flip-flop and the DAC position in Vga between calls; a data port therefore acts on whatever
 * earlier accesses selected. Only input status 1 depends on time, through the now_us callback.
 */
#include "vga.h"

namespace x86run::pc {
namespace {

constexpr uint64_t kFrameUs = 14286;   // 70 Hz
constexpr uint64_t kRetraceUs = 1000;  // the last part of a frame
constexpr uint64_t kLineUs = 32;       // a scan line: display enable drops at its end

uint8_t input_status(Vga& v) {
    const uint64_t t = v.now_us ? v.now_us() : 0;
    // Retrace covers 13286 to 14285 us of each frame, where the result is 09h. At 26 us only the
    // end-of-line blank holds and it is 01h; without a clock t stays 0 and both bits read 0.
    const bool retrace = t % kFrameUs >= kFrameUs - kRetraceUs;
    const bool blank = retrace || t % kLineUs >= kLineUs - 6;
    v.attribute_data_next = false;  // reading input status 1 resets the attribute flip-flop
    return static_cast<uint8_t>((blank ? 1 : 0) | (retrace ? 8 : 0));
}

uint8_t access(Vga& v, uint32_t port, bool write, uint8_t b) {
    switch (port) {
        case 0x3C0:
            if (!write) return v.attribute_index;
            // The index keeps six bits but the table has 32 entries: 30h reads back as 30h and
            // selects attribute[10h].
            if (!v.attribute_data_next) v.attribute_index = b & 0x3F;
            else v.attribute[v.attribute_index & 0x1F] = b;
            v.attribute_data_next = !v.attribute_data_next;
            return 0;
        case 0x3C1: return v.attribute[v.attribute_index & 0x1F];
        case 0x3C2:
            if (write) v.misc_output = b;
            return 0x10;  // input status 0: the switch sense of a colour display
        case 0x3C4: return write ? (v.sequencer_index = b) : v.sequencer_index;
        case 0x3C5: return write ? (v.sequencer[v.sequencer_index & 7] = b) : v.sequencer[v.sequencer_index & 7];
        case 0x3C6: return write ? (v.dac_mask = b) : v.dac_mask;
        case 0x3C7:
            if (write) {
                v.dac_read = b;
                v.dac_step = 0;
            }
            return 0;  // the DAC state: reading
        case 0x3C8:
            if (write) {
                v.dac_write = b;
                v.dac_step = 0;
            }
            return v.dac_write;
        case 0x3C9: {
            // The reference makes the step below advance the index of the direction in use. After
            // 5 is written to 3C8h, three writes here fill dac[15] to dac[17] and leave dac_write
            // at 6; index 255 wraps to 0, so the highest cell used is 767.
            uint8_t& index = write ? v.dac_write : v.dac_read;
            uint8_t& cell = v.dac[index * 3u + v.dac_step];
            const uint8_t result = write ? (cell = b & 0x3F) : cell;
            if (++v.dac_step == 3) {
                v.dac_step = 0;
                ++index;
            }
            return result;
        }
        case 0x3CA: return v.feature;
        case 0x3CC: return v.misc_output;
        case 0x3CE: return write ? (v.graphics_index = b) : v.graphics_index;
        case 0x3CF: return write ? (v.graphics[v.graphics_index & 15] = b) : v.graphics[v.graphics_index & 15];
        case 0x3B4: case 0x3D4: return write ? (v.crtc_index = b) : v.crtc_index;
        case 0x3B5: case 0x3D5: return write ? (v.crtc[v.crtc_index & 31] = b) : v.crtc[v.crtc_index & 31];
        case 0x3BA: case 0x3DA:
            if (write) {
                v.feature = b;
                return 0;
            }
            return input_status(v);
        default: return 0xFF;
    }
}

}  // namespace

uint32_t vga_port(Device* device, uint32_t port, uint32_t size, int write, uint32_t value) {
    Vga& v = *static_cast<Vga*>(device->user);
    uint32_t result = 0;
    // Ascending order lets one word set index and data: 0F02h written to 3C4h selects sequencer
    // register 2, then stores 0Fh in it.
    for (uint32_t k = 0; k < size; ++k)
        result |= uint32_t{access(v, (port + k) & 0xFFFF, write, static_cast<uint8_t>(value >> (8 * k)))} << (8 * k);
    return result;
}

bool add_vga(Vga& v) {
    v.device = Device{};
    v.device.user = &v;
    v.device.port = vga_port;
    if (!AddRange(&v.device.ioranges, 0x3B4, 0x3B5) || !AddRange(&v.device.ioranges, 0x3BA, 0x3BA) ||
        !AddRange(&v.device.ioranges, 0x3C0, 0x3CF) || !AddRange(&v.device.ioranges, 0x3D4, 0x3D5) ||
        !AddRange(&v.device.ioranges, 0x3DA, 0x3DA))
        return false;
    return AddDevice(&v.device) == 1;
}

}  // namespace x86run::pc
