// The machine's life cycle and its fetch-decode-dispatch loop with the two pacing hooks.
#include "core.h"

int32_t vmrun;
uint8_t* iotab;
uint64_t tsc;
uint32_t devicecontrolfreq;
uint32_t sysretfreq;
uint64_t lastdevicecontroltsc;
uint32_t lastsysrettsc;

namespace {

void (*host_hook)();

// The processor's longest instruction: a run of prefixes or undefined codes ends here, so that
// the loop always reaches the pacing hooks.
constexpr uint32_t kMaxInstructionBytes = 15;

// The walk's byte source on the checked path: mem_code_b with cs and ip held in locals for the
// walks of one instruction (nothing else runs between them), at most kMaxInstructionBytes of
// them. Unmapped bytes read as 0xFF.
struct CheckedFetch {
    static constexpr bool keeps_name = false;
    uint32_t segment_base;
    uint32_t ip;
    uint32_t start;
    bool more() const { return ip - start < kMaxInstructionBytes; }
    uint8_t next_byte() { return static_cast<uint8_t>(guest_read<1>(segment_base + (ip++ & 0xFFFF))); }
};

// Finishes an instruction whose first walk (from `start` to `ip`, in a code segment that lies
// wholly in guest memory) ended without an operation: walks on, prefixes accumulating in the
// flags, until a walk yields an operation or the length limit is reached. Leaves the decode
// state and eip in the globals; returns whether an operation was decoded in full.
[[gnu::noinline]] bool decode_after_prefix(const uint8_t* segment, uint32_t start, uint32_t ip,
                                           uint32_t walked_flags) {
    const uint32_t end = start + kMaxInstructionBytes;
    uint32_t f = walked_flags, p = 0, op = 0;
    const OpEntry* table = nullptr;
    while (op == 0 && ip != end) {
        table = mainoptab;
        p = 0;
        do {
            const OpEntry& e = table[segment[static_cast<uint16_t>(ip)]];
            ++ip;
            f |= e.flags;
            p |= e.operands;
            op |= e.op;
            table = e.next;
        } while (table && ip != end);
    }
    curroptab = table;
    flags = f;
    params = p;
    funcindex = op;
    eip = ip;
    return op != 0 && table == nullptr;
}

inline bool decode_checked(uint32_t segment_base, uint32_t start) {
    flags = 0;
    CheckedFetch fetch{segment_base, start, start};
    do walk(fetch);
    while (funcindex == 0 && fetch.more());
    eip = fetch.ip;
    return funcindex != 0 && curroptab == nullptr;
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
}

}  // namespace

int32_t VMn_Init(uint32_t memory_size, uint32_t device_interval, uint32_t host_interval,
                 uint32_t granule_shift) {
    if (memory_size <= 0xFFFFF || granule_shift >= 32) return 0;
    loop_resync();
    release_memory();
    vmrun = 0;

    vmmemaddr = static_cast<uint8_t*>(AllocMem(memory_size));
    if (!vmmemaddr) return -1;
    vmmemsize = memory_size;
    vmmemtypetabshf = granule_shift;
    const uint32_t map_size = (memory_size >> granule_shift) + 1;
    vmmemtypetab = static_cast<uint8_t*>(AllocMem(map_size));
    if (!vmmemtypetab) {
        release_memory();
        return -1;
    }
    vmmemtypetabsize = map_size;
    iotab = static_cast<uint8_t*>(AllocMem(0x10000));
    if (!iotab) {
        release_memory();  // a machine without its port map must not keep the other blocks
        return -1;
    }

    cpusregs[1] = 0xF000;
    eip = 0xF000;
    tsc = 0;
    for (uint32_t k = 0; k <= 6; ++k) addrtabs[1u << k] = static_cast<uint8_t>(k);
    wordsize = 0;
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
}

void VMn_SetHostHook(void (*hook)()) { host_hook = hook; }

using LoopSizes = DecodeSizes;
constexpr auto kLoopSizes = decode_size_table<vm_address_size_of>();

namespace {

// The rest of an instruction once it is decoded: operand placement, the two sizes, dispatch.
inline void dispatch(uint32_t f, uint32_t p, uint32_t op, const LoopSizes* sizes) {
    flags = f;
    funcindex = op;
    // place_operands, with the direction tested first: each arm then stores to a fixed slot.
    if (f & F_DIR) {
        param[1] = p & 0xFFFF;
        if (f & F_CP) param[0] = p >> 16;
    } else {
        param[0] = p & 0xFFFF;
        if (f & F_CP) param[1] = p >> 16;
    }
    const LoopSizes s = sizes[f & 7];
    dsize = s.operand;
    adsize = s.address;
    // Operations without handlers are skipped (their slots do nothing); they still count.
    _call(x86looptab[4 * size_t{op} + s.operand]);
}

// Runs instructions from a code segment that lies wholly in guest memory, until the countdown
// ends.
[[gnu::noinline]] void run_in_segment(const uint8_t* segment, const LoopSizes* sizes) {
    do {
        // The loop's own first walk: the flags of an instruction start from 0, and the first
        // walk cannot reach the length limit, so it needs neither a merge nor a limit test.
        const uint32_t start = eip;
        const OpEntry* e = &mainoptab[segment[static_cast<uint16_t>(start)]];
        uint32_t f = e->flags, p = e->operands, op = e->op;
        uint32_t ip = start + 1;
        while (e->next) {
            e = &e->next[segment[static_cast<uint16_t>(ip)]];
            ++ip;
            f |= e->flags;
            p |= e->operands;
            op |= e->op;
        }
        if (op != 0) [[likely]] {
            eip = ip;
            dispatch(f, p, op, sizes);
        } else if (decode_after_prefix(segment, start, ip, f)) {
            dispatch(flags, params, funcindex, sizes);
        }
        // An instruction cut off by the length limit is counted but not dispatched.
        ++tsc;
        // No test of vmrun here: whatever clears it while instructions run (VMn_Close, a
        // device's access function) also ends the countdown, and the caller tests it.
    } while (--loopcountdown != 0);
}

// The same for a code segment that reaches beyond guest memory: every byte goes through the
// guarded read.
void run_checked(uint32_t segment_base, const LoopSizes* sizes) {
    do {
        if (decode_checked(segment_base, eip)) dispatch(flags, params, funcindex, sizes);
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

void VMn_Start() {
    // The segment that run_in_segment walks must lie wholly in guest memory; and its first walk
    // must be unable to reach the length limit, or no segment is walked there.
    const uint64_t segment_span = longest_walk() < kMaxInstructionBytes ? 0x10000 : UINT64_MAX / 2;

    // Between two resynchronisations the loop keeps in locals what only a hook, a device's
    // access function or a segment write can change: guest memory, the code segment, the mode
    // and the distance to the next service point. Everything else is read afresh for every
    // instruction. The pacing test below is the exact one: a countdown ended early by a
    // resynchronisation only brings it forward.
    while (vmrun) {
        loopcountdown = instructions_to_service();
        const LoopSizes* const sizes = kLoopSizes[wordsize].data();
        const uint32_t segment_base = uint32_t{cpusregs[1]} * 16;
        if (segment_base + segment_span <= vmmemsize)
            run_in_segment(vmmemaddr + segment_base, sizes);
        else
            run_checked(segment_base, sizes);
        if (tsc - lastdevicecontroltsc > devicecontrolfreq) DeviceControl();
    }
}

void DeviceControl() {
    for (uint32_t k = 0; k < dev_n; ++k)
        if (devicetab[k]->service) devicetab[k]->service(devicetab[k]);
    lastdevicecontroltsc = tsc;
    ++lastsysrettsc;
    if (lastsysrettsc > sysretfreq) WinControl();
}

void WinControl() {
    lastsysrettsc = 0;
    if (host_hook) host_hook();
}
