// --rom and --bios. An option ROM is initialised on a minimal PC of our own the way a BIOS's
// power-on self test does it (a far call of offset 3 of its image), with a vector table, a BIOS
// data area of an 80x25 colour text screen, the screen itself as plain RAM and a serial port
// whose output is ours to show. A BIOS image runs on the PC of pc/pc.h, mapped under 1 MiB and
// started at the reset vector.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware.h"
#include "firmware_trace.h"
#include "modes.h"
#include "pc/pc.h"
#include "vm.h"

namespace x86run {
namespace firmware {

int refuse(const std::string& message) { return fail(kExitRefused, message); }

// Reads at most `limit` bytes; a longer file is reported by a size of limit + 1.
bool read_file(const std::string& path, uint32_t limit, std::vector<uint8_t>& bytes, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + named(path) + ": " + std::strerror(errno);
        return false;
    }
    bytes.resize(uint64_t{limit} + 1);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file);
    const int saved = errno;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + named(path) + ": " + std::strerror(saved);
        return false;
    }
    bytes.resize(got);
    return true;
}

uint8_t& guest_byte(uint32_t address) { return vmmemaddr[address]; }
void put_word(uint32_t address, uint16_t value) {
    guest_byte(address) = static_cast<uint8_t>(value);
    guest_byte(address + 1) = static_cast<uint8_t>(value >> 8);
}
uint16_t get_word(uint32_t address) { return static_cast<uint16_t>(guest_byte(address) | guest_byte(address + 1) << 8); }

// The serial port of --rom, and the whole PC of --bios; one of them runs at a time.
pc::Uart rom_uart;
pc::DebugPorts debug_ports;
pc::Pc* bios_pc = nullptr;  // the PC of --bios or --boot while it runs
pc::Uart& uart() { return bios_pc ? bios_pc->uart : rom_uart; }

// The machine of --rom: 1 MiB of RAM, the serial port and the debug ports.
bool start_machine(bool with_debug_ports) {
    VMn_ForgetDevices();
    FreeHeap();
    // No device service and no host hook: a hlt then ends the run, as nothing could wake it.
    if (VMn_Init(kMemorySize, 9999, 0, 12) != 1 || !CreateHeap(1024)) {
        fail(kExitFailed, "cannot obtain the guest's memory");
        return false;
    }
    rom_uart = pc::Uart{};
    rom_uart.send = [](uint8_t b) { std::fputc(b, stdout); };
    if (!pc::add_uart(rom_uart) || (with_debug_ports && !pc::add_debug_ports(debug_ports))) {
        fail(kExitFailed, "cannot register the devices");
        return false;
    }
    return true;
}

// ---- The minimal BIOS around an option ROM. ----
// Vectors whose default does nothing but return, as a BIOS's do: the video service of a PC
// without a video BIOS (a serial console's ROM chains to it), the keyboard's break and the
// timer's hooks, the user's alarm, the second interrupt controller's requests. The vectors of
// the first controller's requests (08h-0Fh) are also the processor's exceptions, and this
// machine raises no requests: an entry there is a fault, and stops.
bool returns_only(uint32_t v) { return v == 0x10 || v == 0x1B || v == 0x1C || v == 0x4A || (v >= 0x70 && v <= 0x77); }

void install_bios() {
    const uint32_t bios = uint32_t{kBiosSegment} * 16;
    guest_byte(bios + kIdleStub) = 0xFA;      // cli
    guest_byte(bios + kIdleStub + 1) = 0xF4;  // hlt
    guest_byte(bios + kIretStub) = 0xCF;      // iret
    // The reset vector, the release date and the model byte of an AT, where ROMs look for them.
    const uint8_t reset[] = {0xEA, kIdleStub & 0xFF, kIdleStub >> 8, 0x00, 0xF0};
    std::memcpy(&guest_byte(bios + 0xFFF0), reset, sizeof reset);
    std::memcpy(&guest_byte(bios + 0xFFF5), "01/01/90", 8);
    guest_byte(bios + 0xFFFE) = 0xFC;

    for (uint32_t vector = 0; vector < 256; ++vector) {
        guest_byte(bios + kDefaultHandlers + vector) = 0xF4;  // hlt
        put_word(vector * 4, returns_only(vector) ? kIretStub : static_cast<uint16_t>(kDefaultHandlers + vector));
        put_word(vector * 4 + 2, kBiosSegment);
    }

    // The BIOS data area of a PC/AT with 640 KiB, COM1 and a colour adapter in mode 3.
    put_word(kBiosData + 0x00, kSerialBase);   // COM1
    put_word(kBiosData + 0x10, 0x0020);        // equipment: 80x25 colour, no diskette drive
    put_word(kBiosData + 0x0E, kEbdaSegment);  // the extended BIOS data area
    put_word(kBiosData + 0x13, 639);           // KiB of conventional memory, below the EBDA
    guest_byte(kEbdaSegment * 16u) = 1;        // the EBDA's size in KiB
    guest_byte(kBiosData + 0x49) = 3;          // video mode
    put_word(kBiosData + 0x4A, 80);            // columns
    put_word(kBiosData + 0x4C, 0x1000);        // bytes of a page (80x25x2, rounded up as the BIOS does)
    put_word(kBiosData + 0x4E, 0);             // offset of the active page
    put_word(kBiosData + 0x60, 0x0607);        // cursor shape
    guest_byte(kBiosData + 0x62) = 0;          // active page
    put_word(kBiosData + 0x63, 0x3D4);         // CRT controller
    guest_byte(kBiosData + 0x65) = 0x29;       // mode control: 80 columns, video on, blink
    guest_byte(kBiosData + 0x66) = 0x30;       // palette
    guest_byte(kBiosData + 0x84) = 24;         // rows - 1
    put_word(kBiosData + 0x85, 16);            // character height
    guest_byte(kBiosData + 0x87) = 0x60;       // EGA information: 256 KiB of video memory
    guest_byte(kBiosData + 0x88) = 0x09;       // EGA switches: a colour display
    guest_byte(kBiosData + 0x89) = 0x11;       // VGA active, 400 lines

    for (uint32_t cell = 0; cell < 80 * 25; ++cell) put_word(kTextScreen + 2 * cell, 0x0720);
}

// The text screen as the BIOS data area describes it: its non-blank rows, trailing blanks
// dropped. A NUL is shown as a blank and the other control codes, which the adapter shows as
// glyphs, as '.'.
void print_screen(bool separate) {
    const uint32_t base = guest_byte(kBiosData + 0x49) == 7 ? kMonoScreen : kTextScreen;
    uint32_t columns = get_word(kBiosData + 0x4A), rows = guest_byte(kBiosData + 0x84) + 1u;
    if (columns == 0 || columns > 132) columns = 80;
    if (rows < 2 || rows > 60) rows = 25;
    const uint32_t start = base + (get_word(kBiosData + 0x4E) & 0x7FFF);
    std::string text;
    for (uint32_t row = 0; row < rows; ++row) {
        std::string line;
        for (uint32_t column = 0; column < columns; ++column) {
            const uint32_t at = start + 2 * (row * columns + column);
            const uint8_t c = at < kMemorySize ? guest_byte(at) : 0;
            line += c == 0 ? ' ' : c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) text += line + '\n';
    }
    if (text.empty()) return;
    if (!uart().ends_line) std::fputc('\n', stdout);
    if (separate) std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    uart().ends_line = true;
}

// A register of --int by name: its slot and the bits it covers.
struct RegisterName {
    const char* name;
    uint32_t* slot32;
    uint16_t* slot16;
    unsigned shift, bits;
};
const RegisterName* find_register(const std::string& text) {
    static const RegisterName names[] = {
        {"eax", &cpuregs[0], nullptr, 0, 32}, {"ecx", &cpuregs[1], nullptr, 0, 32},
        {"edx", &cpuregs[2], nullptr, 0, 32}, {"ebx", &cpuregs[3], nullptr, 0, 32},
        {"esp", &cpuregs[4], nullptr, 0, 32}, {"ebp", &cpuregs[5], nullptr, 0, 32},
        {"esi", &cpuregs[6], nullptr, 0, 32}, {"edi", &cpuregs[7], nullptr, 0, 32},
        {"ax", &cpuregs[0], nullptr, 0, 16},  {"cx", &cpuregs[1], nullptr, 0, 16},
        {"dx", &cpuregs[2], nullptr, 0, 16},  {"bx", &cpuregs[3], nullptr, 0, 16},
        {"sp", &cpuregs[4], nullptr, 0, 16},  {"bp", &cpuregs[5], nullptr, 0, 16},
        {"si", &cpuregs[6], nullptr, 0, 16},  {"di", &cpuregs[7], nullptr, 0, 16},
        {"al", &cpuregs[0], nullptr, 0, 8},   {"cl", &cpuregs[1], nullptr, 0, 8},
        {"dl", &cpuregs[2], nullptr, 0, 8},   {"bl", &cpuregs[3], nullptr, 0, 8},
        {"ah", &cpuregs[0], nullptr, 8, 8},   {"ch", &cpuregs[1], nullptr, 8, 8},
        {"dh", &cpuregs[2], nullptr, 8, 8},   {"bh", &cpuregs[3], nullptr, 8, 8},
        {"es", nullptr, &cpusregs[0], 0, 16}, {"ss", nullptr, &cpusregs[2], 0, 16},
        {"ds", nullptr, &cpusregs[3], 0, 16}, {"fs", nullptr, &cpusregs[4], 0, 16},
        {"gs", nullptr, &cpusregs[5], 0, 16}, {"flags", &eflags, nullptr, 0, 16},
    };
    for (const RegisterName& r : names)
        if (text == r.name) return &r;
    return nullptr;
}

// Checks every --int before anything runs, so that a mistake in the last one costs no run.
bool check_int_calls(const std::vector<IntCall>& calls) {
    for (const IntCall& call : calls) {
        if (call.vector > 0xFF) {
            refuse("bad vector " + std::to_string(call.vector) + " for --int (0 to FFh)");
            return false;
        }
        for (const auto& [reg, value] : call.registers) {
            const RegisterName* r = find_register(reg);
            if (!r) {
                refuse("unknown register " + named(reg) +
                       " for --int (ax, bx, ..., al, ah, ..., eax, ..., ds, es, fs, gs, ss, flags)");
                return false;
            }
            if (r->bits < 32 && value >> r->bits) {
                char text[16];
                std::snprintf(text, sizeof text, "%Xh", value);
                refuse(std::string("value ") + text + " does not fit " + reg + " for --int");
                return false;
            }
        }
    }
    return true;
}

void load_registers(const IntCall& call) {
    for (const auto& [reg, value] : call.registers) {
        const RegisterName* r = find_register(reg);
        if (r->slot16) {
            *r->slot16 = static_cast<uint16_t>(value);
            continue;
        }
        const uint32_t mask = r->bits == 32 ? 0xFFFFFFFF : ((1u << r->bits) - 1) << r->shift;
        uint32_t v = (*r->slot32 & ~mask) | ((value << r->shift) & mask);
        if (r->slot32 == &eflags) v |= 2;  // the bit that always reads 1
        *r->slot32 = v;
    }
}

uint64_t firmware_limit(const Options& options) {
    return options.max_instructions ? options.max_instructions : kDefaultFirmwareLimit;
}

// cs:ip of the machine, less `back` bytes (a halted machine's ip is past its hlt).
std::string where(uint32_t back) { return code_place(eip - back); }

// A run that halted in the default handler of a vector: the vector's number, or -1 for a halt
// elsewhere.
int default_handler_vector() {
    const uint32_t ip = (eip - 1) & 0xFFFF;
    if (cpusregs[1] != kBiosSegment || ip < kDefaultHandlers || ip > kDefaultHandlers + 0xFFu) return -1;
    return static_cast<int>(ip - kDefaultHandlers);
}

// The interrupt that reached a default handler: its frame popped, so that cs:ip, sp and the
// flags are the interrupted code's; the message names the int instruction itself when the
// return address follows one, else the place the fault or request came at.
int fail_default_handler(int vector, const char* what) {
    const uint32_t frame = uint32_t{cpusregs[2]} * 16 + (cpuregs[4] & 0xFFFF);
    const uint16_t ip = get_word(frame), cs = get_word(frame + 2);
    eflags = get_word(frame + 4) | 2;
    cpuregs[4] = (cpuregs[4] & 0xFFFF0000) | ((cpuregs[4] + 6) & 0xFFFF);
    cpusregs[1] = cs;
    eip = ip;
    const uint32_t code = uint32_t{cs} * 16;
    const auto at = [&](uint16_t offset) { return guest_byte((code + offset) & (kMemorySize - 1)); };
    uint16_t from = ip;
    if (at(static_cast<uint16_t>(ip - 2)) == 0xCD && at(static_cast<uint16_t>(ip - 1)) == vector)
        from = static_cast<uint16_t>(ip - 2);
    else if ((vector == 3 && at(static_cast<uint16_t>(ip - 1)) == 0xCC) || (vector == 4 && at(static_cast<uint16_t>(ip - 1)) == 0xCE))
        from = static_cast<uint16_t>(ip - 1);
    char vector_text[8];
    std::snprintf(vector_text, sizeof vector_text, "%02Xh", vector);
    return fail(kExitUnsupported, std::string(what) + ": interrupt " + vector_text + " at " + place(cs, from) +
                                      " has no handler (its vector is x86run's default); " + registers_text());
}

// The exit status of a run that ended with `reason` where a return (or a halt) was due.
int report_stop(int32_t reason, const char* what, const Options& options) {
    flush_trace();
    std::fflush(stdout);
    switch (reason) {
        case VM_STOP_LIMIT:
            return fail(kExitLimit, std::string(what) + " stopped after " + std::to_string(firmware_limit(options)) +
                                        " instructions (" +
                                        (options.max_instructions ? "--max-instructions"
                                                                  : "the default limit; --max-instructions sets another") +
                                        ") at " + where());
        case VM_STOP_HALTED:
            if (const int vector = default_handler_vector(); vector >= 0) return fail_default_handler(vector, what);
            return fail(kExitFailed, std::string(what) + " halted at " + where(1) + " with nothing to wake the machine");
        case VM_STOP_UNSUPPORTED:
            return fail_unsupported(what);
        case VM_STOP_TRIPLE_FAULT:
            return fail(kExitUnsupported, std::string(what) + " caused a triple fault at " + where());
        default:
            return fail(kExitFailed, std::string(what) + " stopped at " + where());
    }
}

int finish(int status) {
    pc::end_debug_line(debug_ports);
    flush_trace();
    VMn_SetTraceHook(nullptr, nullptr);
    VMn_Close();
    VMn_ForgetDevices();
    FreeHeap();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int status_of_write = fail(kExitFailed, std::string("cannot write the output: ") + std::strerror(errno));
        return status == 0 ? status_of_write : status;
    }
    return status;
}

// What an --int call left: its registers on a line of their own, then each --dump of it, 16
// bytes a line with their text.
void print_call_result(const IntCall& call) {
    if (!uart().ends_line) std::fputc('\n', stdout);
    uart().ends_line = true;
    std::printf("\nint %02Xh returned %s\n", call.vector, registers_text().c_str());
    for (const Dump& dump : call.dumps) {
        for (uint32_t line = 0; line < dump.length; line += 16) {
            const uint16_t offset = static_cast<uint16_t>(dump.offset + line);
            std::string hex, text;
            for (uint32_t k = line; k < line + 16 && k < dump.length; ++k) {
                const uint32_t address = uint32_t{dump.segment} * 16 + ((dump.offset + k) & 0xFFFF);
                const uint8_t b = guest_byte(address & (kMemorySize - 1));
                char cell[4];
                std::snprintf(cell, sizeof cell, " %02X", b);
                hex += cell;
                text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            }
            std::printf("%s %-48s  %s\n", place(dump.segment, offset).c_str(), hex.c_str(), text.c_str());
        }
    }
}

// The reason an image is no option ROM, or an empty string.
std::string option_rom_problem(const std::vector<uint8_t>& image) {
    if (image.size() < 3 || image[0] != 0x55 || image[1] != 0xAA) return "no option ROM signature (55 AA)";
    const uint32_t length = image[2] * 512u;
    if (length == 0) return "its length byte is 0";
    if (image.size() < length) {
        return "its header declares " + std::to_string(length) + " bytes, the file has " +
               std::to_string(image.size());
    }
    uint8_t sum = 0;
    for (uint32_t k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + image[k]);
    if (sum != 0) {
        char text[80];
        std::snprintf(text, sizeof text, "its bytes sum to %02Xh, not 00h (bad checksum)", sum);
        return text;
    }
    return {};
}

}  // namespace firmware

using namespace firmware;

int run_rom(const Options& options) {
    std::vector<uint8_t> image;
    std::string error;
    if (!read_file(options.rom, 255 * 512, image, error)) return refuse(error);
    if (const std::string problem = option_rom_problem(image); !problem.empty())
        return refuse(named(options.rom) + " is not an option ROM: " + problem);
    const uint32_t length = image[2] * 512u;
    const uint32_t at = options.rom_segment * 16;
    if (options.rom_segment > 0xFFFF || at < 0x600 || at + length > uint32_t{kBiosSegment} * 16) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "--at %Xh: the ROM's %u bytes must lie between 00600h and F0000h", options.rom_segment,
                      length);
        return refuse(text);
    }
    if (!check_int_calls(options.int_calls)) return kExitRefused;
    if (!start_machine(options.debug_ports == 1)) return kExitFailed;
    install_bios();
    std::memcpy(&guest_byte(at), image.data(), length);

    cpusregs[1] = kBiosSegment;
    eip = kIdleStub;
    cpusregs[2] = kStackSegment;
    cpuregs[4] = kStackTop;
    const uint64_t limit = firmware_limit(options);
    int32_t reason = VMn_CallFar(static_cast<uint16_t>(options.rom_segment), 3, limit);
    flush_trace();
    if (reason != VM_STOP_RETURNED) {
        print_screen(false);
        return finish(report_stop(reason, "the ROM's initialisation", options));
    }
    print_screen(false);
    for (const IntCall& call : options.int_calls) {
        load_registers(call);
        reason = VMn_CallInt(call.vector, limit);
        flush_trace();
        if (reason != VM_STOP_RETURNED) {
            print_screen(true);
            char what[32];
            std::snprintf(what, sizeof what, "the call of int %02Xh", call.vector);
            return finish(report_stop(reason, what, options));
        }
        print_call_result(call);
        print_screen(true);
    }
    return finish(0);
}

// --screen: the text screen printed each time it has changed and then stayed as it is for
// kScreenStillUs of machine time, checked at the host-service points.
constexpr uint64_t kScreenStillUs = 500'000;
struct ScreenWatch {
    uint64_t printed_hash = 0, seen_hash = 0, seen_since_us = 0;
    bool printed_once = false;
};
ScreenWatch screen_watch;

void firmware::start_screen_watch() {
    screen_watch = ScreenWatch{};
    VMn_SetHostHookContext([](void*) { watch_screen(); }, nullptr);
}

uint64_t screen_hash() {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t k = 0; k < 80 * 25 * 2; ++k) h = (h ^ guest_byte(kTextScreen + k)) * 1099511628211ull;
    return h;
}

void firmware::watch_screen() {
    const uint64_t now = pc::pc_time_us(), h = screen_hash();
    if (h != screen_watch.seen_hash) {
        screen_watch.seen_hash = h;
        screen_watch.seen_since_us = now;
        return;
    }
    if (now - screen_watch.seen_since_us < kScreenStillUs) return;
    if (screen_watch.printed_once && h == screen_watch.printed_hash) return;
    flush_trace();
    print_screen(screen_watch.printed_once);
    screen_watch.printed_hash = h;
    screen_watch.printed_once = true;
}

// Why a run of the PC ended, said on standard error, and its exit status.
int firmware::report_pc_stop(int32_t reason, pc::Pc& pc, const char* what, const Options& options) {
    if (pc.reset_requested) return fail(0, std::string(what) + " asked for a processor reset at " + where() + "; the run ends");
    // A PC resets on a triple fault (its shutdown cycle), as it does on a reset request.
    if (reason == VM_STOP_TRIPLE_FAULT)
        return fail(0, std::string(what) + " caused a triple fault at " + where() + ": the PC resets; the run ends");
    if (pc.masked_halt)
        return fail(0, std::string(what) + " halted at " + where(1) + " with every interrupt masked; the run ends");
    if (reason == VM_STOP_HALTED) {
        if (const int vector = default_handler_vector(); vector >= 0) return fail_default_handler(vector, what);
        return fail(0, std::string(what) + " halted at " + where(1) + " with interrupts off; the run ends");
    }
    if (reason == VM_STOP_LIMIT) {
        const uint64_t limit = options.max_instructions ? options.max_instructions : kDefaultBiosLimit;
        return fail(kExitLimit, std::string(what) + " stopped after " + std::to_string(limit) + " instructions (" +
                                    (options.max_instructions ? "--max-instructions"
                                                              : "the default limit; --max-instructions sets another") +
                                    ") at " + where());
    }
    return report_stop(reason, what, options);
}

// Loads `path` at `at`, at most `limit` bytes; a message, or an empty string.
std::string load_rom_file(const std::string& path, uint32_t at, uint32_t limit, const char* what) {
    std::vector<uint8_t> image;
    std::string error;
    if (!read_file(path, limit, image, error)) return error;
    if (image.empty()) return named(path) + " is empty";
    if (image.size() > limit) return named(path) + " is larger than " + what;
    std::memcpy(&guest_byte(at), image.data(), image.size());
    return {};
}

int run_bios(const Options& options) {
    using namespace firmware;
    std::vector<uint8_t> image;
    std::string error;
    if (!read_file(options.bios, kMemorySize, image, error)) return refuse(error);
    if (image.empty()) return refuse(named(options.bios) + " is empty");
    if (image.size() > kMemorySize)
        return refuse(named(options.bios) + " is larger than 1 MiB, the space it must fit below");

    static pc::Pc pc;
    pc = pc::Pc{};
    pc::PcConfig config;
    config.memory_mb = options.memory_mb;
    config.post_ports = options.post_ports;
    config.debug_ports = options.debug_ports == 1;
    config.disk = options.disk;
    config.serial_input = options.serial;
    config.keyboard_input = !options.serial;
    if (!pc::start_pc(pc, config, error)) {
        const bool bad_disk = !options.disk.empty() && !pc.has_disk;
        VMn_Close();
        pc::stop_pc(pc);
        if (bad_disk) return refuse("cannot use " + named(options.disk) + " as a disk: " + error);
        return fail(kExitFailed, error);
    }
    bios_pc = &pc;
    std::memcpy(&guest_byte(kMemorySize - static_cast<uint32_t>(image.size())), image.data(), image.size());
    if (!options.vga.empty()) {
        // Option ROMs lie in C0000h-DFFFFh; a VGA BIOS at its start.
        if (const std::string problem = load_rom_file(options.vga, 0xC0000, 0x20000, "128 KiB, the room for option ROMs");
            !problem.empty()) {
            pc::stop_pc(pc);
            bios_pc = nullptr;
            return refuse(problem);
        }
    }
    if (options.screen) {
        start_screen_watch();
    }

    // The processor's state after reset; dx holds a 386's component and revision.
    for (uint32_t& r : cpuregs) r = 0;
    cpuregs[2] = 0x0308;
    for (uint16_t& s : cpusregs) s = 0;
    cpusregs[1] = 0xF000;
    eip = 0xFFF0;
    eflags = 2;
    const int32_t reason = VMn_Run(options.max_instructions ? options.max_instructions : kDefaultBiosLimit);
    flush_trace();
    VMn_SetHostHookContext(nullptr, nullptr);
    print_screen(options.screen);
    pc::end_debug_line(pc.debug);
    const int status = report_pc_stop(reason, pc, "the BIOS", options);
    const int result = finish(status);
    pc::stop_pc(pc);
    bios_pc = nullptr;
    return result;
}

}  // namespace x86run
