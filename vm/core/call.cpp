// Calling a real-mode routine or interrupt service from the host: a return address the call
// owns, a run until the routine returns through it, and the caller's cs:ip and sp restored.
#include "core.h"
#include "handlers/exec.h"

namespace {

// Runs with the return armed at the caller's cs:ip and the stack as it is now, after `enter`
// has pushed the frame and moved cs:ip.
// A machine that cannot run (halted, or with vmrun clear) is left as it is: nothing is pushed.
template <class Enter>
int32_t call_and_wait(uint64_t max_instructions, Enter enter) {
    if (!vmmemaddr || machine_running()) return VM_STOP_REFUSED;
    if (!vmrun) return VM_STOP_STOPPED;
    if (vmhalted) return VM_STOP_HALTED;
    const CallWatch saved = call_watch;  // a call from a hook inside another call
    call_watch = {true, false, cpusregs[1], static_cast<uint16_t>(eip), cpusregs[exec::SS_REG],
                  static_cast<uint16_t>(cpuregs[4])};
    segments_follow_selectors();  // the frame goes on the stack the caller's ss names
    if (exec::catch_fault(enter)) {
        call_watch = saved;
        return VM_STOP_REFUSED;
    }
    const int32_t reason = VMn_Run(max_instructions);
    const bool returned = call_watch.returned;
    call_watch = saved;
    if (returned) stop_requested = false;
    return returned ? VM_STOP_RETURNED : reason;
}

}  // namespace

int32_t VMn_CallFar(uint16_t cs, uint16_t ip, uint64_t max_instructions) {
    // The frame's two words at the stack's end would fault half pushed: refused before anything
    // changes (sp 1 or 3 puts a word across offset FFFFh).
    const uint32_t sp = cpuregs[exec::SP_REG] & 0xFFFF;
    if (vmmemaddr && !machine_running() && (sp == 1 || sp == 3)) return VM_STOP_REFUSED;
    return call_and_wait(max_instructions, [cs, ip] {
        exec::push<2>(cpusregs[1]);
        exec::push<2>(eip & 0xFFFF);
        exec::load_cs(cs);
        eip = ip;
    });
}

int32_t VMn_CallInt(uint32_t vector, uint64_t max_instructions) {
    // The entry pushes its frame as an int does (wrapping at the stack's end, never faulting).
    return call_and_wait(max_instructions, [vector] { exec::enter_vector(vector, eip & 0xFFFF); });
}
