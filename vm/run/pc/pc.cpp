#include "pc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace x86run::pc {
namespace {

Pc* the_pc = nullptr;  // callbacks of the chips take no context: the one PC of the process

void update_a20() { VMn_SetA20(the_pc->a20_by_kbc || the_pc->a20_by_port92); }

void request_reset() {
    the_pc->reset_requested = true;
    VMn_Stop();
}

// One byte from standard input when one is there, without waiting; false at its end or when
// nothing is ready.
bool poll_input(uint8_t& byte) {
    if (the_pc->input_ended) return false;
    pollfd fd{0, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) return false;
    const ssize_t n = read(0, &byte, 1);
    if (n <= 0) {
        the_pc->input_ended = true;
        return false;
    }
    return true;
}

void service(Device*) {
    Pc& pc = *the_pc;
    // Time: the instructions since the last service, or a whole interval while idling in hlt.
    const uint64_t ran = tsc - pc.time_tsc;
    pc.time += ran ? ran : kServiceInterval;
    pc.time_tsc = tsc;
    const uint64_t ticks = pc_ticks();
    // Several edges since the last service are one request: the controller latches one until
    // it is taken.
    if (pit_edges(pc.pit.counter[0], pc.last_pit_tick, ticks) > 0) pic_pulse(pc.pics, 0);
    pc.last_pit_tick = ticks;
    cmos_service(pc.cmos);
    // Input: a byte at a time, only when the last one has been taken.
    uint8_t byte;
    if (pc.serial_input && pc.uart.received.empty() && poll_input(byte)) uart_receive(pc.uart, byte);
    if (pc.keyboard_input && pc.kbc.output.empty() && poll_input(byte)) kbc_type(pc.kbc, byte);
    // A hlt with IF set that nothing can end: every request masked at the controller.
    if (vmhalted && (eflags & 0x200) && pc.pics.chip[0].imr == 0xFF) {
        pc.masked_halt = true;
        VMn_Stop();
    }
}

}  // namespace

uint64_t pc_time() { return the_pc ? the_pc->time + (tsc - the_pc->time_tsc) : 0; }
uint64_t pc_time_us() { return pc_time() * 1000000 / kInstructionsPerSecond; }
uint64_t pc_ticks() {
    const uint64_t t = pc_time();
    return t / kInstructionsPerSecond * 1193182 + t % kInstructionsPerSecond * 1193182 / kInstructionsPerSecond;
}

bool start_pc(Pc& pc, const PcConfig& config, std::string& error) {
    the_pc = &pc;
    VMn_ForgetDevices();
    FreeHeap();
    const uint64_t memory = uint64_t{config.memory_mb} << 20;
    if (memory > 0xFFFFFFFFu || VMn_Init(static_cast<uint32_t>(memory), kServiceInterval - 1, 0, 12) != 1 ||
        !CreateHeap(4096)) {
        error = "cannot obtain the guest's memory";
        return false;
    }
    if (!config.disk.empty()) {
        if (!ata_open(pc.disk, config.disk.c_str())) {
            error = std::strerror(errno);
            return false;
        }
        pc.has_disk = true;
    }
    pc.serial_input = config.serial_input;
    pc.keyboard_input = config.keyboard_input;
    pc.pics.output = [](bool level) { level ? VMn_RaiseIrq() : VMn_LowerIrq(); };
    pc.pit.now = pc_ticks;
    pc.kbc.set_a20 = [](bool on) {
        the_pc->a20_by_kbc = on;
        update_a20();
    };
    pc.kbc.reset = request_reset;
    pc.kbc.irq1 = [] { pic_pulse(the_pc->pics, 1); };
    pc.cmos.now_us = pc_time_us;
    pc.cmos.irq8 = [] { pic_pulse(the_pc->pics, 8); };
    cmos_configure(pc.cmos, config.memory_mb * 1024, pc.has_disk, pc.disk.cylinders, pc.disk.heads,
                   pc.disk.sectors_per_track);
    pc.uart.send = [](uint8_t b) { std::fputc(b, stdout); };
    pc.uart.irq = [](bool level) { pic_set_line(the_pc->pics, 4, level); };
    pc.disk.irq = [](bool level) { pic_set_line(the_pc->pics, 14, level); };
    pc.vga.now_us = pc_time_us;
    pc.port92.set_a20 = [](bool on) {
        the_pc->a20_by_port92 = on;
        update_a20();
    };
    pc.port92.reset = request_reset;
    VMn_SetA20(1);

    bool added = add_pics(pc.pics) && add_pit(pc.pit) && add_kbc(pc.kbc) && add_cmos(pc.cmos) &&
                 add_uart(pc.uart) && add_vga(pc.vga) && add_system_control(pc.port92) &&
                 add_post_ports(pc.post, config.post_ports, true);
    if (added && config.debug_ports) added = add_debug_ports(pc.debug);
    if (added && pc.has_disk) added = add_ata(pc.disk);
    if (!added) {
        error = "cannot register the PC's devices";
        return false;
    }
    pc.pit.device.service = service;
    return true;
}

void stop_pc(Pc& pc) {
    end_debug_line(pc.debug);
    ata_close(pc.disk);
    VMn_SetIrqAck(nullptr, nullptr);
    VMn_LowerIrq();
    VMn_ForgetDevices();
    FreeHeap();
    VMn_SetA20(1);
    the_pc = nullptr;
}

}  // namespace x86run::pc
