/* The host calls guest code as a library: a far routine through VMn_CallFar and an interrupt
 * service through VMn_CallInt. Each call returns once the guest has returned through the
 * call's own return address, with the guest's registers and flags, and with cs:ip and sp as
 * they were before the call. The instruction limit is the safety net for a routine that never
 * returns. */
#include <stdio.h>

#include <x86vm/vm.h>

#define ROUTINE_CS 0x1000u /* the routines live at 1000:0000 */
#define SERVICE_VECTOR 0x60u
#define LIMIT 1000u

static const unsigned char routines[] = {
    /* 1000:0000  add16: ax = ax + bx, carry set on unsigned overflow */
    0x01, 0xD8, /* add ax, bx */
    0xCB,       /* retf       */
    /* 1000:0003  the service of int 60h: dx:ax = ax * bx */
    0xF7, 0xE3, /* mul bx     */
    0xCF,       /* iret       */
    /* 1000:0006  a routine that never returns */
    0xEB, 0xFE, /* jmp $      */
};

static void add16(unsigned a, unsigned b) {
    int32_t reason;
    cpuregs[0] = a; /* ax */
    cpuregs[3] = b; /* bx */
    reason = VMn_CallFar(ROUTINE_CS, 0x0000, LIMIT);
    if (reason != VM_STOP_RETURNED) {
        printf("add16 did not return (reason %d)\n", (int)reason);
        return;
    }
    printf("add16(%u, %u): ax = %u, carry %u\n", a, b, (unsigned)(cpuregs[0] & 0xFFFF),
           (unsigned)(eflags & 1)); /* CF is bit 0 */
}

int main(void) {
    const uint32_t base = ROUTINE_CS * 16;
    const uint32_t slot = SERVICE_VECTOR * 4; /* real mode: vector n at 0000:4n */
    unsigned i;
    int32_t reason;
    uint64_t before;

    if (VMn_Init(0x100000, 9999, 0, 12) != 1) {
        fprintf(stderr, "the machine could not be set up\n");
        return 1;
    }
    for (i = 0; i < sizeof routines; ++i) vmmemaddr[base + i] = routines[i];
    /* The vector of int 60h: offset 0003h, segment 1000h, each a little-endian word. */
    vmmemaddr[slot + 0] = 0x03;
    vmmemaddr[slot + 1] = 0x00;
    vmmemaddr[slot + 2] = ROUTINE_CS & 0xFF;
    vmmemaddr[slot + 3] = ROUTINE_CS >> 8;
    /* The calls push their return frames here. */
    cpusregs[2] = 0x0000; /* ss */
    cpuregs[4] = 0x7C00;  /* sp */

    add16(1234, 4321);
    add16(40000, 30000);

    cpuregs[0] = 300; /* ax */
    cpuregs[3] = 500; /* bx */
    reason = VMn_CallInt(SERVICE_VECTOR, LIMIT);
    if (reason == VM_STOP_RETURNED)
        printf("int 60h(300, 500): dx:ax = %04X:%04X = %lu\n", (unsigned)(cpuregs[2] & 0xFFFF),
               (unsigned)(cpuregs[0] & 0xFFFF),
               ((unsigned long)(cpuregs[2] & 0xFFFF) << 16) | (cpuregs[0] & 0xFFFF));
    else
        printf("int 60h did not return (reason %d)\n", (int)reason);

    printf("after the calls: cs:ip = %04X:%04X, ss:sp = %04X:%04X, tsc = %llu\n",
           (unsigned)cpusregs[1], (unsigned)(eip & 0xFFFF), (unsigned)cpusregs[2],
           (unsigned)(cpuregs[4] & 0xFFFF), (unsigned long long)tsc);

    /* The runaway routine: the limit ends the call, and the machine stays where it stopped,
     * with the return frame still on the stack. */
    before = tsc;
    reason = VMn_CallFar(ROUTINE_CS, 0x0006, LIMIT);
    printf("runaway: %s after %llu instructions, at %04X:%04X, sp = %04X\n",
           reason == VM_STOP_LIMIT ? "VM_STOP_LIMIT" : "another reason",
           (unsigned long long)(tsc - before),
           (unsigned)cpusregs[1], (unsigned)(eip & 0xFFFF), (unsigned)(cpuregs[4] & 0xFFFF));

    VMn_Close();
    return reason == VM_STOP_LIMIT ? 0 : 1;
}
