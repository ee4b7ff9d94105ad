/* A timer device drives the hardware interrupt line. The guest installs its own handler at
 * vector 8, enables interrupts and waits in hlt for five ticks. While the machine idles in hlt
 * no instruction runs and tsc stays, but the device-service points go on, so the timer still
 * fires and wakes it. */
#include <stdio.h>

#include <x86vm/vm.h>

/* The device-service point comes after every TIMER_PERIOD instructions (see VMn_Init), and
 * one after another while the machine idles. */
#define TIMER_PERIOD 1000u

struct timer {
    unsigned long service_calls;
    unsigned long acknowledged;
};

/* Every service point is a tick: the timer requests its interrupt. */
static void timer_service(Device* device) {
    struct timer* timer = device->user;
    ++timer->service_calls;
    VMn_RaiseIrq();
}

/* The machine takes the request: as a PIC would, name the vector and end the request. */
static uint32_t acknowledge(void* context) {
    struct timer* timer = context;
    ++timer->acknowledged;
    VMn_LowerIrq();
    return 8;
}

int main(void) {
    static const unsigned char program[] = {
        0x31, 0xC0,                         /* F000:F000  xor ax, ax                        */
        0x8E, 0xD8,                         /* F000:F002  mov ds, ax                        */
        0x8E, 0xD0,                         /* F000:F004  mov ss, ax                        */
        0xBC, 0x00, 0x7C,                   /* F000:F006  mov sp, 7C00h   room for the frames */
        0xC7, 0x06, 0x20, 0x00, 0x24, 0xF0, /* F000:F009  mov word [0020h], F024h  vector 8 */
        0x8C, 0x0E, 0x22, 0x00,             /* F000:F00F  mov [0022h], cs                   */
        0xC7, 0x06, 0x00, 0x05, 0x00, 0x00, /* F000:F013  mov word [0500h], 0   the counter */
        0xFB,                               /* F000:F019  sti                               */
        0xF4,                               /* F000:F01A  wait: hlt                         */
        0x83, 0x3E, 0x00, 0x05, 0x05,       /* F000:F01B  cmp word [0500h], 5               */
        0x72, 0xF8,                         /* F000:F020  jb wait                           */
        0xFA,                               /* F000:F022  cli                               */
        0xF4,                               /* F000:F023  hlt             for good          */
        /* the handler of vector 8 (ds is 0 throughout, so it need not set it) */
        0xFF, 0x06, 0x00, 0x05,             /* F000:F024  tick: inc word [0500h]            */
        0xCF,                               /* F000:F028  iret                              */
    };
    const uint32_t start = 0xF000u * 16 + 0xF000u; /* F000:F000, where VMn_Init sets cs:ip */
    struct timer timer = {0, 0};
    Device device = {0};
    unsigned i;
    int32_t reason;

    if (VMn_Init(0x100000, TIMER_PERIOD - 1, 0, 12) != 1) {
        fprintf(stderr, "the machine could not be set up\n");
        return 1;
    }
    for (i = 0; i < sizeof program; ++i) vmmemaddr[start + i] = program[i];

    /* A device with neither ports nor memory: only its service function matters. */
    device.service = timer_service;
    device.user = &timer;
    if (AddDevice(&device) != 1) {
        fprintf(stderr, "the timer could not be added\n");
        return 1;
    }
    VMn_SetIrqAck(acknowledge, &timer);

    reason = VMn_Run(VM_NO_LIMIT);

    printf("ticks counted by the guest: %u\n",
           (unsigned)(vmmemaddr[0x500] | (vmmemaddr[0x501] << 8)));
    printf("service points: %lu, interrupts acknowledged: %lu\n", timer.service_calls,
           timer.acknowledged);
    /* 8 to set up, then per tick hlt, inc, iret, cmp, jb; and cli, hlt at the end. */
    printf("instructions executed (tsc): %llu, fewer than one timer period of %u\n",
           (unsigned long long)tsc, TIMER_PERIOD);
    printf("the run ended %s at %04X:%04X\n", reason == VM_STOP_HALTED ? "halted" : "otherwise",
           (unsigned)cpusregs[1], (unsigned)(eip & 0xFFFF));

    VMn_SetIrqAck(NULL, NULL);
    VMn_Close();
    VMn_ForgetDevices(); /* the device record lives on this stack frame */
    return reason == VM_STOP_HALTED ? 0 : 1;
}
