// Hardware task switches and the return to virtual-8086 mode by iret. Not modelled yet: each
// stops the run before the instruction, with VM_STOP_UNSUPPORTED.
#include "protected.h"

#include "core.h"
#include "handlers/exec.h"

bool unsupported_stop;

namespace exec {

void task_switch_through(uint16_t, const Descriptor&, uint32_t, TaskSwitchKind, uint32_t) { stop_unsupported(); }
void task_switch_for_interrupt(const Descriptor&, uint32_t, int64_t) { stop_unsupported(); }
void task_return() { stop_unsupported(); }
void iret_to_v86() { stop_unsupported(); }

}  // namespace exec
