// Hardware task switches (jmp and call to a TSS or a task gate, interrupts and exceptions
// through a task gate, iret with NT back along the back link), for the 32-bit TSS and the 286
// one; and the return to virtual-8086 mode by iret from level 0.
//
// A switch runs in two halves. Before the commit (the checks of the new TSS, the save of the
// outgoing state into the current TSS) a fault belongs to the old task and returns to the
// instruction that asked for the switch. After it (TR, the busy bits, CR0.TS, then the new
// task's LDT, segment registers and eip), a fault belongs to the new task: it returns to the new
// task's eip, with its general registers and flags in place, the segment registers checked so
// far loaded, and the others still holding the old task's.
// Not modelled: the TSS's debug trap bit.
#include "protected.h"
#include "paging.h"

#include "core.h"
#include "handlers/exec.h"

using namespace exec;

namespace {

constexpr unsigned TSS16_AVAILABLE = 1, LDT_TYPE = 2, TSS16_BUSY = 3, TASK_GATE = 5;
constexpr unsigned TSS32_AVAILABLE = 9, TSS32_BUSY = 11;
constexpr uint32_t BUSY_BIT = 0x200;  // in the descriptor's high dword

[[noreturn]] void ts(uint32_t error) { raise_fault_code(INVALID_TSS, error); }

// Where each field lies in the two kinds of TSS (the general registers in their order, eax to
// edi; the segment registers es, cs, ss, ds, then fs and gs, which only the 32-bit one has).
struct TssLayout {
    uint32_t ip, flags, regs, sregs, ldt, width, minimum_limit;
};
constexpr TssLayout TSS32{0x20, 0x24, 0x28, 0x48, 0x60, 4, 0x67};
constexpr TssLayout TSS16{0x0E, 0x10, 0x12, 0x22, 0x2A, 2, 0x2B};

bool is_tss32(unsigned type) { return (type & 8) != 0; }
const TssLayout& layout_of(unsigned type) { return is_tss32(type) ? TSS32 : TSS16; }
bool is_tss(const Descriptor& d) {
    const unsigned t = d.type();
    return d.system() && (t == TSS16_AVAILABLE || t == TSS16_BUSY || t == TSS32_AVAILABLE || t == TSS32_BUSY);
}

uint32_t read_field(uint32_t at, unsigned width) { return width == 4 ? read_linear<4>(at) : read_linear<2>(at); }
void write_field(uint32_t at, unsigned width, uint32_t v) {
    if (width == 4) write_linear<4>(at, v);
    else write_linear<2>(at, v);
}

void set_busy(uint32_t where, bool busy) {
    uint8_t access = static_cast<uint8_t>(read_linear<1>(where + 5));
    access = busy ? access | 0x02 : access & ~0x02;
    write_linear<1>(where + 5, access);
}

// The outgoing task's state into the current TSS: what the processor keeps per task (not CR3,
// not the LDT selector, not the stacks of the inner levels).
void save_state(uint32_t return_eip, uint32_t flags_image) {
    const Segment& tr = segs[TR];
    const TssLayout& l = layout_of(tr.attributes & 0xF);
    const uint32_t base = tr.base();
    write_field(base + l.ip, l.width, return_eip);
    write_field(base + l.flags, l.width, flags_image);
    for (unsigned n = 0; n < 8; ++n) write_field(base + l.regs + l.width * n, l.width, cpuregs[n]);
    // es, cs, ss, ds in both kinds; fs and gs follow in the 32-bit one.
    const unsigned sregs = l.width == 4 ? 6 : 4;
    for (unsigned k = 0; k < sregs; ++k) write_field(base + l.sregs + l.width * k, l.width, cpusregs[k]);
}

// The new task's descriptor loads, with #TS in place of #GP, in the processor's order.
void load_ldt(uint16_t selector, uint32_t ext) {
    Segment& ldt = segs[LDTR];
    if ((selector & 0xFFFC) == 0) {
        ldt_set_null(selector);
        return;
    }
    const uint32_t error = (selector & 0xFFFC) | ext;
    Descriptor d;
    if ((selector & 4) || !descriptor_peek(selector, d)) ts(error);
    if (!d.system() || d.type() != LDT_TYPE || !d.present()) ts(error);
    ldt.selector = selector;
    ldt.set_base(d.base());
    ldt.limit = d.limit();
    ldt.attributes = d.attributes();
    ldt.usable = 1;
}

Descriptor checked_descriptor(uint16_t selector, uint32_t ext) {
    Descriptor d;
    if (!descriptor_peek(selector, d)) ts((selector & 0xFFFC) | ext);
    return d;
}

void load_task_cs(uint16_t selector, uint32_t ext) {
    const uint32_t error = (selector & 0xFFFC) | ext;
    if ((selector & 0xFFFC) == 0) ts(ext);
    const Descriptor d = checked_descriptor(selector, ext);
    const unsigned rpl = selector & 3;
    if (d.system() || !(d.type() & 8)) ts(error);
    if ((d.type() & 4) ? d.dpl() > rpl : d.dpl() != rpl) ts(error);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
    segment_set_code(selector, d, rpl);
}

void load_task_ss(uint16_t selector, uint32_t ext) {
    const uint32_t error = (selector & 0xFFFC) | ext;
    if ((selector & 0xFFFC) == 0) ts(ext);
    const Descriptor d = checked_descriptor(selector, ext);
    if (d.system() || (d.type() & 8) || !(d.type() & 2) || (selector & 3) != cpl || d.dpl() != cpl) ts(error);
    if (!d.present()) raise_fault_code(STACK_FAULT, error);
    segment_set(SREG_SS, selector, d);
}

void load_task_data(unsigned n, uint16_t selector, uint32_t ext) {
    if ((selector & 0xFFFC) == 0) {
        segment_set_null(n, selector);
        return;
    }
    const uint32_t error = (selector & 0xFFFC) | ext;
    const Descriptor d = checked_descriptor(selector, ext);
    const bool code = (d.type() & 8) != 0;
    if (d.system() || (code && !(d.type() & 2))) ts(error);
    const unsigned rpl = selector & 3;
    if (!(code && (d.type() & 4)) && d.dpl() < (rpl > cpl ? rpl : cpl)) ts(error);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
    segment_set(n, selector, d);
}

// Virtual-8086 segments: each a real-mode load of its selector at level 3.
void enter_v86_segments(const uint16_t (&selectors)[6]) {
    cpl = 3;
    for (unsigned n = 0; n < 6; ++n) {
        segment_load_real(n, selectors[n]);
        cpusregs[n] = selectors[n];
    }
    segments_modes();
}

// The switch itself, once the new TSS (`selector`, its descriptor `d` at linear `where`) has
// passed the checks of the way the switch came.
void switch_to(uint16_t selector, Descriptor d, uint32_t where, TaskSwitchKind kind, uint32_t return_eip,
               uint32_t ext) {
    const SystemAccess system;  // the TSSs and descriptors are read and written as the processor's own accesses
    const TssLayout& nl = layout_of(d.type());
    if (d.limit() < nl.minimum_limit) ts((selector & 0xFFFC) | ext);
    const uint32_t base = d.base();

    // The new task's state, read before anything is written.
    uint32_t regs[8];
    uint16_t sregs[6] = {};
    for (unsigned n = 0; n < 8; ++n) regs[n] = read_field(base + nl.regs + nl.width * n, nl.width);
    const unsigned sreg_count = nl.width == 4 ? 6 : 4;
    for (unsigned k = 0; k < sreg_count; ++k)
        sregs[k] = static_cast<uint16_t>(read_field(base + nl.sregs + nl.width * k, nl.width));
    const uint32_t new_eip = read_field(base + nl.ip, nl.width);
    uint32_t new_flags = read_field(base + nl.flags, nl.width);
    const auto ldt_selector = static_cast<uint16_t>(read_linear<2>(base + nl.ldt));
    const uint32_t new_cr3 = nl.width == 4 ? read_linear<4>(base + 0x1C) : crregs[3];

    // The outgoing task: its state saved, its busy bit cleared where it does not nest.
    const bool nests = kind == TaskSwitchKind::call || kind == TaskSwitchKind::interrupt;
    uint32_t old_flags = eflags | ALWAYS_ONE;
    if (kind == TaskSwitchKind::iret) old_flags &= ~EFLAGS_NT;
    const uint16_t old_tr = segs[TR].selector;
    uint32_t old_where = 0;
    const bool release_old = (kind == TaskSwitchKind::jump || kind == TaskSwitchKind::iret) && (old_tr & 0xFFFC) != 0;
    if (release_old) descriptor_fetch(old_tr, INVALID_TSS, &old_where);
    save_state(return_eip, old_flags);
    if (release_old) set_busy(old_where, false);

    // The commit: from here a fault belongs to the new task.
    if (nests) {
        write_linear<2>(base, old_tr);
        new_flags |= EFLAGS_NT;
    }
    if (kind != TaskSwitchKind::iret) set_busy(where, true);
    d.high |= BUSY_BIT;
    Segment& tr = segs[TR];
    tr.selector = selector;
    tr.set_base(base);
    tr.limit = d.limit();
    tr.attributes = d.attributes();
    tr.usable = 1;
    crregs[0] |= CR0_TS;
    // The new task's segments are read through its own page tables.
    if (crregs[3] != new_cr3) {
        crregs[3] = new_cr3;
        paging_update();
    }

    for (unsigned n = 0; n < 8; ++n) {
        if (nl.width == 4) cpuregs[n] = regs[n];
        else cpuregs[n] = (cpuregs[n] & 0xFFFF0000u) | regs[n];
    }
    // A 286 TSS holds only the low word of the flags: its task never runs in virtual-8086 mode.
    eflags = (new_flags & (nl.width == 4 ? 0x00277FD5u : 0x7FD5u)) | ALWAYS_ONE;
    eip = new_eip;
    insn_eip = new_eip;
    pending_rep.active = false;

    load_ldt(ldt_selector, ext);
    if (eflags & EFLAGS_VM) {
        enter_v86_segments(sregs);
    } else {
        load_task_cs(sregs[SREG_CS], ext);
        load_task_ss(sregs[SREG_SS], ext);
        for (unsigned n : {SREG_ES, SREG_DS, SREG_FS, SREG_GS}) load_task_data(n, sregs[n], ext);
    }
    loop_resync();
    if ((eip & code_ip_mask) > segs[SREG_CS].limit) raise_fault_code(GENERAL_PROTECTION, 0);
}

// The TSS a task gate names: global, an available TSS, present.
Descriptor gate_target(const Descriptor& gate, uint16_t& selector, uint32_t& where, uint32_t ext) {
    selector = gate.gate_selector();
    const uint32_t error = (selector & 0xFFFC) | ext;
    if (selector & 4) raise_fault_code(GENERAL_PROTECTION, error);
    Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    if (!is_tss(d) || (d.type() & 2)) raise_fault_code(GENERAL_PROTECTION, error);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
    return d;
}

}  // namespace

namespace exec {

// jmp and call to a TSS descriptor or a task gate: either must be visible at CPL and at the
// selector's RPL.
void task_switch_through(uint16_t selector, const Descriptor& d, uint32_t where, TaskSwitchKind kind,
                         uint32_t return_eip) {
    const unsigned rpl = selector & 3;
    if (d.dpl() < cpl || d.dpl() < rpl) raise_fault_code(GENERAL_PROTECTION, selector & 0xFFFC);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, selector & 0xFFFC);
    if (d.type() != TASK_GATE) {
        switch_to(selector, d, where, kind, return_eip, 0);
        return;
    }
    uint16_t tss;
    uint32_t tss_where;
    const Descriptor target = gate_target(d, tss, tss_where, 0);
    switch_to(tss, target, tss_where, kind, return_eip, 0);
}

// An interrupt or exception through a task gate (its DPL and presence already checked): the
// error code, if there is one, goes on the new task's stack.
void task_switch_for_interrupt(const Descriptor& gate, uint32_t return_eip, int64_t error, uint32_t ext) {
    uint16_t tss;
    uint32_t where;
    const Descriptor target = gate_target(gate, tss, where, ext);
    switch_to(tss, target, where, TaskSwitchKind::interrupt, return_eip, ext);
    if (error < 0) return;
    if (is_tss32(target.type())) push<4>(static_cast<uint32_t>(error));
    else push<2>(static_cast<uint32_t>(error));
}

// iret with NT set: back to the task named by the current TSS's back link, which must be busy.
void task_return() {
    const auto selector = static_cast<uint16_t>(read_linear<2>(segs[TR].base()));
    const uint32_t error = selector & 0xFFFC;
    if (selector & 4) ts(error);
    uint32_t where;
    const Descriptor d = descriptor_fetch(selector, INVALID_TSS, &where);
    if (!is_tss(d) || !(d.type() & 2)) ts(error);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, error);
    switch_to(selector, d, where, TaskSwitchKind::iret, eip, 0);
}

// iretd at level 0 with VM in the flags image: eip, cs, eflags, esp, ss, es, ds, fs, gs from
// the stack, all read before anything changes.
void iret_to_v86() {
    uint32_t frame[9];
    for (unsigned k = 0; k < 9; ++k) frame[k] = stack_read<4>(4 * k);
    if (frame[0] > 0xFFFF) raise_fault_code(GENERAL_PROTECTION, 0);
    eflags = (frame[2] & 0x00277FD5u) | ALWAYS_ONE;
    const uint16_t selectors[6] = {static_cast<uint16_t>(frame[5]), static_cast<uint16_t>(frame[1]),
                                   static_cast<uint16_t>(frame[4]), static_cast<uint16_t>(frame[6]),
                                   static_cast<uint16_t>(frame[7]), static_cast<uint16_t>(frame[8])};
    enter_v86_segments(selectors);
    cpuregs[SP_REG] = frame[3];
    eip = frame[0];
}

}  // namespace exec
