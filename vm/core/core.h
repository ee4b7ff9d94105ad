// Inside the virtual-machine core, for the core itself and for the driver, the tests, the
// benchmarks and the fuzz targets (embedders use vm.h): the tables the loop and the handlers call
// through (handlers, accessors, address calculators, memory), the call helpers, the accessor
// protocol, the run control that the loop shares with the handlers and the embedder's calls, the
// guarded doors into guest memory, the code fetch, the latched memory operand and the ports.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ops.h"
#include "optab.h"
#include "segments.h"
#include "vm.h"

// Handlers and operand accessors take nothing and return nothing; values travel in globals.
using Handler = void (*)();
using AddrCalc = uint32_t (*)();
using MemReader = uint64_t (*)(uint32_t address);
using MemWriter = void (*)(uint32_t address, uint64_t value);

// The call helpers: every function taken from one of the core's tables is called through them.
template <class Result>
inline Result _call(Result (*function)()) { return function(); }
inline uint64_t _call1p(MemReader function, uint32_t a) { return function(a); }
inline void _call2p(MemWriter function, uint32_t a, uint64_t b) { function(a, b); }

// Register file beyond the embedder's view (vm.h holds the rest).
extern long double fpuregs[8];

// Accessor protocol.
extern uint32_t rmpar;
extern uint32_t ddval;
extern long double fval;

// operand type x size x direction: element 16 * type + 2 * size + (0 get, 1 set).
extern const std::array<Handler, 512> rmcalltab;
// address size x mod x r/m: element 24 * adsize + 8 * mod + rm.
extern const std::array<AddrCalc, 72> addrcalltab;
// 4 * (device) + size code (0 byte, 1 word, 2 dword, 3 qword).
extern const std::array<MemReader, 8> memcalltabread;
extern const std::array<MemWriter, 8> memcalltabwrite;
// operation x dsize.
extern const std::array<std::array<Handler, 3>, FCNT - 1> x86calltab;
// The same rows, flat (element 4 * operation + dsize; the fourth column pads a row to four, so
// that the index is one scaled add), with a function that does nothing in place of every null:
// the loop dispatches through it without a test for a missing handler.
extern const std::array<Handler, 4 * (FCNT - 1)> x86looptab;
// The same layout with each operation's variant for operands that are all general registers
// (handlers/exec.h, registers_only), or its x86looptab handler where it has none.
extern const std::array<Handler, 4 * (FCNT - 1)> x86registertab;
// Whether an operation's row holds bodies (true) or only gen_calltab's empty stubs or nulls.
extern const std::array<bool, FCNT - 1> x86hasbody;
// NOP's one handler for all three sizes.
void x86_NOP();

// The row the machine executes for `table`[b]: the table's own, except for the few codes the
// tables leave undefined that a 386 runs as another form (undocumented.cpp). Only rows that
// end a walk with no operation and no flags can be such a code, so the common rows cost one test.
const OpEntry& undocumented_row(const OpEntry* table, uint32_t b);
inline const OpEntry& executed_row(const OpEntry* table, uint32_t b) {
    const OpEntry& e = table[b];
    if (e.op != 0 || e.next != nullptr || e.flags != 0) [[likely]] return e;
    return undocumented_row(table, b);
}
// Operations the machine runs that have no row in the operation list: numbered from FCNT - 1 on
// (beyond x86calltab), their handlers from machine_only_handler.
inline constexpr uint32_t SALC_OP = FCNT - 1;
Handler machine_only_handler(uint32_t op);

// Segment number of a single override bit (entry 2^k holds k); VMn_Init fills it.
extern uint8_t addrtabs[65];

// Pacing.
extern uint64_t lastdevicecontroltsc;
// The machine loop keeps guest memory, the code segment, the mode (wordsize) and the distance
// to the next device-service point in locals, and derives them afresh when this count of
// instructions runs out, or after a device-service call. Code that changes any of them while
// the loop runs (a write to cs, a device's access function, VMn_Init, VMn_Close) calls
// loop_resync(): the loop then derives them again after the current instruction.
extern uint64_t loopcountdown;
inline void loop_resync() { loopcountdown = 1; }
extern uint32_t lastsysrettsc;
void DeviceControl();

// Run control: a stop asked for by VMn_Stop, the interrupt request line, and the instruction
// clock (below) before which an interrupt waits (the instruction after sti, mov ss or pop ss
// runs first).
extern bool stop_requested;
extern bool irq_line;
extern uint64_t interrupt_shadow_end;

// ---- Calls into the embedder.
// tsc is the embedder's to write, so what the machine counts itself (a run's limit, the
// interrupt shadow) runs on the instruction clock: tsc less tsc_moved, everything that other
// than an instruction has added to tsc (a callback's or the host's writes, VMn_Init,
// VMn_Restore).
extern uint64_t tsc_moved;
inline uint64_t instruction_clock() { return tsc - tsc_moved; }
// Counts VMn_Init and VMn_Restore: a callback that moved it replaced the machine. (VMn_Close
// from inside an instruction lets it finish on the released memory, which reads 0xFF and
// drops writes, and the loop stops before the next.)
extern uint32_t machine_generation;
// Whether the loop is inside an instruction (its handler, its fault's entry, an interrupt's
// acknowledge and entry): a callback from there cannot be saved, and a machine replaced from
// there abandons the instruction.
extern bool in_instruction;
// Ends the current instruction without finishing or counting it: the machine it ran on is gone.
// Outside the loop's handlers (a fault's entry, an acknowledge) it returns, and the caller
// notices the new machine itself.
void abandon_instruction();

// Every call of an embedder's function goes through here: the loop resynchronises after it, what
// it did to tsc is no instruction, and if it replaced the machine from inside an instruction,
// the instruction ends there.
inline void after_embedder_call(uint32_t generation, uint64_t moved, uint64_t tsc_before) {
    tsc_moved = moved + (tsc - tsc_before);
    // A machine the callback replaced stands as it was given.
    if (generation == machine_generation) segments_follow_selectors();
    else if (in_instruction) abandon_instruction();
}
template <class Call>
inline auto embedder_call(Call call) {
    loop_resync();
    const uint32_t generation = machine_generation;
    const uint64_t moved = tsc_moved, tsc_before = tsc;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        after_embedder_call(generation, moved, tsc_before);
    } else {
        const auto result = call();
        after_embedder_call(generation, moved, tsc_before);
        return result;
    }
}

// A rep string instruction stopped between two iterations for the host's sake (a limit, a
// service point, a single step, a device access) goes on as the instruction it was, whatever its
// bytes have become since: the processor does not fetch it again. Only an interrupt or exception
// taken between iterations makes it start afresh from memory, as on the processor.
struct PendingRep {
    bool active;
    uint8_t mode, length, operand_size;
    uint16_t cs;
    uint32_t ip;  // the whole eip: in 32-bit code two reps 64 KiB apart are two instructions
    uint32_t flags, params, op;
};
extern PendingRep pending_rep;
// Called by a rep instruction that stops between iterations with eip back on its first byte;
// `length` is its length in bytes.
void note_pending_rep(uint32_t length);

// The return that VMn_CallFar / VMn_CallInt wait for: a far return or iret that lands on
// cs:eip with ss:esp where it was before the call (above it by n after retf n) ends the run with
// VM_STOP_RETURNED. eip and esp as the code and stack segments use them (16 bits of each in
// real mode).
struct CallWatch {
    bool armed;
    bool returned;
    uint16_t cs;
    uint32_t ip;
    uint16_t ss;
    uint32_t sp;
};
extern CallWatch call_watch;
// Whether VMn_Start or VMn_Run is running (a call from a hook or device function).
bool machine_running();
// Why the last run ended (VMn_Start says nothing; the fuzz target and tests look here).
extern int32_t last_run_reason;

// The bytes of the instruction at cs:ip (at most 15) and their count, without executing it, as
// the stream-order reader of vm/tables (layout.h) lays them out.
uint32_t instruction_bytes(uint16_t cs, uint32_t ip, uint8_t* bytes);
void WinControl();

// The arena.
extern uint8_t* _heap_addr;
extern uint32_t _heap_size;
extern uint32_t _heap_top;

// Bytes in the memory-type map; a granule index at or beyond it counts as RAM.
extern uint32_t vmmemtypetabsize;

// The A20 gate. With it off every linear address is taken modulo 1 MiB (a20_mask 0xFFFFF, else
// all ones). The fast paths below never wrap: they serve addresses under direct_end (vmmemsize,
// or at most 1 MiB with the gate off) and map granules under map_granules (those of the map, or
// only those below 1 MiB), so an access that reaches past them takes the guarded path, which
// wraps each byte. a20_update() derives both after the gate, the memory or the map changes.
extern uint64_t a20_mask;
extern uint32_t direct_end;
extern uint32_t map_granules;
void a20_update();

// Guest memory: the only place where a guest address meets host memory. Every byte at or
// beyond vmmemsize is unmapped: it reads as 0xFF and a write to it is dropped, also for the
// bytes of an access that starts inside and ends outside.
uint64_t guest_read_slow(uint32_t address, unsigned bytes);
void guest_write_slow(uint32_t address, unsigned bytes, uint64_t value);

template <unsigned Bytes>
inline uint64_t guest_read(uint32_t address) {
    if (uint64_t{address} + Bytes <= direct_end) {
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t value = 0;
            std::memcpy(&value, vmmemaddr + address, Bytes);
            return value;
        }
    }
    return guest_read_slow(address, Bytes);
}

template <unsigned Bytes>
inline void guest_write(uint32_t address, uint64_t value) {
    if (uint64_t{address} + Bytes <= direct_end) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(vmmemaddr + address, &value, Bytes);
            return;
        }
    }
    guest_write_slow(address, Bytes, value);
}

// The map byte of an address: 0 RAM, k + 1 device k.
inline uint8_t memory_type(uint32_t address) {
    // The shift is the embedder's to write; masked, a wrong one still indexes inside the map.
    const uint32_t granule = address >> (vmmemtypetabshf & 31);
    return granule < map_granules ? vmmemtypetab[granule] : 0;
}

// The third door into guest memory, for block moves (rep movs, rep stos): the host bytes of the
// `bytes` guest bytes from `address` when they all lie inside guest memory and in the granule of
// `address`, which must be plain RAM; null otherwise, and the caller takes the guarded path.
inline uint8_t* guest_block(uint32_t address, uint64_t bytes) {
    const uint64_t granule = uint64_t{1} << (vmmemtypetabshf & 31);
    const uint64_t in_granule = address & (granule - 1);
    if (memory_type(address) != 0 || uint64_t{address} + bytes > direct_end || in_granule + bytes > granule)
        return nullptr;
    return vmmemaddr + address;
}

// Code fetch at cs:ip. Code always comes from RAM; in a 16-bit code segment only the low 16 bits
// of eip take part.
template <unsigned Bytes>
inline uint32_t mem_code() {
    const uint32_t address = code_base() + (eip & code_ip_mask);
    eip += Bytes;
    return static_cast<uint32_t>(guest_read<Bytes>(address));
}
// The same fetch with cs's base from its cache, for the handlers' immediates and displacements:
// inside the loop the cache and the selector agree (segments_sync, segments_follow_selectors),
// and the hot path is spared the selector's arithmetic. Outside the loop mem_code is the one.
template <unsigned Bytes>
inline uint32_t loop_code() {
    const uint32_t address = segment_base_n(SREG_CS) + (eip & code_ip_mask);
    eip += Bytes;
    return static_cast<uint32_t>(guest_read<Bytes>(address));
}
inline uint32_t mem_code_b() { return mem_code<1>(); }
inline uint32_t mem_code_w() { return mem_code<2>(); }
inline uint32_t mem_code_d() { return mem_code<4>(); }

// The segment register of a memory operand: the override prefix if there is one, else
// `default_seg`. The machine loop keeps at most one override bit in the flags, the last prefix's.
inline uint32_t operand_segment(uint32_t default_seg) {
    const uint32_t overrides = (flags & F_SEGMASK) >> 5;
    return overrides ? addrtabs[overrides] : default_seg;
}
// Its base, latched in ea_base for the operand being resolved.
uint32_t addr_seg(uint32_t default_seg);

// The memory operand of the current instruction, latched when the loop resolves it: the segment
// base its calculator chose and its offset before the 16-bit wrap of the linear address (the
// offset itself in 16-bit addressing, the 32-bit sum in 32-bit addressing). Every calculator of
// addrcalltab leaves them here beside its result.
extern uint32_t ea_base;
// The segment register of the latched operand, whose limit and rights its accesses are
// checked against.
extern uint8_t ea_segment;
extern uint32_t ea_offset;
// The base register of the last SIB byte: a pop into memory addressed through esp uses esp as
// it is after the pop.
extern uint32_t ea_sib_base;

// eip of the current instruction's first byte, prefixes included: where a fault returns to.
extern uint32_t insn_eip;

// Raw memory access (memcalltabread / memcalltabwrite).
uint64_t _mem_read_b(uint32_t address);
uint64_t _mem_read_w(uint32_t address);
uint64_t _mem_read_d(uint32_t address);
uint64_t _mem_read_q(uint32_t address);
void _mem_write_b(uint32_t address, uint64_t value);
void _mem_write_w(uint32_t address, uint64_t value);
void _mem_write_d(uint32_t address, uint64_t value);
void _mem_write_q(uint32_t address, uint64_t value);
uint64_t dev_read_b(uint32_t address);
uint64_t dev_read_w(uint32_t address);
uint64_t dev_read_d(uint32_t address);
uint64_t dev_read_q(uint32_t address);
void dev_write_b(uint32_t address, uint64_t value);
void dev_write_w(uint32_t address, uint64_t value);
void dev_write_d(uint32_t address, uint64_t value);
void dev_write_q(uint32_t address, uint64_t value);

// The I/O ports: `bytes` is 1, 2 or 4; see DevicePort in vm.h for how an access reaches the
// devices. A port no device serves reads all ones and ignores writes.
uint32_t port_read(uint32_t port, unsigned bytes);
void port_write(uint32_t port, unsigned bytes, uint32_t value);

// Operand access as handlers use it: `desc` is an OpDesc, `size` a size code.
inline void operand_get(uint32_t desc, uint32_t size) {
    rmpar = (desc >> 8) & 0xFF;
    _call(rmcalltab[16 * (desc & 0xFF) + 2 * size]);
}
inline void operand_set(uint32_t desc, uint32_t size) {
    rmpar = (desc >> 8) & 0xFF;
    _call(rmcalltab[16 * (desc & 0xFF) + 2 * size + 1]);
}
