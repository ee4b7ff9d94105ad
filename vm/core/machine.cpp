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

// The walk's byte sources: mem_code_b with cs, ip and guest memory held in locals for the
// walks of one instruction (nothing else runs between them); the loop stores ip back into eip
// before the handler runs. At most kMaxInstructionBytes are fetched per instruction.
//
// ip wraps inside its 64 KiB segment, so a segment that lies wholly in guest memory needs no
// bounds check per byte; any other takes the checked path, where unmapped bytes read as 0xFF.
// Likewise a walk that starts far enough from the length limit cannot reach it, and runs
// without the limit check (`Limited` false).
template <bool Limited>
struct SegmentFetch {
    static constexpr bool keeps_name = false;
    const uint8_t* segment;
    uint32_t ip;
    uint32_t start;
    bool more() const { return !Limited || ip - start < kMaxInstructionBytes; }
    uint8_t next_byte() {
        const uint8_t b = segment[static_cast<uint16_t>(ip)];
        ++ip;
        return b;
    }
};

struct CheckedFetch {
    static constexpr bool keeps_name = false;
    uint32_t segment_base;
    uint32_t ip;
    uint32_t start;
    bool more() const { return ip - start < kMaxInstructionBytes; }
    uint8_t next_byte() { return static_cast<uint8_t>(guest_read<1>(segment_base + (ip++ & 0xFFFF))); }
};

// Walks until a walk yields an operation or the length limit is reached; prefixes accumulate
// in `flags`. Returns whether an operation was decoded in full.
//
// The first walk of an instruction starts at its first byte and so cannot reach the limit
// (`unlimited_below` is at least 1): it runs without the check, and in the common case (no
// prefix, no undefined code) it is the only walk.
inline bool decode_in_segment(const uint8_t* segment, uint32_t start, uint32_t unlimited_below) {
    SegmentFetch<false> first{segment, start, start};
    walk(first, 0);
    uint32_t ip = first.ip;
    if (funcindex == 0) [[unlikely]] {
        while (funcindex == 0 && ip - start < kMaxInstructionBytes) {
            if (ip - start < unlimited_below) {
                SegmentFetch<false> fetch{segment, ip, start};
                walk(fetch);
                ip = fetch.ip;
            } else {
                SegmentFetch<true> fetch{segment, ip, start};
                walk(fetch);
                ip = fetch.ip;
            }
        }
        eip = ip;
        return funcindex != 0 && curroptab == nullptr;
    }
    eip = ip;
    return true;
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
    release_memory();
    vmrun = 0;
}

void VMn_SetHostHook(void (*hook)()) { host_hook = hook; }

// Operand and address size of the loop by wordsize and the flags' low three bits (F_D, F_DP,
// F_AP): one lookup in place of the two formulas.
struct LoopSizes {
    uint32_t operand;
    uint32_t address;
};
constexpr auto kLoopSizes = [] {
    std::array<std::array<LoopSizes, 8>, 256> t{};
    for (uint32_t ws = 0; ws < 256; ++ws)
        for (uint32_t f = 0; f < 8; ++f)
            t[ws][f] = {operand_size_of(f, ws), vm_address_size_of(f, ws)};
    return t;
}();

void VMn_Start() {
    // A walk that starts below this many bytes into its instruction ends within the limit.
    const uint64_t longest = longest_walk();
    const uint32_t unlimited_below =
        longest < kMaxInstructionBytes ? kMaxInstructionBytes - static_cast<uint32_t>(longest) + 1 : 0;
    const Handler* const dispatch = x86looptab.data();
    // The segment that decode_in_segment walks must lie wholly in guest memory; and it needs a
    // first walk that cannot reach the length limit, or no segment is walked there.
    const uint64_t segment_span = unlimited_below != 0 ? 0x10000 : UINT64_MAX / 2;

    // Every global is read afresh after the handler call: a handler may change any of them.
    // Each pass starts with flags clear (both decode paths begin from 0).
    while (vmrun) {
        const uint32_t segment_base = uint32_t{cpusregs[1]} * 16;
        // An instruction cut off by the length limit is counted but not dispatched.
        const bool decoded = segment_base + segment_span <= vmmemsize
                                 ? decode_in_segment(vmmemaddr + segment_base, eip, unlimited_below)
                                 : decode_checked(segment_base, eip);
        if (decoded) [[likely]] {
            const uint32_t f = flags;
            place_operands(f, params);
            const LoopSizes sizes = kLoopSizes[wordsize][f & 7];
            dsize = sizes.operand;
            adsize = sizes.address;
            // Operations without handlers are skipped (their slots do nothing); they still count.
            _call(dispatch[3 * size_t{funcindex} + sizes.operand]);
        }

        ++tsc;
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
