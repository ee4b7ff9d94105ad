// The real-mode interrupt entry for int n, int3, into, hardware interrupts and every exception,
// with the embedder's interrupt handlers in front of it; the fault that jumps back to the loop;
// and the end of a routine the host called, which a far return or iret reaches.
#include <cstdlib>

#include "exec.h"
#include "../paging.h"
#include "../protected.h"

uint32_t vmidtbase = 0, vmidtlimit = 0x3FF, vmgdtbase = 0, vmgdtlimit = 0xFFFF;

namespace {

struct IntHandler {
    VMIntHandler handler;
    void* context;
};
IntHandler int_handlers[256];
bool host_handles_exceptions;

// The embedder's handler of `vector`, if any: whether it served the interrupt.
bool host_served(uint32_t vector) {
    const IntHandler& h = int_handlers[vector & 0xFF];
    if (!h.handler) return false;
    return embedder_call([&h, vector] { return h.handler(h.context, vector & 0xFF); }) == VM_INT_DONE;
}

}  // namespace

void VMn_SetIntHandler(uint32_t vector, VMIntHandler handler, void* context) {
    int_handlers[vector & 0xFF] = {handler, context};
}
void VMn_HandleExceptions(int on) { host_handles_exceptions = on != 0; }
int64_t VMn_ErrorCode() { return exec::pending_error; }

namespace exec {

uint32_t pending_fault;
int64_t pending_error = -1;
jmp_buf* fault_landing;

void raise_fault_code(uint32_t vector, uint32_t error) {
    system_access = false;  // the access that faulted does not return to clear it
    pending_fault = vector;
    pending_error = error & 0xFFFF;
    if (!fault_landing) std::abort();
    _longjmp(*fault_landing, 1);
}

void raise_fault(uint32_t vector) {
    system_access = false;
    pending_fault = vector;
    pending_error = -1;
    // A handler run outside the loop (a test calling one directly) has nowhere to return to.
    if (!fault_landing) std::abort();
    _longjmp(*fault_landing, 1);
}

void invalid_opcode() { raise_fault(INVALID_OPCODE); }

void stop_unsupported() { raise_fault(UNSUPPORTED_STOP); }

namespace {

// The entry's own pushes never fault: a stack at the end of its segment wraps byte by byte.
void push_entry_word(uint32_t v) {
    const uint32_t sp = (cpuregs[SP_REG] - 2) & 0xFFFF;
    const uint32_t base = segment_base(SS_REG);
    write_linear<1>(base + sp, v & 0xFF);
    write_linear<1>(base + ((sp + 1) & 0xFFFF), (v >> 8) & 0xFF);
    set_reg<1>(SP_REG, sp);
}

}  // namespace

uint64_t vector_entries;

void enter_vector(uint32_t vector, uint32_t return_ip) {
    if (protected_mode()) {
        // A hardware interrupt or the single-step trap.
        ++vector_entries;
        pending_error = -1;
        deliver_event(vector, return_ip, -1, vector == DEBUG_TRAP ? EventSource::exception : EventSource::hardware);
        return;
    }
    ++vector_entries;
    pending_rep.active = false;  // the interrupted instruction is fetched afresh after the iret
    push_entry_word(eflags);
    push_entry_word(cpusregs[1]);
    push_entry_word(return_ip);
    eflags &= ~(IF | TF);
    const uint32_t slot = vmidtbase + 4 * (vector & 0xFF);
    const uint32_t ip = read_linear<2>(slot);
    const uint32_t cs = read_linear<2>(slot + 2);
    load_cs(cs);
    eip = ip;
}

void interrupt_entry(uint32_t vector, uint32_t return_ip, bool iopl_sensitive) {
    pending_error = -1;
    if (host_served(vector)) return;
    eip = return_ip;
    if (protected_mode()) {
        // Faults of the entry are the instruction's own: the loop enters them.
        ++vector_entries;
        if (iopl_sensitive && v86_mode() && ((eflags >> 12) & 3) != 3) raise_fault_code(GENERAL_PROTECTION, 0);
        enter_protected(vector, return_ip, -1, EventSource::software);
        return;
    }
    enter_vector(vector, return_ip);
}

void exception_entry(uint32_t vector) {
    eip = insn_eip;
    if (host_handles_exceptions && vector <= PAGE_FAULT && host_served(vector)) return;
    eip = insn_eip;
    if (protected_mode()) {
        ++vector_entries;
        // Only these push an error code; the real-mode entry pushes none.
        const bool with_code = vector == DOUBLE_FAULT || (vector >= INVALID_TSS && vector <= PAGE_FAULT) || vector == 17;
        const int64_t error = pending_error < 0 ? 0 : pending_error;
        deliver_event(vector, insn_eip, with_code ? error : -1, EventSource::exception);
        return;
    }
    enter_vector(vector, insn_eip);
}

void trap_entry(uint32_t vector) {
    if (host_handles_exceptions && host_served(vector)) return;
    enter_vector(vector, eip);
}

void abandon() {
    pending_fault = ABANDONED;
    _longjmp(*fault_landing, 1);
}

void check_call_return(uint32_t released) {
    if (cpusregs[1] == call_watch.cs && (eip & code_ip_mask) == call_watch.ip && cpusregs[SS_REG] == call_watch.ss &&
        (cpuregs[SP_REG] & stack_mask) == ((call_watch.sp + released) & stack_mask)) {
        call_watch.armed = false;
        call_watch.returned = true;
        stop_requested = true;
        loop_resync();
    }
}

}  // namespace exec

void abandon_instruction() {
    // Only an instruction run under the loop's landing can be abandoned; elsewhere the caller
    // notices the new machine itself.
    if (exec::fault_landing) exec::abandon();
}
