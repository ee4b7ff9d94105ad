/* A guest program prints a greeting through the BIOS teletype service (int 10h, ah = 0Eh), one
 * character at a time. There is no BIOS in the machine: a host interrupt handler serves int 10h
 * by writing al to standard output. The guest ends with cli; hlt, and VMn_Run reports why it
 * returned. */
#include <stdio.h>

#include <x86vm/vm.h>

static const char* stop_name(int32_t reason) {
    switch (reason) {
    case VM_STOP_STOPPED: return "VM_STOP_STOPPED";
    case VM_STOP_HALTED: return "VM_STOP_HALTED";
    case VM_STOP_LIMIT: return "VM_STOP_LIMIT";
    case VM_STOP_BREAKPOINT: return "VM_STOP_BREAKPOINT";
    case VM_STOP_RETURNED: return "VM_STOP_RETURNED";
    case VM_STOP_REFUSED: return "VM_STOP_REFUSED";
    default: return "an unknown reason";
    }
}

/* Called when the guest executes int 10h, with cs:ip already after the instruction. Only the
 * teletype function is ours; any other goes to the guest's own vector. */
static int video_service(void* context, uint32_t vector) {
    unsigned long* printed = context;
    const unsigned ah = (cpuregs[0] >> 8) & 0xFF;
    (void)vector;
    if (ah != 0x0E) return VM_INT_NOT_MINE;
    putchar((int)(cpuregs[0] & 0xFF)); /* al */
    ++*printed;
    return VM_INT_DONE; /* the guest resumes after its int 10h */
}

int main(void) {
    static const unsigned char program[] = {
        0x8C, 0xC8,       /* F000:F000  mov ax, cs                               */
        0x8E, 0xD8,       /* F000:F002  mov ds, ax        the text lies in the code */
        0xBE, 0x15, 0xF0, /* F000:F004  mov si, F015h     the text                */
        0xB4, 0x0E,       /* F000:F007  mov ah, 0Eh       teletype output          */
        0xFC,             /* F000:F009  cld                                        */
        0xAC,             /* F000:F00A  next: lodsb       al = [ds:si], si + 1      */
        0x84, 0xC0,       /* F000:F00B  test al, al                                */
        0x74, 0x04,       /* F000:F00D  jz done           the text ends with 0      */
        0xCD, 0x10,       /* F000:F00F  int 10h                                    */
        0xEB, 0xF7,       /* F000:F011  jmp next                                   */
        0xFA,             /* F000:F013  done: cli         nothing may wake us      */
        0xF4,             /* F000:F014  hlt                                        */
        /* F000:F015  the text */
        'H', 'e', 'l', 'l', 'o', ' ', 'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ',
        'g', 'u', 'e', 's', 't', '!', '\n', 0,
    };
    const uint32_t start = 0xF000u * 16 + 0xF000u; /* F000:F000, where VMn_Init sets cs:ip */
    unsigned long printed = 0;
    unsigned i;
    int32_t reason;

    /* 1 MiB of memory, the pacing points far apart (nothing here needs them), 4 KiB granules. */
    if (VMn_Init(0x100000, 9999, 0, 12) != 1) {
        fprintf(stderr, "the machine could not be set up\n");
        return 1;
    }
    for (i = 0; i < sizeof program; ++i) vmmemaddr[start + i] = program[i];
    VMn_SetIntHandler(0x10, video_service, &printed);

    reason = VMn_Run(VM_NO_LIMIT);
    fflush(stdout);

    printf("VMn_Run returned %s after %llu instructions at %04X:%04X, %lu characters printed\n",
           stop_name(reason), (unsigned long long)tsc, (unsigned)cpusregs[1],
           (unsigned)(eip & 0xFFFF), printed);
    VMn_SetIntHandler(0x10, NULL, NULL);
    VMn_Close();
    return reason == VM_STOP_HALTED ? 0 : 1;
}
