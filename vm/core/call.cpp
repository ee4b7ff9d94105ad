// Calling a real-mode routine or interrupt service from the host: a return address the call
// owns, a run until the routine returns through it, and the caller's cs:ip and sp restored.
#include "core.h"
#include "handlers/exec.h"

namespace {

// Runs with the return armed at the caller's cs:ip and the stack as it is now, after `enter`
// has pushed the frame and moved cs:ip.
template <class Enter>
int32_t call_and_wait(uint64_t max_instructions, Enter enter) {
    if (!vmmemaddr || machine_running()) return VM_STOP_REFUSED;
    const CallWatch saved = call_watch;  // a call from a hook inside another call
    call_watch = {true, false, cpusregs[1], static_cast<uint16_t>(eip), static_cast<uint16_t>(cpuregs[4])};
    if (exec::catch_fault(enter)) {
        call_watch = saved;
        return VM_STOP_REFUSED;  // the frame did not fit the stack
    }
    const int32_t reason = VMn_Run(max_instructions);
    const bool returned = call_watch.returned;
    call_watch = saved;
    if (returned) stop_requested = false;
    return returned ? VM_STOP_RETURNED : reason;
}

}  // namespace

int32_t VMn_CallFar(uint16_t cs, uint16_t ip, uint64_t max_instructions) {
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
