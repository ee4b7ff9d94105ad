/* A small embedding program: it sets up the machine, places three instructions at the start
 * address, runs them, regains control in the host hook, reads the registers and memory, and
 * closes the machine. Written in C to show that vm.h is all an embedder needs. */
#include <stdio.h>

#include <x86vm/vm.h>

/* The host-service point comes after every third instruction (see VMn_Init below). */
static void on_host_service(void) {
    printf("stopped after %llu instructions at %04X:%04X\n", (unsigned long long)tsc,
           (unsigned)cpusregs[1], (unsigned)(eip & 0xFFFF));
    vmrun = 0; /* leaves the memory in place for inspection */
}

int main(void) {
    static const unsigned char code[] = {
        0x88, 0xC3, /* mov bl, al */
        0x88, 0xE7, /* mov bh, ah */
        0x88, 0x07, /* mov [bx], al */
    };
    const uint32_t start = 0xF000u * 16 + 0xF000u; /* F000:F000, where VMn_Init sets cs:ip */
    unsigned i;

    /* 1 MiB of memory, device service after every 3 instructions, host service at every
     * device service, 4 KiB granules. */
    if (VMn_Init(0x100000, 2, 0, 12) != 1) {
        fprintf(stderr, "the machine could not be set up\n");
        return 1;
    }
    for (i = 0; i < sizeof code; ++i) vmmemaddr[start + i] = code[i];
    cpuregs[0] = 0x11C5;  /* ax */
    cpusregs[3] = 0x2000; /* ds */

    VMn_SetHostHook(on_host_service);
    VMn_Start();

    printf("ebx=%08X\n", (unsigned)cpuregs[3]);
    printf("byte at 2000:%04X = %02X\n", (unsigned)(cpuregs[3] & 0xFFFF),
           (unsigned)vmmemaddr[0x20000 + (cpuregs[3] & 0xFFFF)]);
    VMn_Close();
    printf("closed\n");
    return 0;
}
