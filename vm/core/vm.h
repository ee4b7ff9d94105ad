/* The x86 virtual machine for embedding programs: set-up, running and closing the machine,
 * devices with their I/O-port and memory ranges, and the machine state an embedder reads and
 * sets. Usable from C and C++.
 *
 * There is one machine per process and one thread: every function and every variable below
 * belongs to that machine. The callbacks (hooks, device functions, interrupt handlers, the
 * acknowledge and trace functions) run on the thread that runs the machine.
 *
 * The machine is deterministic: given the same guest memory and registers, the same answers
 * from the devices and the same interrupt requests at the same instruction counts, it passes
 * through the same states, run after run (nothing in it reads the host's clock).
 *
 *     VMn_Init(0x100000, 999, 9, 12);     memory, device-service interval, host-service interval,
 *                                          granule shift of the memory-type map
 *     CreateHeap(256); AddRange(&dev.memranges, 0xA0000, 0xBFFFF); AddDevice(&dev);
 *     memcpy(vmmemaddr + 0xFF000, code, n);    the first instruction is fetched at F000:F000
 *     VMn_SetHostHook(hook);               the hook stops the machine by clearing vmrun
 *     VMn_Start();
 *     ... read cpuregs, vmmemaddr ...
 *     VMn_Close(); VMn_ForgetDevices(); FreeHeap();
 */
#ifndef X86VM_CORE_VM_H
#define X86VM_CORE_VM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One node of a range list: ports or guest addresses lo..hi, both inclusive. AddRange orders
 * the bounds; a node built by hand must have lo <= hi, or AddDevice refuses its device. */
typedef struct Range {
    uint32_t lo;
    uint32_t hi;
    struct Range* next;
} Range;

struct Device;

/* A device's access function: `size` is the access width in bytes (1, 2, 4 or 8), `write` is
 * non-zero for a write of `value`; for a read the result is the value read (its low `size`
 * bytes count). */
typedef uint64_t (*DeviceAccess)(struct Device* device, uint32_t address, uint32_t size, int write,
                                 uint64_t value);

/* A device's port function, for in, out, ins and outs on the ports its I/O ranges claim: `port`
 * is the first port of the access, `size` its width in bytes (1, 2 or 4), `write` non-zero for
 * an out of `value`; for an in the result is the value read (its low `size` bytes count).
 * An access whose ports all belong to one device reaches it as one call of its full width.
 * Otherwise (the ports belong to several devices, or some to none) it is split into single
 * bytes, lowest port and lowest byte first, each sent to the device that claims its port; a
 * port that no device claims, or whose device has no port function, reads 0xFF and ignores
 * writes. Ports wrap from 0xFFFF to 0. */
typedef uint32_t (*DevicePort)(struct Device* device, uint32_t port, uint32_t size, int write,
                               uint32_t value);

/* A device record. It belongs to the embedding program; AddDevice clamps the bounds of its
 * range nodes in place. The device table (devicetab, dev_n) is not part of a machine: it
 * outlives VMn_Close and a new VMn_Init, and the service functions of the devices in it are
 * called at the next VMn_Start, though the new machine's maps route nothing to them. So a
 * record must stay alive, with its ranges, until VMn_ForgetDevices drops it (or until the
 * process ends). */
typedef struct Device {
    DeviceAccess access;   /* receives the guest-memory accesses routed to the device, or null:
                              the device then reads as all ones and ignores writes */
    Range* ioranges;       /* I/O-port ranges */
    void* user;            /* the embedder's own pointer; the core never reads it */
    Range* memranges;      /* guest-memory ranges */
    void (*service)(struct Device* device); /* called at every device-service point, or null */
    DevicePort port;       /* receives the port accesses routed to the device, or null */
} Device;

/* Machine life cycle (see "What a callback may call" below for these calls from callbacks).
 * VMn_Init: memory size (at least 0x100000 bytes), device-service interval
 * in instructions, host-service interval in device-service calls, granule shift (< 32).
 * Returns 1, 0 for a refused request, -1 if memory could not be obtained. It obtains zero-filled
 * guest memory, memory-type map and port map, and sets cs:eip = F000:F000, eflags = 2, tsc = 0,
 * the pacing counters to 0, vmidtbase/vmidtlimit = 0/3FFh, vmgdtbase/vmgdtlimit = 0/FFFFh, and
 * clears vmhalted and the interrupt line. It leaves as they were: the general, segment (but cs),
 * control and debug registers, the A20 gate, the devices, and the host's hooks, interrupt
 * handlers and breakpoints.
 * VMn_Start runs until vmrun is cleared or a hlt (see VMn_Run for a run that idles in hlt and
 * says why it returned). VMn_Close releases the machine's memory and clears vmrun. */
int32_t VMn_Init(uint32_t memory_size, uint32_t device_interval, uint32_t host_interval,
                 uint32_t granule_shift);
void VMn_Start(void);
void VMn_Close(void);

/* The A20 gate: on (1, the default) addresses reach all of guest memory; off (0) every linear
 * address is taken modulo 1 MiB, for data, stack, string and code accesses alike, as on a PC
 * whose BIOS hands over with the gate closed (FFFF:0010 reaches 0000:0000). Part of a snapshot;
 * VMn_Init leaves it as it was last set. */
void VMn_SetA20(int on);
int VMn_GetA20(void);

/* Called at every host-service point, after the core's bookkeeping; null for none. */
void VMn_SetHostHook(void (*hook)(void));

/* Zero-filled blocks from the host, or null. */
void* AllocMem(uint32_t size);
void FreeMem(void* block);

/* The arena of range nodes. CreateHeap(size) returns 1, or 0 when the host has no block (the
 * arena is then as it was); it gives an arena of `size` bytes, handed out from offset 1 on, so
 * that `size` must be at least 1 + sizeof(Range) for one node. A further CreateHeap starts a new
 * arena and keeps the blocks of the earlier ones, so lists built from them stay valid; FreeHeap
 * frees every block since the last FreeHeap, and with them every node they held.
 * AllocHeap(size) takes `size` bytes at the arena's top, with no alignment, or returns null when
 * they do not fit (or there is no arena). AddRange puts a node with the bounds in order into the
 * list (as its head when the list is empty, else right after the head): it first rounds the top
 * up to the alignment of Range, so the node is aligned whatever AllocHeap took before it.
 * It returns 1, or 0 when the list pointer is null or the node does not fit. */
int CreateHeap(uint32_t size);
void FreeHeap(void);
void* AllocHeap(uint32_t size);
int AddRange(Range** list, uint32_t a, uint32_t b);

/* Registers a device as number dev_n and marks its ports in iotab and its granules in
 * vmmemtypetab with dev_n + 1. Returns 1, or 0, with nothing registered and nothing marked, when
 * the device is null, the machine is not initialised, dev_n is 10 or more, or one of its range
 * nodes lies wrongly:
 *   - a node with lo > hi;
 *   - an I/O range that starts above port FFFFh; one that starts at or below it and ends above
 *     it is clamped (hi becomes FFFFh);
 *   - a memory range that starts at or beyond vmmemsize; one that starts inside guest memory and
 *     ends beyond it is clamped (hi becomes vmmemsize). A granule counts for the device whenever
 *     the range touches it, but a guest address at or beyond vmmemsize never reaches a device:
 *     it reads 0xFF and ignores writes, as everywhere beyond guest memory.
 * The marks go into the maps as VMn_Init allocated them: if vmmemtypetabshf has been changed
 * since, no mark is written past the end of the memory-type map. A device stays in the table
 * until VMn_ForgetDevices, across VMn_Close and VMn_Init. */
int AddDevice(Device* device);

/* Forgets every device: clears devicetab and dev_n, and, when a machine is initialised, unmarks
 * iotab and vmmemtypetab, so that no access or service call reaches a device any more. May be
 * called at any time, also from a device's or the host's functions. */
void VMn_ForgetDevices(void);


/* ---- Running with a reason. ----
 * VMn_Run runs until one of the reasons below and returns it, with cs:eip on the next
 * instruction to execute. `max_instructions` is exact to one instruction (an iteration of a
 * rep string instruction counts as one), counted from this run's start whatever a callback or
 * the host writes to tsc: 0 returns VM_STOP_LIMIT at once, VM_NO_LIMIT runs without a limit
 * and costs nothing. The pacing (device and host service points) goes on as in VMn_Start.
 * Unlike VMn_Start, hlt with IF set idles: no instruction runs and tsc stays, but the service
 * points still come one after another, so a device or the host can raise an interrupt that
 * wakes the machine; each idle service point counts against the limit as the
 * devicecontrolfreq + 1 instructions it stands for, so a limit bounds a wait in hlt too. hlt
 * with IF clear, or with nothing that could raise one (no device service function, no host
 * hook), returns VM_STOP_HALTED. A start from inside a running machine is refused with
 * VM_STOP_REFUSED.
 *
 * What the guest computes does not depend on how the host watches or slices a run (a trace
 * hook, breakpoints, a raised line, limits, service points): a rep string instruction stopped
 * between two iterations for any of them goes on as the instruction it was, even if it has
 * overwritten its own bytes, as the processor, having fetched it, does. Only an interrupt or
 * exception taken between its iterations makes it start afresh from memory.
 *
 * What a callback may call, and what happens (the README's embedding section has the table):
 *   - VMn_Stop: the run returns VM_STOP_STOPPED before the next instruction (from inside an
 *     instruction, that instruction finishes first).
 *   - VMn_Close: the same, and the machine is gone (an instruction it interrupts finishes on
 *     the released memory, which reads 0xFF and takes no writes, and counts).
 *   - VMn_Init, VMn_Restore: the machine is replaced. From inside an instruction (a device's
 *     access or port function, a host interrupt or exception handler, the acknowledge) that
 *     instruction is abandoned: nothing of it reaches the new machine, which is exactly what
 *     the call promises, and the run goes on with it (stop it with VMn_Stop after the call).
 *   - VMn_Save: from the trace hook, a device's service function or the host hook (between
 *     instructions) the snapshot resumes exactly as the run goes on (from a service point, after
 *     it: that point's host hook is not called again); from inside an instruction it is refused
 *     with 0.
 *   - VMn_Run, VMn_Start, VMn_CallFar, VMn_CallInt: refused (VM_STOP_REFUSED) while a run is on.
 *   - Everything else (registers, memory, tsc, the line, breakpoints, hooks, devices): any time. */
#define VM_NO_LIMIT UINT64_MAX
enum {
    VM_STOP_STOPPED = 1,    /* VMn_Stop, or vmrun cleared (VMn_Close from a hook) */
    VM_STOP_HALTED = 2,     /* hlt with nothing that can wake the machine */
    VM_STOP_LIMIT = 3,      /* the instruction limit was reached */
    VM_STOP_BREAKPOINT = 4, /* cs:ip reached a breakpoint */
    VM_STOP_RETURNED = 5,   /* the routine of VMn_CallFar / VMn_CallInt returned */
    VM_STOP_REFUSED = 6,    /* called from inside a running machine, or no machine */
    VM_STOP_UNSUPPORTED = 7, /* the instruction at cs:ip needs what the machine does not model:
                               loadall; it has not run and is not counted */
    VM_STOP_TRIPLE_FAULT = 8 /* an exception while the double-fault handler was entered: a PC
                                resets here; cs:eip on the instruction that faulted first */
};
int32_t VMn_Run(uint64_t max_instructions);
/* From a hook, a device's function or a handler below: the run returns VM_STOP_STOPPED after
 * the current instruction. */
void VMn_Stop(void);

/* Breakpoints (at most 16 of both kinds together; 1 added, 0 when full). VMn_AddBreakpoint
 * names a selector in cs and an offset in the code segment: the low 16 bits of eip in real mode,
 * in virtual-8086 mode and in a 16-bit code segment, all of eip in a 32-bit one.
 * VMn_AddLinearBreakpoint names a linear address, the code segment's base (VMn_GetSegment(1))
 * plus that offset, in every mode: the one to use for protected-mode code, where selectors with
 * different bases may reach the same bytes. VMn_Run stops before executing the instruction at a
 * breakpoint, except the one it starts on, which it executes whole (all the iterations of a
 * rep), so that a run can leave a breakpoint. VMn_Start does not stop at them. While any is set
 * the loop checks every instruction. */
int VMn_AddBreakpoint(uint16_t cs, uint32_t ip);
int VMn_AddLinearBreakpoint(uint32_t linear);
void VMn_ClearBreakpoints(void);

/* ---- Interrupts. ----
 * A host handler for vector n is called when the guest executes int n (also int3 and into),
 * before the vector table is read, with cs:eip already after the instruction. It may read and
 * change registers, flags and memory. Returning VM_INT_DONE resumes the guest at cs:eip as the
 * handler left them, with the flags it left (nothing was pushed: as after an iret); returning
 * VM_INT_NOT_MINE enters the guest's own vector. With VMn_HandleExceptions(1) the handlers of
 * vectors 0-14 are also called for the processor's own exceptions, with cs:eip on the faulting
 * instruction (VM_INT_DONE then resumes there, or wherever the handler moved cs:eip), and the
 * handler of vector 1 for the single-step trap (TF), with cs:eip on the next instruction. In
 * protected mode the same holds, with the IDT's gate in place of the vector table; inside the
 * handler VMn_ErrorCode() gives the exception's error code (-1 for int n and for exceptions
 * without one). */
#define VM_INT_NOT_MINE 0
#define VM_INT_DONE 1
typedef int (*VMIntHandler)(void* context, uint32_t vector);
void VMn_SetIntHandler(uint32_t vector, VMIntHandler handler, void* context);
void VMn_HandleExceptions(int on);

/* A hardware interrupt request line, as a PIC drives it. While it is raised and IF is set, and
 * not in the one-instruction shadow after sti (from IF clear), mov ss or pop ss (not lss; the
 * shadow counts instructions, not tsc), the machine
 * calls the acknowledge function for the vector and enters it before the next instruction;
 * a halted machine wakes. The line stays raised until lowered (the acknowledge function may
 * lower it, as a PIC's acknowledge ends the request). Without an acknowledge function the
 * vector is 8. */
typedef uint32_t (*VMIrqAck)(void* context);
void VMn_RaiseIrq(void);
void VMn_LowerIrq(void);
void VMn_SetIrqAck(VMIrqAck ack, void* context);

/* ---- Calling guest code from the host. ----
 * VMn_CallFar pushes a return address of its own and far-calls cs:ip; VMn_CallInt does what
 * int n does (flags, cs, ip pushed, IF and TF cleared, the vector read from the table). In
 * protected mode VMn_CallFar is a far call at the operand size of the target code segment (the
 * size its retf pops; a call gate's own size through a gate), with the processor's checks of the
 * selector, ip a 32-bit offset in a 32-bit segment; VMn_CallInt enters the IDT's gate as an
 * external interrupt does (no gate DPL check), and the routine returns with iret. Both
 * then run as VMn_Run(max_instructions) until the routine returns past that address (retf or
 * iret with ss:sp back where it was, retf n with sp n above it; esp in a 32-bit stack segment),
 * and return VM_STOP_RETURNED
 * with cs:eip and the frame as before the call, sp as the return left it, and the routine's
 * registers and flags (carry is how BIOS services report errors); or another reason, with the
 * machine where it stopped. The limit bounds the call whatever the routine does (a wait in hlt
 * included). A call that cannot start changes nothing: VM_STOP_HALTED on a halted machine,
 * VM_STOP_STOPPED with vmrun clear, VM_STOP_REFUSED inside a run, without a machine, or when
 * VMn_CallFar's frame would cross the stack's end (sp 1 or 3); in protected mode also when the
 * far call faults (a wrong selector, a push past the stack's limit), with the registers and
 * segments put back as they were. */
int32_t VMn_CallFar(uint16_t cs, uint32_t ip, uint64_t max_instructions);
int32_t VMn_CallInt(uint32_t vector, uint64_t max_instructions);

/* ---- Tracing. ----
 * Called before each instruction with its cs:ip, its bytes (the prefixes, opcode, ModRM, SIB,
 * displacement and immediates) and their count; null for none. A set hook makes the loop take
 * one instruction at a time; with none the loop costs what it costs. cs is the selector in the
 * code segment register and ip is eip as it stands (in real mode and in 16-bit code only its
 * low 16 bits address the code). The bytes are read from the code segment's base (the
 * descriptor's in protected mode, cs x 16 in real mode) at the machine's current size (the code
 * segment's D bit).
 * The linear hook has the same bytes, with ip the offset the code segment uses (eip masked to 16
 * bits in a 16-bit segment) and `linear` the code segment's base plus that offset: where the
 * instruction lies for any mode. Setting either hook replaces the other. */
typedef void (*VMTraceHook)(void* context, uint16_t cs, uint32_t ip, const uint8_t* bytes,
                            uint32_t length);
void VMn_SetTraceHook(VMTraceHook hook, void* context);
typedef void (*VMLinearTraceHook)(void* context, uint16_t cs, uint32_t ip, uint32_t linear,
                                  const uint8_t* bytes, uint32_t length);
void VMn_SetLinearTraceHook(VMLinearTraceHook hook, void* context);

/* The host hook with a pointer of the embedder's: replaces VMn_SetHostHook's. */
void VMn_SetHostHookContext(void (*hook)(void* context), void* context);

/* ---- Snapshots. ----
 * The whole machine: registers, the decode-relevant state, the counters and pacing, the halted
 * state and interrupt line, the A20 gate, the memory-type and port maps, and guest memory. Not saved: devices,
 * hooks, handlers and breakpoints (they belong to the host). VMn_Save writes VMn_SnapshotSize()
 * bytes and returns 1, or 0 when the buffer is too small (nothing written) or there is no
 * machine. VMn_Restore returns 1, or 0 (nothing changed) when the buffer is not a snapshot of a
 * machine of the same memory size and granule shift. Restoring and running again passes
 * through the same states as the first time. A snapshot must fit 32 bits: for a machine of
 * about 4 GiB VMn_SnapshotSize() is 0 and VMn_Save refuses. See "What a callback may call"
 * above for saving and restoring from callbacks. */
uint32_t VMn_SnapshotSize(void);
int VMn_Save(void* buffer, uint32_t size);
int VMn_Restore(const void* buffer, uint32_t size);

/* ---- Protected mode. ----
 * The descriptor cache of a segment register as the processor holds it: n = 0-5 for es, cs,
 * ss, ds, fs, gs, 6 for the LDTR and 7 for the TR. `attributes` holds the descriptor's type,
 * S, DPL and P bits in bits 0-7 and its AVL, D/B and G bits in bits 12-15; `limit` is in bytes
 * (granularity applied); `usable` is 0 after a null selector in protected mode. In real mode
 * a segment load sets the base to selector x 16 and keeps the limit and attributes, as a 386
 * does ("unreal" mode: a limit set in protected mode stays after the return to real mode, and
 * so does a base until the register is loaded again); a selector the embedder writes into
 * cpusregs in real mode counts as such a load. In protected mode cpusregs follows the caches;
 * set a segment there with VMn_SetSegment (which takes the cache as given, without reading a
 * descriptor). CR0.PE (crregs[0] bit 0) selects protected mode; the code segment's D bit
 * then selects the 16- or 32-bit mode (wordsize), the stack segment's B bit the width of the
 * stack pointer. The CPL is cs's RPL. Every byte of an instruction (displacement and
 * immediates included) must lie within the code segment's limit, or it faults with #GP(0)
 * before it runs. Both return 1, or 0 for a wrong n or a null pointer. */
typedef struct VMSegment {
    uint16_t selector;
    uint16_t attributes;
    uint32_t base;
    uint32_t limit;
    uint32_t usable;
} VMSegment;
int VMn_GetSegment(uint32_t n, VMSegment* segment);
int VMn_SetSegment(uint32_t n, const VMSegment* segment);
/* The error code an exception pushed (or, for a host handler of an exception with one, is about
 * to push), or -1 when the current exception has none. Valid inside a host interrupt handler. */
int64_t VMn_ErrorCode(void);
/* The physical address of a linear one as the guest's page tables map it now (with the A20
 * gate applied), for debuggers: 1 and *physical set, or 0 when a level of the tables marks it
 * not present. Without paging the linear address is the physical one. Never faults, sets no
 * accessed or dirty bit and ignores the rights (and the machine's cache of translations). */
int VMn_Translate(uint32_t linear, uint32_t* physical);

/* Machine state. */
extern uint32_t cpuregs[8];   /* eax, ecx, edx, ebx, esp, ebp, esi, edi */
extern uint16_t cpusregs[8];  /* es, cs, ss, ds, fs, gs; 6 and 7 name no register */
extern uint32_t crregs[8];   /* cr0-cr7 (a 386 has cr0, cr2, cr3); paging switched or cr3
                                written by the host counts from the next run, which then
                                forgets the machine's cached page translations */
extern uint32_t drregs[8];   /* dr0-dr7 */
/* The descriptor-table registers of lgdt/lidt: real mode reads its vectors at vmidtbase. */
extern uint32_t vmgdtbase, vmgdtlimit, vmidtbase, vmidtlimit;
extern uint32_t eip;
/* The flags register as the processor holds it: CF bit 0, PF 2, AF 4, ZF 6, SF 7, TF 8, IF 9,
 * DF 10, OF 11, IOPL 12-13, NT 14; bit 1 always reads 1. Pushf, interrupts and exceptions push
 * it; popf and iret load it. VMn_Init sets it to 2, as a processor's reset does. */
extern uint32_t eflags;
/* Set by hlt, with eip after the hlt: the machine executes no instruction while it is set, and
 * VMn_Start returns. Clear it to let the machine go on. VMn_Init clears it. */
extern int32_t vmhalted;
extern uint64_t tsc;          /* instructions since VMn_Init */
extern int32_t vmrun;         /* non-zero while the machine may run */

extern uint8_t* vmmemaddr;
extern uint32_t vmmemsize;
extern uint8_t* vmmemtypetab;     /* one byte per granule: 0 RAM, k + 1 device k */
extern uint32_t vmmemtypetabshf;
extern uint8_t* iotab;            /* one byte per port: 0 no device, k + 1 device k */

extern Device* devicetab[10];
extern uint32_t dev_n;
extern uint32_t devicecontrolfreq;
extern uint32_t sysretfreq;

#ifdef __cplusplus
}
#endif

#endif
