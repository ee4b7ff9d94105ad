// The machine's life cycle and its fetch-decode-dispatch loop with the two pacing hooks.
#include "core.h"
#include "decoded.h"
#include "handlers/exec.h"
#include "layout.h"
#include "paging.h"
#include "protected.h"

int32_t vmrun;
int32_t vmhalted;
uint32_t insn_eip;
uint8_t* iotab;
uint64_t tsc;
uint32_t devicecontrolfreq;
uint32_t sysretfreq;
uint64_t lastdevicecontroltsc;
uint32_t lastsysrettsc;

namespace {

void (*host_hook)();
void (*host_hook_with_context)(void*);
void* host_hook_context;

// loadall (0F 05 on a 286, 0F 07 on a 386) loads the whole machine state from a table, which
// the machine does not model; the tables leave both undefined, so the walk would skip them
// like prefixes. A walk that starts on one stops the run instead. Only the decode that misses
// the cache looks: such bytes are never kept.
template <class ByteAt>
inline void check_loadall(ByteAt byte_at, uint32_t ip) {
    if (byte_at(ip) == 0x0F && (byte_at(ip + 1) | 2) == 0x07) exec::stop_unsupported();
}

// Walks on from `ip` until a walk yields an operation or the length limit is reached, the
// prefixes accumulating in the flags: the rest of an instruction whose first walk (from `start`,
// with `walked_flags`) ended without one, or the whole of it with `ip` = `start` and no flags.
// The limit is the processor's longest instruction (kMaxInstructionBytes): a run of prefixes or
// undefined codes ends there, so that the loop always reaches the pacing hooks.
// A segment override replaces any earlier one: the processor uses the last. `byte_at(ip)`
// reads the code byte at ip. Leaves the decode state and eip in the globals; returns whether an
// operation was decoded in full.
template <class ByteAt>
inline bool decode_prefixed(ByteAt byte_at, uint32_t start, uint32_t ip, uint32_t walked_flags) {
    const uint32_t end = start + kMaxInstructionBytes;
    Gathered g{.flags = walked_flags};
    const OpEntry* table = nullptr;
    while (g.op == 0 && ip != end) {
        check_loadall(byte_at, ip);
        table = mainoptab;
        g.params = 0;
        do {
            const OpEntry& e = executed_row(table, byte_at(ip));
            ++ip;
            if (e.flags & F_SEGMASK) g.flags &= ~F_SEGMASK;
            table = walk_step<false>(g, e);
        } while (table && ip != end);
    }
    curroptab = table;
    flags = g.flags;
    params = g.params;
    funcindex = g.op;
    eip = ip;
    return g.op != 0 && table == nullptr;
}

// In a code segment that lies wholly in guest memory.
[[gnu::noinline]] bool decode_after_prefix(const uint8_t* segment, uint32_t start, uint32_t ip,
                                           uint32_t walked_flags) {
    return decode_prefixed([segment](uint32_t at) { return segment[static_cast<uint16_t>(at)]; },
                           start, ip, walked_flags);
}

// In one that reaches beyond it, or in protected mode: every byte through the guarded read
// (unmapped bytes read 0xFF), checked against the code segment's limit.
bool decode_checked(uint32_t segment_base, uint32_t start) {
    const uint32_t mask = code_ip_mask, limit = segs[SREG_CS].limit;
    return decode_prefixed(
        [segment_base, mask, limit](uint32_t at) {
            if ((at & mask) > limit) [[unlikely]] exec::raise_fault_code(exec::GENERAL_PROTECTION, 0);
            return static_cast<uint8_t>(guest_read<1>(segment_base + (at & mask)));
        },
        start, start, 0);
}

void release_memory() {
    FreeMem(vmmemaddr);
    FreeMem(vmmemtypetab);
    FreeMem(iotab);
    vmmemaddr = nullptr;
    vmmemtypetab = nullptr;
    iotab = nullptr;
    // Nothing is left to reach: every guest access now reads 0xFF and writes nothing.
    vmmemsize = 0;
    vmmemtypetabsize = 0;
    a20_update();
}

}  // namespace

uint64_t tsc_moved;
uint32_t machine_generation;
bool in_instruction;
PendingRep pending_rep;

int32_t VMn_Init(uint32_t memory_size, uint32_t device_interval, uint32_t host_interval,
                 uint32_t granule_shift) {
    if (memory_size <= 0xFFFFF || granule_shift >= 32) return 0;
    // One map byte per granule and one for the end: the count must fit the map's 32-bit size.
    const uint64_t map_size = (uint64_t{memory_size} >> granule_shift) + 1;
    if (map_size > UINT32_MAX) return 0;
    loop_resync();
    release_memory();
    vmrun = 0;
    ++machine_generation;  // an instruction running now belongs to the old machine
    pending_rep.active = false;
    // tsc's reset is no instruction: the run or the callback around this call accounts for it,
    // and the shadow closes on the clock as it stands.
    const uint64_t clock = instruction_clock();

    vmmemaddr = static_cast<uint8_t*>(AllocMem(memory_size));
    if (!vmmemaddr) return -1;
    vmmemsize = memory_size;
    vmmemtypetabshf = granule_shift;
    vmmemtypetab = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(map_size)));
    if (!vmmemtypetab) {
        release_memory();
        return -1;
    }
    vmmemtypetabsize = static_cast<uint32_t>(map_size);
    a20_update();
    iotab = static_cast<uint8_t*>(AllocMem(0x10000));
    if (!iotab) {
        release_memory();  // a machine without its port map must not keep the other blocks
        return -1;
    }

    cpusregs[1] = 0xF000;
    eip = 0xF000;
    segments_reset();
    triple_fault = false;
    unsupported_stop = false;
    // The flags and the vector table as the processor has them after reset.
    eflags = exec::ALWAYS_ONE;
    vmidtbase = 0;
    vmidtlimit = 0x3FF;
    vmgdtbase = 0;
    vmgdtlimit = 0xFFFF;
    tsc = 0;
    for (uint32_t k = 0; k <= 6; ++k) addrtabs[1u << k] = static_cast<uint8_t>(k);
    wordsize = 0;
    vmhalted = 0;
    irq_line = false;
    interrupt_shadow_end = clock;
    call_watch = {};
    vmrun = 1;
    devicecontrolfreq = device_interval;
    sysretfreq = host_interval;
    lastdevicecontroltsc = 0;
    lastsysrettsc = 0;
    return 1;
}

void VMn_Close() {
    loop_resync();
    release_memory();
    vmrun = 0;
    pending_rep.active = false;
}

void VMn_SetHostHook(void (*hook)()) {
    host_hook = hook;
    host_hook_with_context = nullptr;
}

constexpr auto kLoopSizes = decode_size_table<vm_address_size_of>();

namespace {

// The direct address of A0-A3 (the loop has placed the slot beside the accumulator as the
// listing places it): a 16- or 32-bit offset by the address size, in ds or the override.
uint32_t resolve_direct_address() {
    ea_offset = adsize != 0 ? mem_code<layout::direct_address_width(true)>()
                            : mem_code<layout::direct_address_width(false)>();
    addr_seg(3);
    return ea_offset;
}

// The loop's cache of decoded instructions, for one mode (wordsize) at a time.
alignas(64) DecodedInstruction decode_cache[decoded::kEntries];
uint32_t decode_cache_mode;

void use_decode_cache_for(uint32_t mode) {
    if (mode == decode_cache_mode) return;
    std::memset(decode_cache, 0, sizeof decode_cache);
    decode_cache_mode = mode;
}

// Everything the loop derives from a walk that gathered `f`, `p` and `op` over `length` bytes:
// operand placement, the two sizes, the memory operand's calculator, the handler.
void decode_into(DecodedInstruction& d, uint32_t f, uint32_t p, uint32_t op, uint32_t length,
                 const DecodeSizes* sizes) {
    d.length = static_cast<uint8_t>(length);
    // The sizes below come from the walk's own bits; the handlers read F_DP as the operand size.
    d.flags = wordsize ? f ^ F_DP : f;
    d.params = p;
    d.op = op;
    // The r/m half to slot 0 and the reg half to slot 1, swapped by F_DIR. Both slots are
    // written: the other half is 0 or the ModRM reg operand, which no handler of a one-operand
    // form reads.
    const uint32_t dir = (f / F_DIR) & 1;
    d.param[dir] = p & 0xFFFF;
    d.param[dir ^ 1] = p >> 16;
    const DecodeSizes s = sizes[f & 7];
    d.operand_size = static_cast<uint8_t>(s.operand);
    d.address_size = static_cast<uint8_t>(s.address);
    d.resolve = nullptr;
    if ((p & 0xF0) == OPD_MEMORY) {
        // The calculator of the form fetches the SIB and displacement bytes and latches the
        // segment base and offset.
        d.resolve = addrcalltab[s.address * 24 + 8 * (p & 3) + ((p >> 8) & 7)];
    } else if (f & F_MOFFS) {
        d.param[(f & F_DIR) ? 0 : 1] = s.address != 0 ? OPD_MOFFS32 : OPD_MOFFS16;
        d.resolve = resolve_direct_address;
    }
    // Operations without handlers are skipped (their slots do nothing); they still count.
    const size_t slot = 4 * size_t{op} + s.operand;
    if (op >= FCNT - 1) [[unlikely]] d.handler = machine_only_handler(op);
    else d.handler = exec::registers_only(f, d.param[0], d.param[1]) ? x86registertab[slot] : x86looptab[slot];
}

// An instruction once it is decoded: the decode state into the globals, the memory operand
// resolved once before the handler runs, the handler.
[[gnu::always_inline]] inline void run_decoded(const DecodedInstruction& d, uint32_t start) {
    eip = start + d.length;
    flags = d.flags;
    params = d.params;
    funcindex = d.op;
    param[0] = d.param[0];
    param[1] = d.param[1];
    dsize = d.operand_size;
    adsize = d.address_size;
    const Handler handler = d.handler;
    if (d.resolve) _call(d.resolve);
    _call(handler);
}

// The instruction at `start`, met for the first time or changed since: walked, kept in `slot`
// where it fits (key `key`), and run.
[[gnu::noinline]] void decode_and_run(const uint8_t* segment, uint32_t start, const DecodeSizes* sizes,
                                      uint32_t prefix_room, DecodedInstruction& slot, uint64_t key) {
    // The flags of an instruction start from 0, and the first walk cannot reach the length
    // limit, so it needs neither the segment-override rule nor a limit test.
    const auto byte_at = [segment](uint32_t at) { return segment[static_cast<uint16_t>(at)]; };
    check_loadall(byte_at, start);
    Gathered g;
    const OpEntry* table = walk_step<false>(g, executed_row(mainoptab, segment[static_cast<uint16_t>(start)]));
    uint32_t ip = start + 1;
    while (table) {
        table = walk_step<false>(g, executed_row(table, segment[static_cast<uint16_t>(ip)]));
        ++ip;
    }
    // A prefix: the next walks, here while a whole walk fits within the length limit
    // (`prefix_room` bytes from the start); a segment override replaces an earlier one.
    while (g.op == 0 && ip - start <= prefix_room) {
        check_loadall(byte_at, ip);
        const OpEntry& e = executed_row(mainoptab, segment[static_cast<uint16_t>(ip)]);
        ++ip;
        if (e.flags & F_SEGMASK) g.flags &= ~F_SEGMASK;
        g.params = 0;
        table = walk_step<false>(g, e);
        while (table) {
            table = walk_step<false>(g, executed_row(table, segment[static_cast<uint16_t>(ip)]));
            ++ip;
        }
    }
    if (g.op == 0) {
        // An instruction cut off by the length limit is counted but not run.
        if (!decode_after_prefix(segment, start, ip, g.flags)) return;
        g = {.flags = flags, .params = params, .op = funcindex};
        ip = eip;
    }
    const uint32_t length = ip - start;
    const uint32_t ip16 = start & 0xFFFF;
    DecodedInstruction scratch;
    const bool keep = length <= decoded::kMaxKeptLength && ip16 <= decoded::kLastKeptIp;
    DecodedInstruction& d = keep ? slot : scratch;
    decode_into(d, g.flags, g.params, g.op, length, sizes);
    if (keep) {
        d.key = key;
        d.mask = decoded::mask_of(length);
        d.bytes = decoded::word_at(segment + ip16) & d.mask;
    }
    run_decoded(d, start);
}

// The rep instruction stopped at cs:ip between two iterations, as it was decoded: its next
// iterations. Returns whether the countdown goes on after it.
bool resume_pending_rep(const DecodeSizes* sizes) {
    DecodedInstruction d;
    const PendingRep r = pending_rep;
    pending_rep.active = false;  // the handler notes it again if it stops once more
    decode_into(d, r.flags, r.params, r.op, r.length, sizes);
    const uint32_t start = eip;
    insn_eip = start;
    run_decoded(d, start);
    ++tsc;
    return --loopcountdown != 0;
}

// Runs instructions from code segment `cs`, which lies wholly in guest memory at `segment`,
// until the countdown ends.
[[gnu::noinline]] void run_in_segment(const uint8_t* segment, uint32_t cs, const DecodeSizes* sizes,
                                     uint32_t prefix_room) {
    const uint64_t segment_key = decoded::segment_key(cs);
    const uint32_t segment_base = cs * 16;
    do {
        const uint32_t start = eip;
        insn_eip = start;
        const uint32_t ip16 = start & 0xFFFF;
        DecodedInstruction& d = decode_cache[(segment_base + ip16) % decoded::kEntries];
        const uint64_t key = decoded::key_of(segment_key, ip16);
        // A key that matches was kept at an ip of at most kLastKeptIp: its word lies in the segment.
        if (d.key == key && (decoded::word_at(segment + ip16) & d.mask) == d.bytes) [[likely]]
            run_decoded(d, start);
        else
            decode_and_run(segment, start, sizes, prefix_room, d, key);
        ++tsc;
        // No test of vmrun here: whatever clears it while instructions run (VMn_Close, a
        // device's access function) also ends the countdown, and the caller tests it.
    } while (--loopcountdown != 0);
}

// In protected mode every byte of an instruction lies within the code segment's limit, its
// displacement and immediates too (#GP(0) before it runs). The walk has checked its own bytes;
// the rest are read only where the instruction may end within the longest one's reach of the limit.
void check_fetch_limit(uint32_t start) {
    const uint32_t offset = start & code_ip_mask, limit = segs[SREG_CS].limit;
    if (uint64_t{offset} + kMaxInstructionBytes - 1 <= limit) [[likely]] return;
    uint8_t bytes[kMaxInstructionBytes];
    if (uint64_t{offset} + instruction_bytes(cpusregs[1], start, bytes) - 1 > limit)
        exec::raise_fault_code(exec::GENERAL_PROTECTION, 0);
}

// The same for a code segment that reaches beyond guest memory, or in protected mode: every
// byte goes through the guarded read, and nothing is kept.
void run_checked(uint32_t segment_base, const DecodeSizes* sizes) {
    do {
        const uint32_t start = eip;
        insn_eip = start;
        if (decode_checked(segment_base, start)) {
            if (protected_mode()) check_fetch_limit(start);
            DecodedInstruction d;
            decode_into(d, flags, params, funcindex, eip - start, sizes);
            run_decoded(d, start);
        }
        ++tsc;
    } while (--loopcountdown != 0 && vmrun);
}

// Instructions until the next device-service point: after the one that makes
// tsc - lastdevicecontroltsc exceed devicecontrolfreq (at least one more instruction).
uint64_t instructions_to_service() {
    const uint64_t since = tsc - lastdevicecontroltsc;
    return since > devicecontrolfreq ? 1 : uint64_t{devicecontrolfreq} + 1 - since;
}

}  // namespace

uint64_t loopcountdown;

// The embedder's side of running: stop requests, breakpoints, the interrupt line, the trace
// hook and the host hook with its context.
bool stop_requested;
bool irq_line;
uint64_t interrupt_shadow_end;
CallWatch call_watch;

namespace {

bool running;
VMIrqAck irq_ack;
void* irq_ack_context;
// At most one of the two is set.
VMTraceHook trace_hook;
VMLinearTraceHook linear_trace_hook;
void* trace_context;
bool tracing() { return trace_hook || linear_trace_hook; }

// The offset and linear address of the next instruction: eip as the code segment uses it, and
// the segment's base added.
uint32_t code_offset() { return eip & code_ip_mask; }
uint32_t code_linear() { return segment_base_n(SREG_CS) + code_offset(); }

constexpr unsigned kMaxBreakpoints = 16;
// On a selector and offset, or (`linear`) on a linear address alone.
struct Breakpoint {
    bool linear;
    uint16_t cs;
    uint32_t at;
};
Breakpoint breakpoints[kMaxBreakpoints];
unsigned breakpoint_count;

bool at_breakpoint() {
    const uint32_t offset = code_offset(), linear = code_linear();
    for (unsigned k = 0; k < breakpoint_count; ++k) {
        const Breakpoint& b = breakpoints[k];
        if (b.linear ? b.at == linear : b.cs == cpusregs[1] && b.at == offset) return true;
    }
    return false;
}

int add_breakpoint(const Breakpoint& b) {
    if (breakpoint_count == kMaxBreakpoints) return 0;
    breakpoints[breakpoint_count++] = b;
    loop_resync();
    return 1;
}

// An interrupt request is taken before the next instruction when IF is set and the shadow of
// an sti, mov ss or pop ss has passed.
bool interrupt_due() {
    return irq_line && (eflags & exec::IF) && instruction_clock() >= interrupt_shadow_end;
}
// The acknowledge may stop, close, re-initialise or restore the machine: the entry is made only
// on the machine it was asked on.
void take_interrupt() {
    const uint32_t generation = machine_generation;
    in_instruction = true;
    const uint32_t vector = irq_ack ? embedder_call([] { return irq_ack(irq_ack_context); }) : 8;
    in_instruction = false;
    if (generation != machine_generation || !vmrun) return;
    vmhalted = 0;
    exec::enter_vector(vector, eip);
}

// Whether anything could raise an interrupt while the machine idles in hlt.
bool wake_possible() {
    if (irq_line) return true;
    if (host_hook || host_hook_with_context) return true;
    for (uint32_t k = 0; k < dev_n && k < 10; ++k)
        if (devicetab[k] && devicetab[k]->service) return true;
    return false;
}

void trace_instruction() {
    uint8_t bytes[kMaxInstructionBytes];
    const uint32_t length = instruction_bytes(cpusregs[1], eip, bytes);
    const uint16_t cs = cpusregs[1];
    const uint32_t ip = eip, linear = code_linear();
    if (linear_trace_hook)
        embedder_call([&] { linear_trace_hook(trace_context, cs, code_offset(), linear, bytes, length); });
    else
        embedder_call([&] { trace_hook(trace_context, cs, ip, bytes, length); });
}

// Whether the instruction at cs:ip is the rep stopped there between two iterations.
bool rep_pending_here() {
    return pending_rep.active && pending_rep.cs == cpusregs[1] && pending_rep.ip == (eip & code_ip_mask) &&
           pending_rep.mode == wordsize;
}

uint64_t tsc_after_last_run;

// The loop of VMn_Start and VMn_Run. `idle` selects what hlt does: with it, the machine idles
// through the service points while an interrupt could wake it; without it (VMn_Start), hlt
// ends the run. `breakpoints` whether the run stops at them (VMn_Start runs through).
int32_t run_machine(uint64_t max_instructions, bool idle, bool breakpoints) {
    if (running || !vmmemaddr) return VM_STOP_REFUSED;
    // The segment that run_in_segment walks must lie wholly in guest memory; and its first walk
    // must be unable to reach the length limit, or no segment is walked there.
    const uint64_t segment_span = longest_walk() < kMaxInstructionBytes ? 0x10000 : UINT64_MAX / 2;
    const uint32_t prefix_room =
        segment_span == 0x10000 ? kMaxInstructionBytes - static_cast<uint32_t>(longest_walk()) : 0;
    // What the host wrote to tsc since the last run is no instruction either.
    tsc_moved += tsc - tsc_after_last_run;
    // The limit, and the idle time that counts against it, from this run's own start.
    const uint64_t first_clock = instruction_clock();
    uint64_t idled = 0;
    const auto executed = [&] { return instruction_clock() - first_clock + idled; };
    const uint16_t first_cs = cpusregs[1];
    const uint32_t first_ip = eip;

    // Between two resynchronisations the loop keeps in locals what only a hook, a device's
    // access function or a segment write can change: guest memory, the code segment, the mode
    // and the distance to the next service point. Everything else is read afresh for every
    // instruction. The pacing test below is the exact one: a countdown ended early by a
    // resynchronisation only brings it forward. A start from inside a running machine (a hook
    // or a device's function) is refused: the outer loop's countdown and cached segment would
    // not survive it.
    running = true;
    stop_requested = false;
    triple_fault = false;
    unsupported_stop = false;
    int32_t reason;
    for (;;) {
        if (!vmrun || stop_requested) {
            reason = call_watch.returned ? VM_STOP_RETURNED : VM_STOP_STOPPED;
            if (triple_fault) reason = VM_STOP_TRIPLE_FAULT;
            if (unsupported_stop) reason = VM_STOP_UNSUPPORTED;
            break;
        }
        // The embedder may have written a selector since the last pass.
        segments_sync();
        paging_sync();
        const uint64_t done = executed();
        if (done >= max_instructions) {
            reason = VM_STOP_LIMIT;
            break;
        }
        if (interrupt_due()) {
            take_interrupt();
            continue;  // the acknowledge may have stopped or replaced the machine
        }
        if (vmhalted) {
            if (!idle) {
                reason = VM_STOP_HALTED;
                break;
            }
            if (!(eflags & exec::IF) || !wake_possible()) {
                reason = VM_STOP_HALTED;
                break;
            }
            // Idle: the next service point comes without instructions; the time to it counts
            // against the limit as the instructions it stands for.
            idled += instructions_to_service();
            DeviceControl();
            continue;
        }
        // With TF set the instruction traps to vector 1 after it runs (unless it entered an
        // interrupt or exception itself, which clears TF).
        const bool single_step = (eflags & exec::TF) != 0;
        const bool stepping = irq_line || breakpoint_count || tracing() || single_step;
        const bool resuming = rep_pending_here();
        if (stepping) [[unlikely]] {
            const bool at_start = done == 0 && cpusregs[1] == first_cs && eip == first_ip;
            // A rep going on between its iterations has already met its breakpoint.
            if (breakpoints && breakpoint_count && !at_start && !resuming && at_breakpoint()) {
                reason = VM_STOP_BREAKPOINT;
                break;
            }
            if (tracing() && !resuming) {
                const uint32_t generation = machine_generation;
                trace_instruction();
                if (generation != machine_generation) continue;
                if (!vmrun || stop_requested) continue;
            }
        }
        if (!resuming) pending_rep.active = false;
        loopcountdown = instructions_to_service();
        if (max_instructions - done < loopcountdown) loopcountdown = max_instructions - done;
        if (stepping) loopcountdown = 1;
        const DecodeSizes* const sizes = kLoopSizes[wordsize].data();
        use_decode_cache_for(wordsize);
        const uint32_t cs = cpusregs[1];
        const uint32_t segment_base = segment_base_of(segs[SREG_CS]);
        const uint64_t entries_before = exec::vector_entries;
        // The kept decodes are keyed by the selector: only a segment whose base is that of a
        // real-mode load, with 16-bit offsets, may use them.
        const bool real_like = !descriptor_mode() && segment_base == cs * 16 && code_ip_mask == 0xFFFF;
        const bool in_memory = real_like && uint64_t{segment_base} + segment_span <= direct_end;
        in_instruction = true;
        const bool faulted = exec::catch_fault([=] {
            if (resuming && !resume_pending_rep(sizes)) return;
            if (in_memory) run_in_segment(vmmemaddr + segment_base, cs, sizes, prefix_room);
            else run_checked(segment_base, sizes);
        });
        if (faulted && exec::pending_fault == exec::UNSUPPORTED_STOP) {
            in_instruction = false;
            eip = insn_eip;
            reason = VM_STOP_UNSUPPORTED;
            break;
        }
        if (faulted && exec::pending_fault != exec::ABANDONED) {
            // The faulting instruction counts; it returns to its own first byte. Its handler may
            // replace the machine: the new one does not count it.
            const uint32_t generation = machine_generation;
            exec::exception_entry(exec::pending_fault);
            if (generation == machine_generation) ++tsc;
        }
        in_instruction = false;
        if (faulted && exec::pending_fault == exec::ABANDONED) continue;
        if (single_step && exec::vector_entries == entries_before && !vmhalted && vmrun) {
            const uint32_t generation = machine_generation;
            in_instruction = true;
            exec::trap_entry(exec::DEBUG_TRAP);
            in_instruction = false;
            if (generation != machine_generation) continue;
        }
        if (tsc - lastdevicecontroltsc > devicecontrolfreq) DeviceControl();
    }
    tsc_after_last_run = tsc;
    running = false;
    last_run_reason = reason;
    return reason;
}

}  // namespace

bool machine_running() { return running; }
int32_t last_run_reason;

void note_pending_rep(uint32_t length) {
    // The walk's own flags: decode_into hands handlers F_DP flipped in 32-bit mode, and flips
    // it again when the rep is decoded anew.
    const uint32_t walked = wordsize ? flags ^ F_DP : flags;
    pending_rep = {true, wordsize, static_cast<uint8_t>(length), 0, cpusregs[1], insn_eip & code_ip_mask,
                   walked, params, funcindex};
}

void VMn_Start() { run_machine(VM_NO_LIMIT, false, false); }

int32_t VMn_Run(uint64_t max_instructions) { return run_machine(max_instructions, true, true); }

void VMn_Stop() {
    stop_requested = true;
    loop_resync();
}

int VMn_AddBreakpoint(uint16_t cs, uint32_t ip) { return add_breakpoint({false, cs, ip}); }
int VMn_AddLinearBreakpoint(uint32_t linear) { return add_breakpoint({true, 0, linear}); }
void VMn_ClearBreakpoints() { breakpoint_count = 0; }

void VMn_RaiseIrq() {
    irq_line = true;
    loop_resync();
}
void VMn_LowerIrq() { irq_line = false; }
void VMn_SetIrqAck(VMIrqAck ack, void* context) {
    irq_ack = ack;
    irq_ack_context = context;
}

void VMn_SetTraceHook(VMTraceHook hook, void* context) {
    trace_hook = hook;
    linear_trace_hook = nullptr;
    trace_context = context;
    loop_resync();
}

void VMn_SetLinearTraceHook(VMLinearTraceHook hook, void* context) {
    linear_trace_hook = hook;
    trace_hook = nullptr;
    trace_context = context;
    loop_resync();
}

void VMn_SetHostHookContext(void (*hook)(void*), void* context) {
    host_hook_with_context = hook;
    host_hook_context = context;
    host_hook = nullptr;
}

// The bookkeeping of a service point comes before its callbacks, so that a snapshot saved in one
// resumes after this point; a callback that replaces the machine ends the point there.
void DeviceControl() {
    lastdevicecontroltsc = tsc;
    ++lastsysrettsc;
    const bool host_due = lastsysrettsc > sysretfreq;
    if (host_due) lastsysrettsc = 0;
    const uint32_t generation = machine_generation;
    for (uint32_t k = 0; k < dev_n && k < 10; ++k) {
        Device* const device = devicetab[k];
        if (!device || !device->service) continue;
        embedder_call([device] { device->service(device); });
        if (generation != machine_generation) return;
    }
    if (host_due) WinControl();
}

void WinControl() {
    lastsysrettsc = 0;
    if (host_hook) embedder_call([] { host_hook(); });
    else if (host_hook_with_context) embedder_call([] { host_hook_with_context(host_hook_context); });
}
