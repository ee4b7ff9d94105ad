// --rom and --bios: firmware run on a minimal PC of our own. An option ROM is initialised the
// way a BIOS's power-on self test does it (a far call of offset 3 of its image), with a vector
// table, a BIOS data area of an 80x25 colour text screen, the screen itself as plain RAM and a
// serial port whose output is ours to show; a BIOS image is mapped under 1 MiB and started at
// the reset vector.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_trace.h"
#include "modes.h"
#include "vm.h"

namespace x86run {
namespace {

// Firmware may loop for ever waiting for hardware that is not there; this ends it when the
// user gives no limit of their own.
constexpr uint64_t kDefaultFirmwareLimit = 50'000'000;

constexpr uint32_t kMemorySize = 0x100000;
constexpr uint16_t kBiosSegment = 0xF000;
constexpr uint16_t kIdleStub = 0xFF50;  // cli; hlt: where the host's calls start from
constexpr uint16_t kIretStub = 0xFF53;  // every vector's default handler, where the IBM BIOS had it
constexpr uint16_t kStackSegment = 0x8000;
constexpr uint32_t kTextScreen = 0xB8000;
constexpr uint32_t kMonoScreen = 0xB0000;
constexpr uint32_t kBiosData = 0x400;
constexpr uint32_t kSerialBase = 0x3F8;

std::string quoted(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A file name as messages show it: quoted, its unprintable bytes escaped.
std::string named(const std::string& path) {
    std::string text = "'";
    text += quoted(path);
    text += '\'';
    return text;
}

int refuse(const std::string& message) {
    std::fprintf(stderr, "x86run: %s\n", message.c_str());
    return kExitRefused;
}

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

// ---- The serial port: an 8250-class UART at 3F8h whose transmitter is standard output. ----
// The divisor latch (LCR bit 7) is kept apart from the data register, so that a firmware that
// sets the line speed sends no bytes by it.
struct Uart {
    uint8_t divisor_low = 12, divisor_high = 0;  // 9600 baud
    uint8_t interrupt_enable = 0, line_control = 3, modem_control = 0, scratch = 0;
    bool ends_line = true;  // the last byte sent was a line end (or none was sent)
};
Uart uart;

uint8_t uart_byte(uint32_t reg, bool write, uint8_t value) {
    const bool latch = uart.line_control & 0x80;
    switch (reg) {
        case 0:
            if (latch) return write ? (uart.divisor_low = value) : uart.divisor_low;
            if (write) {
                std::fputc(value, stdout);
                uart.ends_line = value == '\n';
            }
            return 0;  // nothing received
        case 1:
            if (latch) return write ? (uart.divisor_high = value) : uart.divisor_high;
            return write ? (uart.interrupt_enable = value & 0x0F) : uart.interrupt_enable;
        case 2: return 0x01;  // no interrupt pending; writes (the FIFO control) change nothing
        case 3: return write ? (uart.line_control = value) : uart.line_control;
        case 4: return write ? (uart.modem_control = value & 0x1F) : uart.modem_control;
        case 5: return 0x60;  // transmitter empty, no data received
        case 6: return 0xB0;  // carrier, data set ready and clear to send: a terminal is there
        default: return write ? (uart.scratch = value) : uart.scratch;
    }
}

uint32_t uart_port(Device*, uint32_t port, uint32_t size, int write, uint32_t value) {
    uint32_t result = 0;
    for (uint32_t k = 0; k < size; ++k) {
        const uint8_t byte = uart_byte((port + k - kSerialBase) & 7, write, static_cast<uint8_t>(value >> (8 * k)));
        result |= uint32_t{byte} << (8 * k);
    }
    return result;
}

// ---- The POST ports of --bios: each byte written shows on standard error with its port. ----
// A word written to P whose port P + 1 is listed too reaches here whole; it shows as its bytes.
uint32_t post_port(Device*, uint32_t port, uint32_t size, int write, uint32_t value) {
    if (!write) return 0xFFFFFFFF;
    for (uint32_t k = 0; k < size; ++k) {
        char line[24];
        const int n =
            std::snprintf(line, sizeof line, "post %Xh: %02X\n", (port + k) & 0xFFFF, (value >> (8 * k)) & 0xFF);
        write_after_instruction(line, static_cast<size_t>(n));
    }
    return 0;
}

Device uart_device{};
Device post_device{};

// A machine with 1 MiB of RAM and the devices of both modes; `post_ports` empty for --rom.
bool start_machine(const std::vector<uint32_t>& post_ports) {
    VMn_ForgetDevices();
    FreeHeap();
    // No device service and no host hook: a hlt then ends the run, as nothing could wake it.
    // The range nodes: the serial port's and one a POST port, with room for their alignment.
    const uint32_t heap = static_cast<uint32_t>(1 + 2 * sizeof(Range) * (post_ports.size() + 1));
    if (VMn_Init(kMemorySize, 9999, 0, 12) != 1 || !CreateHeap(heap)) {
        std::fprintf(stderr, "x86run: cannot obtain the guest's memory\n");
        return false;
    }
    uart = Uart{};
    uart_device = Device{};
    uart_device.port = uart_port;
    AddRange(&uart_device.ioranges, kSerialBase, kSerialBase + 7);
    AddDevice(&uart_device);
    if (!post_ports.empty()) {
        post_device = Device{};
        post_device.port = post_port;
        for (const uint32_t port : post_ports) AddRange(&post_device.ioranges, port, port);
        AddDevice(&post_device);
    }
    return true;
}

// ---- The minimal BIOS around an option ROM. ----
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
        put_word(vector * 4, kIretStub);
        put_word(vector * 4 + 2, kBiosSegment);
    }

    // The BIOS data area of a PC/AT with 640 KiB, COM1 and a colour adapter in mode 3.
    put_word(kBiosData + 0x00, kSerialBase);   // COM1
    put_word(kBiosData + 0x10, 0x0020);        // equipment: 80x25 colour, no diskette drive
    put_word(kBiosData + 0x13, 640);           // KiB of conventional memory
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
    if (!uart.ends_line) std::fputc('\n', stdout);
    if (separate) std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    uart.ends_line = true;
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
                refuse("unknown register '" + quoted(reg) +
                       "' for --int (ax, bx, ..., al, ah, ..., eax, ..., ds, es, fs, gs, ss, flags)");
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
std::string where(uint32_t back = 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", cpusregs[1], (eip - back) & 0xFFFF);
    return text;
}

// The exit status of a run that ended with `reason` where a return (or a halt) was due.
int report_stop(int32_t reason, const char* what, const Options& options) {
    flush_trace();
    std::fflush(stdout);
    switch (reason) {
        case VM_STOP_LIMIT:
            std::fprintf(stderr, "x86run: %s stopped after %llu instructions (%s) at %s\n", what,
                         static_cast<unsigned long long>(firmware_limit(options)),
                         options.max_instructions ? "--max-instructions"
                                                  : "the default limit; --max-instructions sets another",
                         where().c_str());
            return kExitLimit;
        case VM_STOP_HALTED:
            std::fprintf(stderr, "x86run: %s halted at %s with nothing to wake the machine\n", what, where(1).c_str());
            return 1;
        default:
            std::fprintf(stderr, "x86run: %s stopped at %s\n", what, where().c_str());
            return 1;
    }
}

int finish(int status) {
    flush_trace();
    VMn_SetTraceHook(nullptr, nullptr);
    VMn_Close();
    VMn_ForgetDevices();
    FreeHeap();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "x86run: cannot write the output: %s\n", std::strerror(errno));
        return status == 0 ? 1 : status;
    }
    return status;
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

}  // namespace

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
    if (!start_machine({})) return 1;
    install_bios();
    std::memcpy(&guest_byte(at), image.data(), length);

    cpusregs[1] = kBiosSegment;
    eip = kIdleStub;
    cpusregs[2] = kStackSegment;
    cpuregs[4] = 0;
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
        print_screen(true);
        if (reason != VM_STOP_RETURNED) {
            char what[32];
            std::snprintf(what, sizeof what, "the call of int %02Xh", call.vector);
            return finish(report_stop(reason, what, options));
        }
    }
    return finish(0);
}

int run_bios(const Options& options) {
    std::vector<uint8_t> image;
    std::string error;
    if (!read_file(options.bios, kMemorySize, image, error)) return refuse(error);
    if (image.empty()) return refuse(named(options.bios) + " is empty");
    if (image.size() > kMemorySize)
        return refuse(named(options.bios) + " is larger than 1 MiB, the space it must fit below");
    for (const uint32_t port : options.post_ports)
        if (port > 0xFFFF) return refuse("bad port " + std::to_string(port) + " for --post-port (0 to FFFFh)");
    if (!start_machine(options.post_ports)) return 1;
    std::memcpy(&guest_byte(kMemorySize - static_cast<uint32_t>(image.size())), image.data(), image.size());

    // The processor's state after reset; dx holds a 386's component and revision.
    for (uint32_t& r : cpuregs) r = 0;
    cpuregs[2] = 0x0308;
    for (uint16_t& s : cpusregs) s = 0;
    cpusregs[1] = 0xF000;
    eip = 0xFFF0;
    eflags = 2;
    const uint64_t limit = firmware_limit(options);
    const int32_t reason = VMn_Run(limit);
    if (reason == VM_STOP_HALTED) return finish(0);
    return finish(report_stop(reason, "the BIOS image", options));
}

}  // namespace x86run
