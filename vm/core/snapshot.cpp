// Snapshots: the whole machine in a buffer the embedder owns, and back.
//
// Layout: a header (magic, format version, memory size, granule shift), the state record
// below, the descriptor caches (from version 3), the memory-type map, the port map and guest
// memory. Host pointers (devices, hooks) are not part of it. A snapshot of version 2, from
// before the machine had protected mode, restores with every cache as a real-mode load of its
// selector leaves it.
#include <cstring>

#include "core.h"
#include "handlers/exec.h"

namespace {

constexpr char kMagic[8] = {'x', '8', '6', 'v', 'm', 's', 'n', 'p'};
constexpr uint32_t kVersion = 3;
constexpr uint32_t kFirstVersion = 2;

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t memory_size;
    uint32_t granule_shift;
    uint32_t map_size;
};

// Everything the machine's next instruction depends on, besides the three blocks.
struct State {
    uint32_t regs[8];
    uint16_t sregs[8];
    uint32_t cr[8];
    uint32_t dr[8];
    long double fpu[8];
    uint32_t eip, eflags;
    uint32_t gdt_base, gdt_limit, idt_base, idt_limit;
    uint64_t tsc, lastdevicecontroltsc;
    uint64_t shadow_left;  // instructions before an interrupt may be taken (0 to 2)
    PendingRep pending_rep;
    uint32_t devicecontrolfreq, sysretfreq, lastsysrettsc;
    int32_t vmrun, vmhalted;
    uint8_t wordsize, irq_line, a20;
    // The decode state a handler reads: what the previous instruction left, for a restore
    // to compare equal.
    uint32_t flags, params, param[2], funcindex, dsize, adsize, ea_base, ea_offset;
    uint32_t rmpar, ddval;
};

// The descriptor caches, LDTR and TR, and CPL.
struct Caches {
    Segment segs[8];
    uint32_t cpl;
    uint32_t pad;
};

uint32_t caches_size(uint32_t version) { return version >= 3 ? sizeof(Caches) : 0; }

State capture() {
    State s{};
    std::memcpy(s.regs, cpuregs, sizeof s.regs);
    std::memcpy(s.sregs, cpusregs, sizeof s.sregs);
    std::memcpy(s.cr, crregs, sizeof s.cr);
    std::memcpy(s.dr, drregs, sizeof s.dr);
    for (int k = 0; k < 8; ++k) s.fpu[k] = fpuregs[k];
    s.eip = eip;
    s.eflags = eflags;
    s.gdt_base = vmgdtbase;
    s.gdt_limit = vmgdtlimit;
    s.idt_base = vmidtbase;
    s.idt_limit = vmidtlimit;
    s.tsc = tsc;
    s.lastdevicecontroltsc = lastdevicecontroltsc;
    const uint64_t clock = instruction_clock();
    s.shadow_left = interrupt_shadow_end > clock ? interrupt_shadow_end - clock : 0;
    s.pending_rep = pending_rep;
    s.devicecontrolfreq = devicecontrolfreq;
    s.sysretfreq = sysretfreq;
    s.lastsysrettsc = lastsysrettsc;
    s.vmrun = vmrun;
    s.vmhalted = vmhalted;
    s.wordsize = wordsize;
    s.irq_line = irq_line;
    s.a20 = static_cast<uint8_t>(VMn_GetA20());
    s.flags = flags;
    s.params = params;
    s.param[0] = param[0];
    s.param[1] = param[1];
    s.funcindex = funcindex;
    s.dsize = dsize;
    s.adsize = adsize;
    s.ea_base = ea_base;
    s.ea_offset = ea_offset;
    s.rmpar = rmpar;
    s.ddval = ddval;
    return s;
}

void apply(const State& s) {
    const uint64_t clock = instruction_clock();  // before tsc changes
    std::memcpy(cpuregs, s.regs, sizeof s.regs);
    std::memcpy(cpusregs, s.sregs, sizeof s.sregs);
    std::memcpy(crregs, s.cr, sizeof s.cr);
    std::memcpy(drregs, s.dr, sizeof s.dr);
    for (int k = 0; k < 8; ++k) fpuregs[k] = s.fpu[k];
    eip = s.eip;
    eflags = s.eflags;
    vmgdtbase = s.gdt_base;
    vmgdtlimit = s.gdt_limit;
    vmidtbase = s.idt_base;
    vmidtlimit = s.idt_limit;
    tsc = s.tsc;
    lastdevicecontroltsc = s.lastdevicecontroltsc;
    // The clock goes on from where it stands: tsc's change is no instruction, and the run or
    // callback around this call accounts for it.
    interrupt_shadow_end = clock + (s.shadow_left > 2 ? 2 : s.shadow_left);
    pending_rep = s.pending_rep;
    devicecontrolfreq = s.devicecontrolfreq;
    sysretfreq = s.sysretfreq;
    lastsysrettsc = s.lastsysrettsc;
    vmrun = s.vmrun;
    vmhalted = s.vmhalted;
    wordsize = s.wordsize;
    irq_line = s.irq_line != 0;
    VMn_SetA20(s.a20);
    flags = s.flags;
    params = s.params;
    param[0] = s.param[0];
    param[1] = s.param[1];
    funcindex = s.funcindex;
    dsize = s.dsize;
    adsize = s.adsize;
    ea_base = s.ea_base;
    ea_offset = s.ea_offset;
    rmpar = s.rmpar;
    ddval = s.ddval;
}

uint64_t size_for(uint32_t map_size, uint32_t version = kVersion) {
    return sizeof(Header) + sizeof(State) + caches_size(version) + uint64_t{map_size} + 0x10000 + vmmemsize;
}

}  // namespace

uint32_t VMn_SnapshotSize() {
    if (!vmmemaddr) return 0;
    const uint64_t n = size_for(vmmemtypetabsize);
    return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

int VMn_Save(void* buffer, uint32_t size) {
    const uint32_t needed = VMn_SnapshotSize();
    // Inside an instruction the rest of it is not machine state that a buffer can hold.
    if (!buffer || needed == 0 || size < needed || in_instruction) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.memory_size = vmmemsize;
    h.granule_shift = vmmemtypetabshf;
    h.map_size = vmmemtypetabsize;
    const State s = capture();
    std::memcpy(out, &h, sizeof h);
    out += sizeof h;
    std::memcpy(out, &s, sizeof s);
    out += sizeof s;
    Caches c{};
    std::memcpy(c.segs, segs, sizeof c.segs);
    c.cpl = cpl;
    std::memcpy(out, &c, sizeof c);
    out += sizeof c;
    std::memcpy(out, vmmemtypetab, vmmemtypetabsize);
    out += vmmemtypetabsize;
    std::memcpy(out, iotab, 0x10000);
    out += 0x10000;
    std::memcpy(out, vmmemaddr, vmmemsize);
    return 1;
}

int VMn_Restore(const void* buffer, uint32_t size) {
    if (!buffer || !vmmemaddr || size < sizeof(Header) + sizeof(State)) return 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    Header h;
    std::memcpy(&h, in, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version < kFirstVersion || h.version > kVersion ||
        h.memory_size != vmmemsize || h.granule_shift != vmmemtypetabshf ||
        h.map_size != vmmemtypetabsize || size < size_for(h.map_size, h.version))
        return 0;
    in += sizeof h;
    State s;
    std::memcpy(&s, in, sizeof s);
    in += sizeof s;
    // The mode picks rows of the loop's size and calculator tables: 16-bit (0) or 32-bit (1).
    if (s.wordsize > 1 || s.pending_rep.mode > 1) return 0;
    Caches c{};
    if (h.version >= 3) {
        std::memcpy(&c, in, sizeof c);
        in += sizeof c;
        for (unsigned n = 0; n < 8; ++n)
            if (c.segs[n].index != n) return 0;
    }
    ++machine_generation;  // an instruction running now belongs to the machine replaced
    apply(s);
    if (h.version >= 3) {
        std::memcpy(segs, c.segs, sizeof segs);
        for (unsigned n = 0; n < 6; ++n) segment_refresh(segs[n]);
        cpl = c.cpl & 3;
        segments_modes();
    } else {
        segments_reset();
    }
    std::memcpy(vmmemtypetab, in, vmmemtypetabsize);
    in += vmmemtypetabsize;
    std::memcpy(iotab, in, 0x10000);
    in += 0x10000;
    std::memcpy(vmmemaddr, in, vmmemsize);
    loop_resync();
    return 1;
}
