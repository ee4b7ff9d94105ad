// Processes as DOS keeps them: the resident shell every program descends from, the current
// PSP, EXEC (load and run, load for a debugger, load an overlay), the ends of a program and
// the return code its parent reads with 4Dh.
//
// A child started by EXEC runs on the same machine as its parent: the parent's stack is saved
// in its PSP (2Eh), the child's PSP keeps the parent's return address as its int 22h vector
// (0Ah), and the end of the child frees what it owned, restores the vectors and the parent's
// stack, and jumps to that address, as DOS does.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dos.h"

namespace x86run::dos {

uint16_t psp;
uint32_t dta;

namespace {

// The last child's return code and how it ended, read once by 4Dh.
uint16_t return_code = 0;

uint16_t parent_of(uint16_t process) { return peek16(linear(process, 0x16)); }

// A process whose parent is itself is the shell: its end is the end of the run.
bool is_shell(uint16_t process) { return parent_of(process) == process; }

struct ExecBlock {
    uint16_t environment;
    uint32_t tail, fcb1, fcb2;  // linear addresses
};

ExecBlock exec_block(uint32_t at) {
    auto far = [&](uint32_t k) { return linear(peek16(at + k + 2), peek16(at + k)); };
    return {peek16(at), far(2), far(6), far(10)};
}

// Reads and checks the program at `path`; 0 or an error code.
uint16_t read_image(const std::string& path, Image& image, std::string& full_path) {
    std::vector<uint8_t> bytes;
    if (const uint16_t error = read_program(path, bytes, full_path)) return error;
    return check_image(std::move(bytes), full_path, image).empty() ? 0 : kBadFormat;
}

}  // namespace

Result exec_program(bool run, const std::string& path, uint32_t block_at, std::optional<uint16_t>& largest_free) {
    Image image;
    std::string full_path;
    if (const uint16_t error = read_image(path, image, full_path)) return failed(error);
    const ExecBlock block = exec_block(block_at);
    const uint16_t parent = psp;
    const std::vector<std::string> variables =
        environment_variables(block.environment ? block.environment : peek16(linear(parent, 0x2C)));
    const uint16_t environment = build_environment(variables, full_path, parent);
    if (!environment) return failed(kNoMemory);
    uint16_t largest = 0;
    allocate_block(0xFFFF, 0, largest);
    if (image.min_paragraphs > largest) {
        free_block(environment);
        largest_free = largest;
        return failed(kNoMemory);
    }
    const auto paragraphs = static_cast<uint16_t>(std::min<uint32_t>(image.max_paragraphs, largest));
    const uint16_t child = allocate_block(paragraphs, parent, largest);
    set_block_owner(environment, child);
    set_block_owner(child, child);

    std::string tail(128, '\0');
    peek_bytes(block.tail, tail.data(), 128);
    uint8_t fcb1[16], fcb2[16];
    peek_bytes(block.fcb1, fcb1, 16);
    peek_bytes(block.fcb2, fcb2, 16);
    // The parent comes back where it called, with its stack as it is after the call.
    poke16(linear(parent, 0x2E), caller.sp);
    poke16(linear(parent, 0x30), caller.ss);
    poke16(0x22 * 4, caller.ip);
    poke16(0x22 * 4 + 2, caller.cs);
    build_psp(child, paragraphs, parent, environment, tail, fcb1, fcb2);
    inherit_handles(parent, child);
    const auto load = static_cast<uint16_t>(child + 0x10);
    Start start = place_image(image, load, load, child, paragraphs);
    psp = child;
    dta = linear(child, 0x80);
    if (run) {
        start_registers(child, start);
        transfer(start.cs, start.ip, start.ss, start.sp, 0x0202);
        return done();
    }
    // For a debugger: the child's stack holds the AX it starts with; its ss:sp and cs:ip go
    // into the parameter block.
    start.sp = static_cast<uint16_t>(start.sp - 2);
    poke16(linear(start.ss, start.sp), 0);
    poke16(block_at + 0x0E, start.sp);
    poke16(block_at + 0x10, start.ss);
    poke16(block_at + 0x12, start.ip);
    poke16(block_at + 0x14, start.cs);
    return done();
}

// 4B03h: an overlay at the segment the block names, relocated by its factor; nothing runs.
Result exec_overlay(const std::string& path, uint32_t block_at) {
    Image image;
    std::string full_path;
    if (const uint16_t error = read_image(path, image, full_path)) return failed(error);
    const uint16_t segment = peek16(block_at), relocation = peek16(block_at + 2);
    if (image.exe) {
        place_image(image, segment, relocation, 0, 0);
    } else {
        poke_bytes(linear(segment, 0), image.bytes.data(), image.load_bytes);
    }
    return done();
}

uint16_t take_return_code() {
    const uint16_t code = return_code;
    return_code = 0;
    return code;
}

// A copy of the current PSP at `segment`, its vectors 22h-24h the ones set now.
void create_psp(uint16_t segment) {
    uint8_t bytes[0x100];
    peek_bytes(linear(psp, 0), bytes, sizeof bytes);
    poke_bytes(linear(segment, 0), bytes, sizeof bytes);
    for (uint32_t v = 0; v < 3; ++v) {
        poke16(linear(segment, 0x0A + 4 * v), peek16(4 * (0x22 + v)));
        poke16(linear(segment, 0x0C + 4 * v), peek16(4 * (0x22 + v) + 2));
    }
}

void init_processes() {
    // The shell: its own parent, with the standard handles every program inherits.
    const uint8_t none[16] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const uint16_t environment = shell_environment();
    const std::string variables = std::string("COMSPEC=C:\\COMMAND.COM") + '\0' + "PATH=C:\\" + '\0' + '\0';
    poke_bytes(linear(environment, 0), variables.data(), static_cast<uint32_t>(variables.size()));
    build_psp(kShellPsp, kShellParagraphs, kShellPsp, environment, std::string(1, '\0'), none, none);
    standard_handles(kShellPsp);
    psp = kShellPsp;
    return_code = 0;
}

void end_process(uint8_t code, uint8_t how, uint16_t keep) {
    const uint16_t child = psp, parent = parent_of(child);
    // The shell's end, or that of the program x86run started, is the end of the run.
    if (is_shell(child) || parent == 0 || parent == kShellPsp) return terminate(code);
    const uint32_t p = linear(child, 0);
    if (how == 3) {
        uint16_t largest = 0;
        resize_block(child, std::max<uint16_t>(keep, 6), largest);
    } else {
        close_handles_of(child);
        free_blocks_of(child);
    }
    const uint16_t ip = peek16(p + 0x0A), cs = peek16(p + 0x0C);
    for (uint32_t v = 0; v < 3; ++v) {
        poke16(4 * (0x22 + v), peek16(p + 0x0A + 4 * v));
        poke16(4 * (0x22 + v) + 2, peek16(p + 0x0C + 4 * v));
    }
    return_code = static_cast<uint16_t>(how << 8 | code);
    psp = parent;
    dta = linear(parent, 0x80);
    transfer(cs, ip, peek16(linear(parent, 0x30)), peek16(linear(parent, 0x2E)), 0x0202);
}

}  // namespace x86run::dos
