// Control transfers in protected mode: far jmp, call, ret and iret through code segment
// descriptors and call gates, at one privilege level or across levels with the stack switch
// through the TSS; and the entry of interrupts and exceptions through the IDT's interrupt and
// trap gates, with error codes, the double fault and the triple fault.
#include "protected.h"

#include "core.h"
#include "handlers/exec.h"
#include "paging.h"

using namespace exec;

// Far transfers and event entries run in the same order here: the descriptor is read and checked,
// the new stack frame is written through a private Frame, and then ss:esp, cs and eip are changed.
// A failed check leaves through raise_fault_code and does not return, so the checks stand ahead of
// the register changes. deliver_event wraps enter_protected in catch_fault and turns a fault
// raised during the entry into the next event to deliver, up to a triple fault, which sets this
// flag and requests a stop. Transfers that name a task gate or a TSS are handed to the task switch
// functions.
bool triple_fault;

namespace {

constexpr unsigned SP_REG = 4;

// The gate and descriptor types of the system descriptors.
constexpr unsigned TSS16_AVAILABLE = 1, CALL_GATE16 = 4, TASK_GATE = 5;
constexpr unsigned INT_GATE16 = 6, TRAP_GATE16 = 7, TSS32_AVAILABLE = 9;
// Bit 3 of a gate type tells the 32-bit form from the 16-bit one (6 and 14, 7 and 15), and bit 0
// tells a trap gate from an interrupt gate; enter_protected tests these bits directly.
constexpr unsigned CALL_GATE32 = 12, INT_GATE32 = 14, TRAP_GATE32 = 15;

[[noreturn]] void gp(uint32_t error) { raise_fault_code(GENERAL_PROTECTION, error); }

// A stack being built before it becomes ss:esp: writes go through its checks (#SS(0) on the
// limit) and esp moves only when the whole frame is written.
struct Frame {
    // This is a copy of the segment, so a frame can be filled for a stack that segs[SREG_SS] does
    // not describe yet.
    Segment seg;
    uint32_t sp, mask;
    // The stack of an inner level, written before CPL changes: at that level's rights.
    bool inner = false;
    void push(unsigned bytes, uint32_t v) {
        // The mask makes a 16-bit stack wrap within 64 KiB: with sp 0 and a 2-byte push, sp
        // becomes 0xFFFE.
        sp = (sp - bytes) & mask;
        const bool outer = system_access;
        // CPL is still the outer level while an inner frame is written, so without the flag paging
        // would check the write as a user access and fault on a supervisor page. A flag that is
        // already set stays set.
        system_access = outer || inner;
        if (bytes == 4) write_in<4>(seg, seg.base(), sp, v);
        else write_in<2>(seg, seg.base(), sp, v);
        system_access = outer;
    }
};
Frame current_stack() { return {segs[SREG_SS], cpuregs[SP_REG], stack_mask}; }

void set_stack(const Frame& f) {
    // A 16-bit stack replaces just the low half of esp: esp 0x12340010 with f.sp 0x000C gives
    // 0x1234000C.
    if (f.mask == 0xFFFFFFFFu) cpuregs[SP_REG] = f.sp;
    else cpuregs[SP_REG] = (cpuregs[SP_REG] & 0xFFFF0000u) | (f.sp & 0xFFFF);
}

// The stack of privilege level `level`, from the current TSS: its selector checked as a load of
// ss at that level would be, with #TS in place of #GP.
Frame inner_stack(unsigned level, uint16_t& ss_selector, Descriptor& ss_descriptor, uint32_t ext) {
    const Segment& tr = segs[TR];
    const bool tss32 = (tr.attributes & 0x8) != 0;
    // The stack pointers of the levels follow one another in the TSS, sp first and ss after it.
    // Level 1 is at 4 + 8 = 12 in a 32-bit TSS and at 2 + 4 = 6 in a 16-bit one.
    const uint32_t at = tss32 ? 4 + 8 * level : 2 + 4 * level;
    const uint32_t width = tss32 ? 6 : 4;
    // The last byte of the ss:sp pair must lie within the limit: level 0 of a 32-bit TSS uses
    // bytes 4 to 9, so a limit below 9 raises #TS. The sum is 64-bit so that it cannot wrap.
    if (!tr.usable || uint64_t{at} + width - 1 > tr.limit) raise_fault_code(INVALID_TSS, (tr.selector & 0xFFFC) | ext);
    uint32_t sp;
    {
        const SystemAccess system;
        sp = tss32 ? read_linear<4>(tr.base() + at) : read_linear<2>(tr.base() + at);
        ss_selector = static_cast<uint16_t>(read_linear<2>(tr.base() + at + (tss32 ? 4 : 2)));
    }
    const uint32_t error = (ss_selector & 0xFFFC) | ext;
    if ((ss_selector & 0xFFFC) == 0) raise_fault_code(INVALID_TSS, ext);
    Descriptor d;
    if (!descriptor_peek(ss_selector, d)) raise_fault_code(INVALID_TSS, error);
    // The selector's RPL and the segment's DPL must both equal the new level, and the segment must
    // be writable data: bit 3 of the type marks code, bit 1 marks writable.
    if ((ss_selector & 3) != level || d.dpl() != level || d.system() || (d.type() & 8) || !(d.type() & 2))
        raise_fault_code(INVALID_TSS, error);
    // A stack segment that is valid but not present is #SS with its selector, unlike the failures
    // above, which are #TS.
    if (!d.present()) raise_fault_code(STACK_FAULT, error);
    ss_descriptor = d;
    // The segment is assembled by hand because ss must keep describing the old stack until the
    // frame is complete. The caller loads ss from ss_descriptor afterwards.
    Frame f{};
    f.inner = true;
    f.seg.set_base(d.base());
    f.seg.limit = d.limit();
    f.seg.attributes = d.attributes();
    f.seg.index = SREG_SS;
    f.seg.usable = 1;
    segment_refresh(f.seg);
    f.sp = sp;
    f.mask = (d.attributes() & SEG_BIG) ? 0xFFFFFFFFu : 0xFFFFu;
    return f;
}

// After a return to an outer level: data segments the new level may not use become null.
void drop_inner_data_segments() {
    for (unsigned n : {SREG_ES, SREG_DS, SREG_FS, SREG_GS}) {
        // cpl must already be the outer level here, so callers run this after return_outward. A
        // data segment of DPL 0 is dropped on a return to CPL 3 since 0 < 3; conforming code
        // segments are exempt and stay loaded.
        const Segment& s = segs[n];
        const bool conforming_code = (s.attributes & SEG_CODE) && (s.attributes & SEG_DC);
        if (s.usable && (s.attributes & SEG_S) && !conforming_code && seg_dpl(s.attributes) < cpl)
            segment_set_null(n, 0);
    }
}

// The checks of a call gate named by a far jmp or call; its target code segment's descriptor.
Descriptor through_call_gate(uint16_t selector, const Descriptor& gate, uint16_t& target) {
    const uint32_t rpl = selector & 3;
    // The gate must be reachable from both CPL and the selector's RPL: at CPL 3, a gate of DPL 0
    // gives #GP with the gate's selector.
    if (gate.dpl() < cpl || gate.dpl() < rpl) gp(selector & 0xFFFC);
    if (!gate.present()) raise_fault_code(SEGMENT_NOT_PRESENT, selector & 0xFFFC);
    target = gate.gate_selector();
    if ((target & 0xFFFC) == 0) gp(0);
    Descriptor code = descriptor_fetch(target, GENERAL_PROTECTION);
    // A gate leads to code of the same or a more privileged level, so a target whose DPL is
    // numerically above CPL is refused.
    if (code.system() || !(code.type() & 8) || code.dpl() > cpl) gp(target & 0xFFFC);
    if (!code.present()) raise_fault_code(SEGMENT_NOT_PRESENT, target & 0xFFFC);
    return code;
}

}  // namespace

namespace exec {

void jump_far_protected(uint32_t selector32, uint32_t offset, unsigned size) {
    const auto selector = static_cast<uint16_t>(selector32);
    if ((selector & 0xFFFC) == 0) gp(0);
    uint32_t where;
    Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    if (!d.system()) {
        check_code_target(selector, d);
        if (size != 2) offset &= 0xFFFF;
        if (offset > d.limit()) gp(0);
        // The accessed bit is marked after the limit check, so a jump refused above leaves the
        // descriptor as it was.
        descriptor_mark_accessed(where, d);
        segment_set_code(selector, d, cpl);
        eip = offset;
        return;
    }
    const unsigned type = d.type();
    if (type == CALL_GATE16 || type == CALL_GATE32) {
        uint16_t target;
        const Descriptor code = through_call_gate(selector, d, target);
        // A jump never changes the level: a non-conforming target must be at CPL.
        if (!(code.type() & 4) && code.dpl() != cpl) gp(target & 0xFFFC);
        const uint32_t to = type == CALL_GATE32 ? d.gate_offset() : d.gate_offset() & 0xFFFF;
        if (to > code.limit()) gp(0);
        segment_set_code(target, code, cpl);
        eip = to;
        return;
    }
    if (type == TASK_GATE || type == TSS16_AVAILABLE || type == TSS32_AVAILABLE) {
        task_switch_through(selector, d, where, TaskSwitchKind::jump, eip);
        return;
    }
    gp(selector & 0xFFFC);
}

void call_far_protected(uint32_t selector32, uint32_t offset, unsigned size) {
    const auto selector = static_cast<uint16_t>(selector32);
    if ((selector & 0xFFFC) == 0) gp(0);
    uint32_t where;
    Descriptor d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    const unsigned bytes = size == 2 ? 4 : 2;
    if (!d.system()) {
        check_code_target(selector, d);
        if (size != 2) offset &= 0xFFFF;
        if (offset > d.limit()) gp(0);
        // Both pushes go to the copy. If either one faults, esp, cs and eip still hold the
        // caller's values and the call can be restarted.
        Frame f = current_stack();
        f.push(bytes, segs[SREG_CS].selector);
        f.push(bytes, eip);
        descriptor_mark_accessed(where, d);
        set_stack(f);
        segment_set_code(selector, d, cpl);
        eip = offset;
        return;
    }
    const unsigned type = d.type();
    if (type == TASK_GATE || type == TSS16_AVAILABLE || type == TSS32_AVAILABLE) {
        task_switch_through(selector, d, where, TaskSwitchKind::call, eip);
        return;
    }
    if (type != CALL_GATE16 && type != CALL_GATE32) gp(selector & 0xFFFC);
    uint16_t target;
    const Descriptor code = through_call_gate(selector, d, target);
    // From here the gate's type sets the width of the frame, not the operand size, and the offset
    // given by the instruction is ignored in favour of the gate's.
    const unsigned gate_bytes = type == CALL_GATE32 ? 4 : 2;
    const uint32_t to = type == CALL_GATE32 ? d.gate_offset() : d.gate_offset() & 0xFFFF;
    if (to > code.limit()) gp(0);
    // A conforming target runs at the caller's CPL whatever its DPL, so it does not switch stacks.
    const bool inner = !(code.type() & 4) && code.dpl() < cpl;
    if (!inner) {
        Frame f = current_stack();
        f.push(gate_bytes, segs[SREG_CS].selector);
        f.push(gate_bytes, eip);
        set_stack(f);
        segment_set_code(target, code, cpl);
        eip = to;
        return;
    }
    // To an inner level: the new stack from the TSS, then the caller's ss:esp, the gate's count
    // of parameters copied from the caller's stack, and the return address.
    const unsigned level = code.dpl();
    uint16_t ss_selector;
    Descriptor ss_descriptor;
    Frame f = inner_stack(level, ss_selector, ss_descriptor, 0);
    const uint32_t old_sp = cpuregs[SP_REG];
    const uint32_t old_ss = segs[SREG_SS].selector;
    f.push(gate_bytes, old_ss);
    f.push(gate_bytes, gate_bytes == 4 ? old_sp : old_sp & 0xFFFF);
    // Copying from the highest parameter down keeps their order. With two 4-byte parameters, k = 1
    // pushes the one at old_sp + 4 and then k = 0 the one at old_sp, which ends at the lower
    // address again.
    for (unsigned k = d.gate_params(); k-- > 0;) {
        const uint32_t from = (old_sp + k * gate_bytes) & stack_mask;
        // The read is finished before push sets system_access, and ss and cpl are still the
        // caller's, so the parameters are read with the caller's stack and rights.
        f.push(gate_bytes, gate_bytes == 4 ? read_at<4>(SREG_SS, from) : read_at<2>(SREG_SS, from));
    }
    f.push(gate_bytes, segs[SREG_CS].selector);
    f.push(gate_bytes, eip);
    // The level changes once the last push has succeeded; a fault in any push above therefore
    // still finds the caller's cpl, ss and esp.
    cpl = level;
    segment_set(SREG_SS, static_cast<uint16_t>((ss_selector & ~3u) | level), ss_descriptor);
    set_stack(f);
    segment_set_code(target, code, level);
    eip = to;
}

// The target of a far return or iret: `selector` checked against CPL; returns its level.
static unsigned check_return_target(uint16_t selector, Descriptor& d, uint32_t& where) {
    if ((selector & 0xFFFC) == 0) gp(0);
    d = descriptor_fetch(selector, GENERAL_PROTECTION, &where);
    const unsigned rpl = selector & 3;
    // The RPL of the saved cs is the level returned to. An RPL below CPL would be a return to a
    // more privileged level, which is refused.
    if (rpl < cpl || d.system() || !(d.type() & 8)) gp(selector & 0xFFFC);
    // A conforming segment may have a DPL at or below the level returned to; a non-conforming one
    // must match it exactly.
    if ((d.type() & 4) ? d.dpl() > rpl : d.dpl() != rpl) gp(selector & 0xFFFC);
    if (!d.present()) raise_fault_code(SEGMENT_NOT_PRESENT, selector & 0xFFFC);
    return rpl;
}

// To an outer level: ss:esp from `at` bytes above the stack pointer, checked as a load at the
// new level. Everything is read before anything changes.
static void return_outward(unsigned level, unsigned bytes, uint32_t at, uint32_t release) {
    const uint32_t sp = bytes == 4 ? stack_read<4>(at) : stack_read<2>(at);
    const auto ss_selector = static_cast<uint16_t>(bytes == 4 ? stack_read<4>(at + 4) : stack_read<2>(at + 2));
    if ((ss_selector & 0xFFFC) == 0) gp(0);
    uint32_t where;
    Descriptor d = descriptor_fetch(ss_selector, GENERAL_PROTECTION, &where);
    if ((ss_selector & 3) != level || d.dpl() != level || d.system() || (d.type() & 8) || !(d.type() & 2))
        gp(ss_selector & 0xFFFC);
    if (!d.present()) raise_fault_code(STACK_FAULT, ss_selector & 0xFFFC);
    descriptor_mark_accessed(where, d);
    cpl = level;
    segment_set(SREG_SS, ss_selector, d);
    // release is added to the outer stack pointer as well, which drops the caller's own copy of
    // the parameters; iret passes 0.
    set_stack_pointer(sp + release);
    // With a 4-byte frame all of esp takes the popped value, even when the new stack is a 16-bit
    // one.
    if (stack_mask != 0xFFFFFFFFu && bytes == 4) cpuregs[SP_REG] = sp + release;
}

void ret_far_protected(unsigned size, uint32_t release) {
    const unsigned bytes = size == 2 ? 4 : 2;
    const uint32_t offset = bytes == 4 ? stack_read<4>(0) : stack_read<2>(0);
    const auto selector = static_cast<uint16_t>(bytes == 4 ? stack_read<4>(4) : stack_read<2>(2));
    Descriptor d;
    uint32_t where;
    const unsigned level = check_return_target(selector, d, where);
    if (offset > d.limit()) gp(0);
    descriptor_mark_accessed(where, d);
    if (level == cpl) {
        set_stack_pointer(cpuregs[SP_REG] + 2 * bytes + release);
        segment_set_code(selector, d, level);
        eip = offset;
        return;
    }
    // The outer ss:esp lies above the return address and the released parameters: for a 32-bit ret
    // that releases 8 bytes, offset is at 0, selector at 4, parameters at 8 to 15, esp at 16 and
    // ss at 20.
    return_outward(level, bytes, 2 * bytes + release, release);
    segment_set_code(selector, d, level);
    eip = offset;
    drop_inner_data_segments();
}

void iret_protected(unsigned size) {
    // With NT set, the return goes through task_return and nothing is popped here.
    if (eflags & EFLAGS_NT) {
        task_return();
        return;
    }
    const unsigned bytes = size == 2 ? 4 : 2;
    const uint32_t offset = bytes == 4 ? stack_read<4>(0) : stack_read<2>(0);
    const auto selector = static_cast<uint16_t>(bytes == 4 ? stack_read<4>(4) : stack_read<2>(2));
    const uint32_t image = bytes == 4 ? stack_read<4>(8) : stack_read<2>(4);
    if (bytes == 4 && (image & EFLAGS_VM) && cpl == 0) {
        iret_to_v86();
        return;
    }
    Descriptor d;
    uint32_t where;
    const unsigned level = check_return_target(selector, d, where);
    if (offset > d.limit()) gp(0);
    descriptor_mark_accessed(where, d);
    // The flags an iret may change: IOPL only at level 0, IF only where CPL <= IOPL; VM stays.
    const unsigned old_cpl = cpl;
    const unsigned iopl = (eflags >> 12) & 3;
    uint32_t writable = (bytes == 4 ? 0x00257FD5u : 0x7FD5u) & ~EFLAGS_VM;
    if (old_cpl != 0) writable &= ~0x3000u;
    if (old_cpl > iopl) writable &= ~IF;
    if (level == cpl) {
        set_stack_pointer(cpuregs[SP_REG] + 3 * bytes);
        segment_set_code(selector, d, level);
    } else {
        return_outward(level, bytes, 3 * bytes, 0);
        segment_set_code(selector, d, level);
        drop_inner_data_segments();
    }
    eip = offset;
    eflags = (eflags & ~writable) | (image & writable) | ALWAYS_ONE;
}

void check_io_permission(uint32_t port, unsigned bytes) {
    if (!io_privileged()) return;
    const Segment& tr = segs[TR];
    const bool tss32 = (tr.attributes & 0x8) != 0;
    // The limit must reach 0x67 so that the bitmap's offset, the word at 0x66, lies inside the
    // TSS. A 16-bit TSS has no bitmap, so access is refused.
    if (!tr.usable || !tss32 || tr.limit < 0x67) gp(0);
    const uint32_t tss = tr.base();
    const auto tss_word = [tss](uint32_t at) {
        const SystemAccess system;
        return read_linear<2>(tss + at);
    };
    const uint32_t bitmap = tss_word(0x66);
    port &= 0xFFFF;
    const uint32_t first = bitmap + port / 8, last = bitmap + (port + bytes - 1) / 8;
    if (last > tr.limit) gp(0);
    // A whole word is read because the ports may cross a byte of the bitmap. For 2 bytes at port
    // 0x3FF the mask is 3 << 7 = 0x180: bit 7 of byte 0x7F and bit 0 of byte 0x80. One set bit
    // refuses the access.
    const uint32_t bits = tss_word(first);
    const uint32_t mask = ((1u << bytes) - 1) << (port & 7);
    if (bits & mask) gp(0);
}

// ---- Interrupts and exceptions through the IDT.

void enter_protected(uint32_t vector, uint32_t return_eip, int64_t error, EventSource source) {
    vector &= 0xFF;
    const uint32_t ext = source == EventSource::software ? 0 : 1;
    // The error code names the IDT entry: the vector times 8, bit 1 for the IDT, and bit 0 for an
    // event that is not a software interrupt. Vector 13 raised as an exception gives 104 + 2 + 1 =
    // 107.
    const uint32_t gate_error = vector * 8 + 2 + ext;
    if (vector * 8 + 7 > vmidtlimit) gp(gate_error);
    Descriptor gate;
    {
        const SystemAccess system;
        gate = {read_linear<4>(vmidtbase + vector * 8), read_linear<4>(vmidtbase + vector * 8 + 4)};
    }
    const unsigned type = gate.system() ? gate.type() : 0;
    if (type != TASK_GATE && type != INT_GATE16 && type != TRAP_GATE16 && type != INT_GATE32 && type != TRAP_GATE32)
        gp(gate_error);
    // The gate's DPL limits software interrupts alone; exceptions and external interrupts pass at
    // any CPL.
    if (source == EventSource::software && gate.dpl() < cpl) gp(gate_error);
    if (!gate.present()) raise_fault_code(SEGMENT_NOT_PRESENT, gate_error);
    if (type == TASK_GATE) {
        task_switch_for_interrupt(gate, return_eip, error);
        return;
    }
    const uint16_t target = gate.gate_selector();
    if ((target & 0xFFFC) == 0) gp(ext);
    Descriptor code;
    if (!descriptor_peek(target, code)) gp((target & 0xFFFC) | ext);
    if (code.system() || !(code.type() & 8) || code.dpl() > cpl) gp((target & 0xFFFC) | ext);
    if (!code.present()) raise_fault_code(SEGMENT_NOT_PRESENT, (target & 0xFFFC) | ext);
    const bool gate32 = (type & 8) != 0;
    const unsigned bytes = gate32 ? 4 : 2;
    const uint32_t to = gate32 ? gate.gate_offset() : gate.gate_offset() & 0xFFFF;
    if (to > code.limit()) gp(ext);
    const bool inner = !(code.type() & 4) && code.dpl() < cpl;
    const bool from_v86 = (eflags & EFLAGS_VM) != 0;
    // An event in virtual-8086 mode must enter level 0 through a non-conforming segment, since the
    // extra segment registers are saved on the inner path alone.
    if (from_v86 && (!inner || code.dpl() != 0)) gp((target & 0xFFFC) | ext);
    // The image is taken before any flag is cleared, so the handler's iret gets back the
    // interrupted TF, IF, NT and VM.
    const uint32_t image = eflags | ALWAYS_ONE;
    if (inner) {
        const unsigned level = code.dpl();
        uint16_t ss_selector;
        Descriptor ss_descriptor;
        Frame f = inner_stack(level, ss_selector, ss_descriptor, ext);
        if (from_v86) {
            f.push(bytes, segs[SREG_GS].selector);
            f.push(bytes, segs[SREG_FS].selector);
            f.push(bytes, segs[SREG_DS].selector);
            f.push(bytes, segs[SREG_ES].selector);
        }
        f.push(bytes, segs[SREG_SS].selector);
        f.push(bytes, cpuregs[SP_REG]);
        f.push(bytes, image);
        f.push(bytes, segs[SREG_CS].selector);
        f.push(bytes, return_eip);
        // A negative error means that the event has no error code; 0 is a real code and is pushed.
        if (error >= 0) f.push(bytes, static_cast<uint32_t>(error));
        // The flags change after the last push, so that a fault while the frame is written still
        // finds the interrupted eflags.
        eflags &= ~(TF | EFLAGS_NT | EFLAGS_RF | EFLAGS_VM);
        if (from_v86)
            for (unsigned n : {SREG_ES, SREG_DS, SREG_FS, SREG_GS}) segment_set_null(n, 0);
        cpl = level;
        segment_set(SREG_SS, static_cast<uint16_t>((ss_selector & ~3u) | level), ss_descriptor);
        set_stack(f);
        segment_set_code(target, code, level);
    } else {
        Frame f = current_stack();
        f.push(bytes, image);
        f.push(bytes, segs[SREG_CS].selector);
        f.push(bytes, return_eip);
        if (error >= 0) f.push(bytes, static_cast<uint32_t>(error));
        eflags &= ~(TF | EFLAGS_NT | EFLAGS_RF);
        set_stack(f);
        segment_set_code(target, code, cpl);
    }
    if (!(type & 1)) eflags &= ~IF;  // an interrupt gate, not a trap gate
    eip = to;
}

namespace {

// The exceptions that make a second one during their entry a double fault.
bool contributory(uint32_t v) { return v == 0 || (v >= 10 && v <= 13); }

}  // namespace

void deliver_event(uint32_t vector, uint32_t return_eip, int64_t error, EventSource source) {
    for (;;) {
        const bool faulted = catch_fault([&] { enter_protected(vector, return_eip, error, source); });
        if (!faulted) return;
        const uint32_t second = pending_fault;
        if (second == UNSUPPORTED_STOP) {
            eip = insn_eip;
            unsupported_stop = true;
            stop_requested = true;
            loop_resync();
            return;
        }
        // Any fault while the double fault itself is being entered ends in the triple fault, with
        // eip back at the instruction.
        if (vector == DOUBLE_FAULT) {
            eip = insn_eip;
            triple_fault = true;
            stop_requested = true;
            loop_resync();
            return;
        }
        const bool first_counts = contributory(vector) || vector == PAGE_FAULT;
        const bool second_counts = contributory(second) || second == PAGE_FAULT;
        // #GP followed by #NP, or #PF followed by #GP, becomes a double fault with error code 0.
        // #GP followed by #PF is delivered as the page fault, and so is any second fault when the
        // first event was not an exception.
        if (source == EventSource::exception && first_counts && second_counts &&
            !(contributory(vector) && second == PAGE_FAULT)) {
            vector = DOUBLE_FAULT;
            error = 0;
        } else {
            vector = second;
            error = pending_error;
        }
        // The fault's frame returns to the instruction that raised the first event.
        return_eip = insn_eip;
        eip = insn_eip;
        // The next round is an exception whatever began it: the gate's DPL is no longer checked,
        // the error codes carry bit 0, and a further fault can now make a double fault.
        source = EventSource::exception;
    }
}

}  // namespace exec
