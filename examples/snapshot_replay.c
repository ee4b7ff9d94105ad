/* Save the machine in the middle of a run, go on, go back, and go on again: with a trace hook
 * recording every instruction's cs:ip and a digest of the registers, the two continuations
 * are the same instruction for instruction. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <x86vm/vm.h>

#define FIRST 1000u /* instructions before the snapshot */
#define AFTER 500u  /* instructions recorded after it, twice */

struct step {
    uint16_t cs;
    uint16_t ip;
    uint32_t digest;
};

struct record {
    struct step steps[AFTER];
    unsigned count;
};

/* FNV-1a over the general registers and the flags. */
static uint32_t register_digest(void) {
    uint32_t words[9], h = 2166136261u;
    const unsigned char* p = (const unsigned char*)words;
    unsigned k;
    memcpy(words, cpuregs, sizeof cpuregs);
    words[8] = eflags;
    for (k = 0; k < sizeof words; ++k) h = (h ^ p[k]) * 16777619u;
    return h;
}

/* Called before each instruction, with the registers as the instruction will find them. */
static void record_step(void* context, uint16_t cs, uint32_t ip, const uint8_t* bytes,
                        uint32_t length) {
    struct record* r = context;
    (void)bytes;
    (void)length;
    if (r->count == AFTER) return;
    r->steps[r->count].cs = cs;
    r->steps[r->count].ip = (uint16_t)ip;
    r->steps[r->count].digest = register_digest();
    ++r->count;
}

static int32_t run_recorded(struct record* r) {
    int32_t reason;
    r->count = 0;
    VMn_SetTraceHook(record_step, r);
    reason = VMn_Run(AFTER);
    VMn_SetTraceHook(NULL, NULL);
    return reason;
}

static void show_last(const struct record* r) {
    const struct step* s = &r->steps[r->count ? r->count - 1 : 0];
    printf("  last step %04X:%04X, registers %08X\n", (unsigned)s->cs, (unsigned)s->ip,
           (unsigned)s->digest);
}

int main(void) {
    static const unsigned char program[] = {
        0xB8, 0x01, 0x00, /* F000:F000  mov ax, 1                                   */
        0xBB, 0x01, 0x00, /* F000:F003  mov bx, 1                                   */
        0xBE, 0x00, 0x10, /* F000:F006  mov si, 1000h                               */
        0x01, 0xD8,       /* F000:F009  next: add ax, bx    the Fibonacci numbers   */
        0x93,             /* F000:F00B  xchg bx, ax                                 */
        0x89, 0x04,       /* F000:F00C  mov [si], ax        kept in memory (ds = 0) */
        0x46,             /* F000:F00E  inc si                                      */
        0x46,             /* F000:F00F  inc si                                      */
        0xEB, 0xF7,       /* F000:F010  jmp next                                    */
    };
    static struct record first, second;
    const uint32_t start = 0xF000u * 16 + 0xF000u; /* F000:F000, where VMn_Init sets cs:ip */
    uint32_t size;
    unsigned char* snapshot;
    unsigned i;
    int32_t r1, r2;
    int restored;

    if (VMn_Init(0x100000, 99, 0, 12) != 1) {
        fprintf(stderr, "the machine could not be set up\n");
        return 1;
    }
    for (i = 0; i < sizeof program; ++i) vmmemaddr[start + i] = program[i];

    if (VMn_Run(FIRST) != VM_STOP_LIMIT) return 1;
    printf("ran %llu instructions, now at %04X:%04X\n", (unsigned long long)tsc,
           (unsigned)cpusregs[1], (unsigned)(eip & 0xFFFF));

    size = VMn_SnapshotSize();
    snapshot = malloc(size);
    if (!snapshot) return 1;
    printf("a buffer one byte short: VMn_Save returns %d\n", VMn_Save(snapshot, size - 1));
    printf("a buffer of VMn_SnapshotSize() bytes: VMn_Save returns %d\n", VMn_Save(snapshot, size));

    r1 = run_recorded(&first);
    printf("first continuation: %u instructions recorded, tsc %llu\n", first.count,
           (unsigned long long)tsc);
    show_last(&first);

    restored = VMn_Restore(snapshot, size);
    printf("VMn_Restore returns %d, tsc back to %llu\n", restored, (unsigned long long)tsc);
    r2 = run_recorded(&second);
    printf("second continuation: %u instructions recorded, tsc %llu\n", second.count,
           (unsigned long long)tsc);
    show_last(&second);

    printf("the two records are %s\n",
           r1 == r2 && first.count == second.count &&
                   memcmp(first.steps, second.steps, sizeof first.steps) == 0
               ? "identical"
               : "different");
    free(snapshot);
    VMn_Close();
    return 0;
}
