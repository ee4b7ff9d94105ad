// Protected-mode control transfers and the entry of interrupts and exceptions through the IDT
// (protected.cpp); hardware task switches and virtual-8086 returns (tasks.cpp).
#pragma once

#include <cstdint>

#include "segments.h"

// Set when an exception came while the double-fault handler was being entered: the run ends
// with VM_STOP_TRIPLE_FAULT.
extern bool triple_fault;
// Set when an interrupt or exception entry met what the machine does not model: the run ends
// with VM_STOP_UNSUPPORTED, with eip on the instruction it interrupted.
extern bool unsupported_stop;

namespace exec {

// IOPL and the I/O permission bitmap: in protected mode at CPL > IOPL, and in virtual-8086
// mode, a port access is allowed only where the 32-bit TSS's bitmap clears every port's bit;
// otherwise #GP(0).
void check_io_permission(uint32_t port, unsigned bytes);
inline unsigned iopl() { return (eflags >> 12) & 3; }
inline bool io_privileged() { return protected_mode() && (cpl > iopl() || v86_mode()); }

void call_far_protected(uint32_t selector, uint32_t offset, unsigned size);
void ret_far_protected(unsigned size, uint32_t release);
void iret_protected(unsigned size);

// What raised an event: int n, int3 and into (gate DPL checked, EXT clear), an exception or a
// hardware interrupt (EXT set in the error codes of faults during the entry).
enum class EventSource { software, exception, hardware };
// The entry through the IDT gate of `vector`, pushing `error` when it is not -1. Faults of the
// entry itself propagate.
void enter_protected(uint32_t vector, uint32_t return_eip, int64_t error, EventSource source);
// The same, with the faults of the entry resolved as the processor does: a second
// contributory fault (or a page fault after one) becomes a double fault, a fault while entering
// the double-fault handler a triple fault; any other fault is entered in its turn.
void deliver_event(uint32_t vector, uint32_t return_eip, int64_t error, EventSource source);

// Hardware task switches (tasks.cpp): jmp or call to a TSS descriptor or a task gate (`d`, read
// from linear `where`), the next instruction at `return_eip`; an interrupt or exception through
// a task gate of the IDT, `ext` the EXT bit of its error codes; iret with NT set.
enum class TaskSwitchKind { jump, call, interrupt, iret };
void task_switch_through(uint16_t selector, const Descriptor& d, uint32_t where, TaskSwitchKind kind,
                         uint32_t return_eip);
void task_switch_for_interrupt(const Descriptor& gate, uint32_t return_eip, int64_t error, uint32_t ext);
void task_return();
// iretd from level 0 with VM set in the flags image: to virtual-8086 mode.
void iret_to_v86();

}  // namespace exec
