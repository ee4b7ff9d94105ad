// Calling a guest routine or interrupt service from the host: a return address the call owns, a
// run until the routine returns through it, and the caller's cs:eip and stack restored.
#include "core.h"
#include "handlers/exec.h"
#include "protected.h"

namespace {

// What a call that cannot start puts back: a far call in protected mode checks its target
// before it pushes, but a push that faults may have moved the stack.
struct CallerState {
    uint32_t regs[8];
    uint16_t sregs[8];
    Segment caches[8];
    uint32_t ip, flags_register, level;

    static CallerState now() {
        CallerState s;
        std::memcpy(s.regs, cpuregs, sizeof s.regs);
        std::memcpy(s.sregs, cpusregs, sizeof s.sregs);
        std::memcpy(s.caches, segs, sizeof s.caches);
        s.ip = eip;
        s.flags_register = eflags;
        s.level = cpl;
        return s;
    }
    void put_back() const {
        std::memcpy(cpuregs, regs, sizeof regs);
        std::memcpy(cpusregs, sregs, sizeof sregs);
        for (unsigned n = 0; n < 8; ++n) {
            segs[n] = caches[n];
            segment_refresh(segs[n]);
        }
        eip = ip;
        eflags = flags_register;
        cpl = level;
        segments_modes();
        loop_resync();
    }
};

// Runs with the return armed at the caller's cs:eip and the stack as it is now, after `enter`
// has pushed the frame and moved cs:eip.
// A machine that cannot run (halted, or with vmrun clear) is left as it is: nothing is pushed.
template <class Enter>
int32_t call_and_wait(uint64_t max_instructions, Enter enter) {
    if (!vmmemaddr || machine_running()) return VM_STOP_REFUSED;
    if (!vmrun) return VM_STOP_STOPPED;
    if (vmhalted) return VM_STOP_HALTED;
    segments_sync();
    const CallWatch saved = call_watch;  // a call from a hook inside another call
    const CallerState caller = CallerState::now();
    call_watch = {true, false, cpusregs[1], eip & code_ip_mask, cpusregs[exec::SS_REG],
                  cpuregs[exec::SP_REG] & stack_mask};
    if (exec::catch_fault(enter)) {
        call_watch = saved;
        caller.put_back();
        return VM_STOP_REFUSED;
    }
    const int32_t reason = VMn_Run(max_instructions);
    const bool returned = call_watch.returned;
    call_watch = saved;
    if (returned) stop_requested = false;
    return returned ? VM_STOP_RETURNED : reason;
}

// The operand size of the far call into `selector` in protected mode: the target code segment's
// own (its retf pops what the call pushed); a gate sets its own.
unsigned protected_call_size(uint16_t selector) {
    Descriptor d;
    if (descriptor_peek(selector, d) && !d.system() && (d.attributes() & SEG_BIG)) return 2;
    return 1;
}

}  // namespace

int32_t VMn_CallFar(uint16_t cs, uint32_t ip, uint64_t max_instructions) {
    if (descriptor_mode()) {
        return call_and_wait(max_instructions, [cs, ip] {
            eip &= code_ip_mask;
            exec::call_far_protected(cs, ip, protected_call_size(cs));
        });
    }
    // The frame's two words at the stack's end would fault half pushed: refused before anything
    // changes (sp 1 or 3 puts a word across offset FFFFh).
    const uint32_t sp = cpuregs[exec::SP_REG] & 0xFFFF;
    if (vmmemaddr && !machine_running() && (sp == 1 || sp == 3)) return VM_STOP_REFUSED;
    return call_and_wait(max_instructions, [cs, ip] {
        exec::push<2>(cpusregs[1]);
        exec::push<2>(eip & 0xFFFF);
        exec::load_cs(cs);
        eip = ip & 0xFFFF;
    });
}

int32_t VMn_CallInt(uint32_t vector, uint64_t max_instructions) {
    // The entry pushes its frame as an int does (wrapping at the stack's end, never faulting).
    return call_and_wait(max_instructions, [vector] { exec::enter_vector(vector, eip & code_ip_mask); });
}
