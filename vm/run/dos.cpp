// A DOS program on the machine core: the machine set up as a PC with DOS loaded, every vector
// pointing at an entry of the layer's own, and the services behind those entries. INT 21h is
// one table of functions (dos_int21.cpp) whose entries call the services of their owners: the
// console (dos_console.cpp), files and directories (dos_files.cpp), memory and processes
// (loader.cpp, dos_process.cpp), the devices and the clock (dos_devices.cpp), and the system's
// own state here (version, flags, country, disk space, the list of lists).
//
// A vector's default entry at F000:4n holds `int n`: the host handler of vector n serves it.
// A program's `int n` reaches the host handler directly while the vector table still points at
// that entry; once the program has set a vector of its own, its `int n` goes to the program's
// routine, and when that routine chains to the old vector (jmp far or pushf; call far), the
// entry's own `int n` brings the call back here, with the caller's frame on the stack.
#include "dos_registers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "firmware_trace.h"
#include "pc/debug_ports.h"

namespace x86run::dos {

uint16_t memory_top = 0xA000;
uint8_t dos_major = 3, dos_minor = 30;
Caller caller;
uint16_t last_error = 0;
SystemFlags system_flags;

namespace {

// The run's outcome, set by the service that ends it.
bool finished = false;
int exit_status = 0;
// Set by a service that moved the machine elsewhere (transfer()).
bool transferred = false;

// The list of lists (52h) and what it points at, in DOS's own segment: the first memory control
// block, the system file table, the current directory structure and the device chain. Programs
// walk them; nothing the guest writes there is read back.
constexpr uint16_t kSystemFileTable = 0x0100;
constexpr uint16_t kCurrentDirectories = 0x0400;
constexpr uint16_t kDeviceHeaders = 0x0600;  // CON, AUX, PRN, CLOCK$ after NUL in the list

void put_far(uint32_t at, uint16_t segment, uint16_t offset) {
    poke16(at, offset);
    poke16(at + 2, segment);
}
void put_name(uint32_t at, const char* name, uint32_t width) {
    for (uint32_t k = 0; k < width; ++k) poke8(at + k, static_cast<uint8_t>(*name ? *name++ : ' '));
}

void install_dos_tables() {
    const uint32_t lol = linear(kDosData, kListOfLists);
    poke16(lol - 2, kFirstBlock);
    put_far(lol + 0x00, 0xFFFF, 0xFFFF);  // no drive parameter blocks of real disks
    put_far(lol + 0x04, kDosData, kSystemFileTable);
    // The device chain: NUL (inside the list) -> CON -> AUX -> PRN -> CLOCK$ -> end.
    struct Header {
        const char* name;
        uint16_t attributes;
    };
    static const Header headers[] = {{"CON", 0x8013}, {"AUX", 0x8000}, {"PRN", 0xA0C0}, {"CLOCK$", 0x8008}};
    put_far(lol + 0x08, kDosData, kDeviceHeaders + 3 * 18);  // CLOCK$
    put_far(lol + 0x0C, kDosData, kDeviceHeaders);           // CON
    poke16(lol + 0x10, 512);                                  // the largest sector
    put_far(lol + 0x12, 0xFFFF, 0xFFFF);
    put_far(lol + 0x16, kDosData, kCurrentDirectories);
    put_far(lol + 0x1A, 0xFFFF, 0xFFFF);
    poke16(lol + 0x1E, 0);
    poke8(lol + 0x20, 3);        // block devices: A:, B:, C:
    poke8(lol + 0x21, kDrives);  // LASTDRIVE
    const uint32_t nul = lol + 0x22;
    put_far(nul, kDosData, kDeviceHeaders);
    poke16(nul + 4, 0x8004);
    put_name(nul + 10, "NUL", 8);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t h = linear(kDosData, static_cast<uint16_t>(kDeviceHeaders + 18 * k));
        if (k < 3) put_far(h, kDosData, static_cast<uint16_t>(kDeviceHeaders + 18 * (k + 1)));
        else put_far(h, 0xFFFF, 0xFFFF);
        poke16(h + 4, headers[k].attributes);
        put_name(h + 10, headers[k].name, 8);
    }
    // The system file table: one block of 20 files, the first three the standard devices.
    const uint32_t sft = linear(kDosData, kSystemFileTable);
    put_far(sft, 0xFFFF, 0xFFFF);
    poke16(sft + 4, 20);
    static const char* const devices[] = {"AUX", "CON", "PRN"};
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t e = sft + 6 + 0x35 * k;
        poke16(e + 0x00, 1);       // handles using it
        poke16(e + 0x02, 0x0002);  // open for reading and writing
        poke16(e + 0x05, k == 1 ? 0x80D3 : 0x80C0);
        put_far(e + 0x07, kDosData, static_cast<uint16_t>(kDeviceHeaders + 18 * (k == 1 ? 0 : k == 0 ? 1 : 2)));
        put_name(e + 0x20, devices[k], 11);
        poke16(e + 0x31, kShellPsp);
    }
    // The current directory structure: a root path per drive; only C: is a physical drive.
    for (uint32_t d = 0; d < kDrives; ++d) {
        const uint32_t c = linear(kDosData, static_cast<uint16_t>(kCurrentDirectories + 0x51 * d));
        const char path[4] = {static_cast<char>('A' + d), ':', '\\', 0};
        poke_bytes(c, path, 4);
        poke16(c + 0x43, d == 2 ? 0x4000 : 0);
        put_far(c + 0x45, 0xFFFF, 0xFFFF);
        poke16(c + 0x4F, 2);  // the backslash after the drive: what ".." may not go above
    }
}

// ---- what ends a program that has no handler of its own ----
// DOS's divide-overflow handler writes its message to the console, not to the program's
// standard output, and aborts the program as Ctrl-C does, which leaves a return code of 0.
void divide_overflow() {
    static const char message[] = "Divide overflow\r\n";
    err_bytes(reinterpret_cast<const uint8_t*>(message), sizeof message - 1);
    terminate(0);
}

// A fault the program did not handle: on a PC it would repeat for ever; here it ends the run.
void processor_fault(const char* what, uint16_t cs, uint16_t ip) {
    flush_trace();
    flush_out();
    std::fprintf(stderr, "x86run: %s at %04X:%04X\n", what, cs, ip);
    exit_status = kExitUnsupported;
    finished = true;
    VMn_Stop();
}

// ---- the BIOS's services ----
void video_service() {  // int 10h
    switch (ah()) {
        case 0x02: set_cursor(static_cast<uint8_t>(dx() >> 8), dl()); break;
        case 0x03:  // the cursor and its shape
            set_dx(cursor_position());
            set_cx(0x0607);
            break;
        case 0x0E: screen_out(al()); break;
        case 0x0F: set_ax(0x5003); set_bx(bx() & 0x00FF); break;  // 80 columns, mode 3, page 0
        default: unsupported(0x10);
    }
}

void keyboard_service() {  // int 16h
    switch (ah()) {
        case 0x00: case 0x10: set_ax(wait_key()); break;
        case 0x01: case 0x11:  // is a key waiting: ZF clear and the key in AX, not taken
            if (const std::optional<uint16_t> key = key_waiting()) {
                set_ax(*key);
                set_zero(false);
            } else {
                set_zero(true);
            }
            break;
        case 0x02: case 0x12: set_al(0); break;  // no shift key held
        default: unsupported(0x16);
    }
}

void clock_service() {  // int 1Ah
    if (ah() != 0x00) return unsupported(0x1A);
    const Ticks t = take_ticks();
    set_cx(static_cast<uint16_t>(t.count >> 16));
    set_dx(static_cast<uint16_t>(t.count & 0xFFFF));
    set_al(t.midnight);
}

// Vectors whose default routine does nothing but return, as the BIOS's and DOS's do: debug
// traps, the timer and keyboard hooks, the hardware interrupts (this machine raises none), the
// print-screen key, DOS's termination, Ctrl-C, critical-error and idle hooks.
bool returns_only(uint32_t v) {
    return v == 0x01 || v == 0x03 || v == 0x04 || v == 0x05 || v == 0x07 || (v >= 0x08 && v <= 0x0B) ||
           v == 0x0E || v == 0x0F || v == 0x1B || v == 0x1C || v == 0x22 || v == 0x28 ||
           (v >= 0x70 && v <= 0x77);
}

bool serve(uint32_t vector, uint16_t caller_cs, uint16_t caller_ip) {
    switch (vector) {
        case 0x00: divide_overflow(); return true;
        case 0x06: processor_fault("invalid opcode", caller_cs, caller_ip); return true;
        case 0x0C: processor_fault("stack fault", caller_cs, caller_ip); return true;
        case 0x0D: processor_fault("general protection fault", caller_cs, caller_ip); return true;
        case 0x10: video_service(); return true;
        case 0x11: set_ax(0x0021); return true;  // a colour screen and a maths-less 386
        case 0x12: set_ax(memory_top / 64); return true;
        case 0x16: keyboard_service(); return true;
        case 0x1A: clock_service(); return true;
        case 0x20: end_process(0, 0); return true;
        case 0x27: end_process(0, 3, static_cast<uint16_t>((dx() + 15u) / 16)); return true;
        case 0x21: dos_service(); return true;
        case 0x29: screen_out(al()); return true;
        case 0x2F: return true;  // nothing is installed: every installation check says so
        case 0x23: end_process(0, 1); return true;  // Ctrl-C's default: the program ends
        case 0x24: set_al(3); return true;          // a critical error's default: fail the call
        default:
            if (returns_only(vector)) return true;
            unsupported(vector);
            return true;
    }
}

// The flags a service reports in: the rest come back as the caller had them.
constexpr uint32_t kResultFlags = 0x08D5;  // CF, PF, AF, ZF, SF, OF

int on_interrupt(void*, uint32_t vector) {
    const uint16_t entry = entry_offset(vector);
    const bool from_entry = cpusregs[1] == kEntrySegment && (eip & 0xFFFF) == entry + 2u;
    transferred = false;
    if (!from_entry) {
        const uint32_t slot = 4 * vector;
        if (peek16(slot) != entry || peek16(slot + 2) != kEntrySegment) return VM_INT_NOT_MINE;
        caller = {cpusregs[1], static_cast<uint16_t>(eip), static_cast<uint16_t>(eflags), cpusregs[2],
                  static_cast<uint16_t>(cpuregs[4])};
        // The caller's int n is two bytes before where it resumes.
        serve(vector, cpusregs[1], static_cast<uint16_t>(eip - 2));
        return VM_INT_DONE;
    }
    // Reached through the vector: the caller's ip, cs and flags are on the stack. Serve, then
    // return there as an iret would, with the flags the service reports in.
    const uint32_t frame = linear(cpusregs[2], cpuregs[4] & 0xFFFF);
    const uint16_t ip = peek16(frame), cs = peek16(frame + 2), flags = peek16(frame + 4);
    caller = {cs, ip, flags, cpusregs[2], static_cast<uint16_t>(cpuregs[4] + 6)};
    // Only the flags this call reports count; before it they are the caller's.
    eflags = (eflags & ~kResultFlags) | (flags & kResultFlags);
    serve(vector, cs, ip);
    if (finished || transferred) return VM_INT_DONE;
    cpuregs[4] = (cpuregs[4] & 0xFFFF0000u) | ((cpuregs[4] + 6) & 0xFFFF);
    cpusregs[1] = cs;
    eip = ip;
    eflags = (flags & ~kResultFlags) | (eflags & kResultFlags) | 2u;
    return VM_INT_DONE;
}

// A program halted with interrupts enabled waits for the timer, which this machine lacks: the
// machine would idle for ever, so the run ends here.
bool halted_for_good = false;

void on_host_service(void*) {
    update_tick_count();
    if (vmhalted) {
        halted_for_good = true;
        VMn_Stop();
    }
}

// ---- the machine as DOS leaves it for a program ----
// call 5: the program's near call lands on the PSP's far call at 05h, whose target F01D:FEF0
// wraps to 0000:00C0, where DOS keeps a far jump to its dispatcher in place of vectors 30h-31h.
// The dispatcher drops the far call's return address, turns the near one into a far return to
// the PSP's segment, and serves function CL through int 21h; AX is not kept, as in DOS.
void install_call_five() {
    static const uint8_t dispatcher[] = {
        0x83, 0xC4, 0x02,  // add sp, 2           the far call's offset; its segment stays
        0x55,              // push bp
        0x89, 0xE5,        // mov bp, sp
        0x8B, 0x46, 0x02,  // mov ax, [bp+2]      the PSP's segment
        0x87, 0x46, 0x04,  // xchg ax, [bp+4]     ... swapped with the near call's offset
        0x89, 0x46, 0x02,  // mov [bp+2], ax      a far return frame: offset, segment
        0x5D,              // pop bp
        0x88, 0xCC,        // mov ah, cl
        0xCD, 0x21,        // int 21h
        0xCB,              // retf
    };
    const uint32_t at = linear(kEntrySegment, kCallFiveEntry);
    for (uint32_t k = 0; k < sizeof dispatcher; ++k) poke8(at + k, dispatcher[k]);
    poke8(0xC0, 0xEA);  // jmp far kEntrySegment:kCallFiveEntry
    poke16(0xC1, kCallFiveEntry);
    poke16(0xC3, kEntrySegment);
}

void install_vectors() {
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t at = linear(kEntrySegment, entry_offset(v));
        poke8(at, 0xCD);
        poke8(at + 1, static_cast<uint8_t>(v));
        poke8(at + 2, 0xCF);  // reached only if the host declines
        poke16(4 * v, entry_offset(v));
        poke16(4 * v + 2, kEntrySegment);
        VMn_SetIntHandler(v, on_interrupt, nullptr);
    }
    poke8(linear(kEntrySegment, kFarReturn), 0xCB);
    install_call_five();
}

void install_bios_data() {
    poke16(kBiosData + 0x10, 0x0021);         // equipment: colour 80x25, no maths unit
    poke16(kBiosData + 0x13, memory_top / 64);  // KiB of conventional memory
    poke8(kBiosData + 0x49, 3);               // video mode 3
    poke16(kBiosData + 0x4A, 80);             // columns
    poke16(kBiosData + 0x4C, 0x1000);         // bytes of a page
    poke16(kBiosData + 0x60, 0x0607);         // cursor shape
    poke16(kBiosData + 0x63, 0x3D4);          // CRT controller port
    poke8(kBiosData + 0x84, 24);              // rows less one
    poke16(kBiosData + 0x85, 16);             // character height
    update_tick_count();
}

// The host hook comes at the pacing points: every 64 Ki instructions, often enough to keep the
// tick count moving for programs that watch it, seldom enough to cost nothing.
constexpr uint32_t kDeviceInterval = 4095;
constexpr uint32_t kHostInterval = 15;

}  // namespace

// ---- shared helpers ----
std::string peek_string(uint32_t a, uint32_t limit) {
    std::string s;
    for (uint32_t n = 0; n < limit; ++n) {
        const uint8_t c = peek8(a + n);
        if (!c) break;
        s += static_cast<char>(c);
    }
    return s;
}
void poke_bytes(uint32_t a, const void* bytes, uint32_t n) {
    if (n == 0) return;  // a read of nothing may come with no buffer at all
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (a < vmmemsize && a <= kWrap && n <= vmmemsize - a && n <= kWrap + 1 - a) {
        std::memcpy(vmmemaddr + a, p, n);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) poke8(a + k, p[k]);
}
void peek_bytes(uint32_t a, void* bytes, uint32_t n) {
    if (n == 0) return;
    uint8_t* p = static_cast<uint8_t*>(bytes);
    if (a < vmmemsize && a <= kWrap && n <= vmmemsize - a && n <= kWrap + 1 - a) {
        std::memcpy(p, vmmemaddr + a, n);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) p[k] = peek8(a + k);
}

// ---- the system's own services ----
// Drive C:'s space, as the host has it below the root, in clusters of 32 KiB that DOS counts
// in 16 bits.
DiskSpace disk_space(uint8_t drive) {
    if (drive != 0 && drive != 3) return {};
    uint64_t free_bytes = 0, total_bytes = 0;
    root_space(free_bytes, total_bytes);
    constexpr uint64_t kCluster = 64 * 512;
    return {true, 64, 512, static_cast<uint16_t>(std::min<uint64_t>(free_bytes / kCluster, 0xFFFE)),
            static_cast<uint16_t>(std::min<uint64_t>(total_bytes / kCluster, 0xFFFE))};
}

// The United States' conventions (country code 1), the only country there is.
Result set_country(uint16_t code) { return code == 1 || code == 0 ? done() : failed(kFileNotFound); }
void country_information(uint8_t info[34]) {
    std::memset(info, 0, 34);
    info[0] = 0;  // month, day, year
    info[2] = '$';
    info[7] = ',';
    info[9] = '.';
    info[11] = '-';
    info[13] = ':';
    info[15] = 0;  // the currency symbol before the amount
    info[16] = 2;  // digits after the decimal point
    info[17] = 0;  // a 12-hour clock
    info[18] = kFarReturn & 0xFF;
    info[19] = kFarReturn >> 8;
    info[20] = kEntrySegment & 0xFF;
    info[21] = kEntrySegment >> 8;
    info[22] = ',';
}

ErrorDetail error_detail(uint16_t code) {
    struct Row {
        uint16_t code;
        ErrorDetail detail;
    };
    static const Row rows[] = {
        {kBadFunction, {7, 4, 1}},  {kFileNotFound, {8, 3, 2}},   {kPathNotFound, {8, 3, 2}}, {kTooManyFiles, {1, 4, 1}},
        {kAccessDenied, {3, 3, 2}}, {kBadHandle, {7, 4, 1}},      {kMcbDestroyed, {7, 5, 5}}, {kNoMemory, {1, 4, 5}},
        {kBadBlock, {7, 4, 5}},     {kBadEnvironment, {7, 4, 5}}, {kBadFormat, {9, 3, 1}},    {kBadAccess, {7, 4, 1}},
        {kBadDrive, {8, 3, 2}},     {kNoMoreFiles, {8, 3, 2}},    {kFileExists, {12, 3, 2}},
    };
    for (const Row& r : rows)
        if (r.code == code) return r.detail;
    return {13, 4, 1};
}

void transfer(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp, uint16_t flags) {
    cpusregs[1] = cs;
    eip = ip;
    cpusregs[2] = ss;
    cpuregs[4] = sp;
    eflags = flags | 2u;
    transferred = true;
}

void terminate(int status) {
    exit_status = status;
    finished = true;
    VMn_Stop();
}

// The line that names a missing service: the interrupt, AH, and AL where AL selects the function.
void unsupported(uint32_t vector) {
    static const uint8_t selects_by_al_21[] = {0x33, 0x43, 0x44, 0x4B, 0x57, 0x58, 0x5E, 0x5F, 0x65, 0x71, 0x6C};
    bool with_al = vector == 0x2F || vector == 0x15;
    if (vector == 0x21)
        for (const uint8_t f : selects_by_al_21) with_al = with_al || ah() == f;
    if (vector == 0x10) with_al = ah() == 0x10 || ah() == 0x11 || ah() == 0x12 || ah() == 0x1A || ah() == 0x4F;
    // The caller's place: after its int n, or (reached through the vector) in its frame.
    uint16_t cs = cpusregs[1], ip = static_cast<uint16_t>(eip - 2);
    if (cs == kEntrySegment && ip == entry_offset(vector)) {
        const uint32_t frame = linear(cpusregs[2], cpuregs[4] & 0xFFFF);
        ip = static_cast<uint16_t>(peek16(frame) - 2);
        cs = peek16(frame + 2);
    }
    flush_trace();
    flush_out();
    if (with_al)
        std::fprintf(stderr, "x86run: unsupported service int %02Xh ah=%02Xh al=%02Xh at %04X:%04X\n", vector, ah(), al(),
                     cs, ip);
    else
        std::fprintf(stderr, "x86run: unsupported service int %02Xh ah=%02Xh at %04X:%04X\n", vector, ah(), cs, ip);
    exit_status = kExitUnsupported;
    finished = true;
    VMn_Stop();
}

}  // namespace x86run::dos

namespace x86run {

int run_program(const Options& options) {
    using namespace dos;
    if (VMn_Init(0x100000, kDeviceInterval, kHostInterval, 12) != 1) {
        std::fprintf(stderr, "x86run: the machine could not be set up\n");
        return 1;
    }
    VMn_SetA20(0);  // as a PC's BIOS hands over to DOS
    // One run after another in a process (the fuzz target's) starts from the same state.
    finished = transferred = halted_for_good = false;
    exit_status = 0;
    system_flags = {};
    last_error = 0;
    reset_console();
    reset_clock();
    static pc::DebugPorts debug_ports;
    VMn_ForgetDevices();
    FreeHeap();
    if (options.debug_ports == 1 && !(CreateHeap(256) && pc::add_debug_ports(debug_ports)))
        return fail(kExitFailed, "the machine could not be set up");
    memory_top = static_cast<uint16_t>(options.memory_kb * 64);
    dos_major = options.dos_major;
    dos_minor = options.dos_minor;
    install_vectors();
    install_bios_data();
    init_blocks();
    if (!init_files(options.root)) {
        VMn_Close();
        return kExitRefused;
    }
    install_dos_tables();
    init_processes();
    if (!load_program(options)) {
        VMn_Close();
        return kExitRefused;
    }
    VMn_SetHostHookContext(on_host_service, nullptr);

    const uint64_t limit = options.max_instructions ? options.max_instructions : VM_NO_LIMIT;
    int32_t reason = VMn_Run(limit);
    int status = exit_status;
    flush_trace();
    if (!finished) {
        flush_out();
        if (reason == VM_STOP_LIMIT) {
            std::fprintf(stderr, "x86run: stopped after %llu instructions (--max-instructions) at %s\n",
                         static_cast<unsigned long long>(options.max_instructions), code_place(eip).c_str());
            status = kExitLimit;
        } else if (reason == VM_STOP_UNSUPPORTED) {
            status = fail_unsupported("the program");
        } else if (reason == VM_STOP_HALTED || halted_for_good) {
            std::fprintf(stderr, "x86run: the program halted at %s with nothing to wake it\n",
                         code_place(eip - 1).c_str());
            status = kExitUnsupported;
        } else {
            std::fprintf(stderr, "x86run: the run stopped at %s\n", code_place(eip).c_str());
            status = 1;
        }
    }
    VMn_SetHostHookContext(nullptr, nullptr);
    for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, nullptr, nullptr);
    pc::end_debug_line(debug_ports);
    VMn_Close();
    VMn_SetA20(1);
    VMn_ForgetDevices();
    FreeHeap();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "x86run: cannot write the output: %s\n", std::strerror(errno));
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace x86run
