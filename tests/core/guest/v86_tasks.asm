; Virtual-8086 mode and hardware task switches, every check reporting a dword on port E0h.
; Loaded at 1000:0000 (linear 10000h) and started there in real mode. The host compares the
; reported dwords with the list in protected_mode_test.cpp.
BASE    equ 10000h
REPORT  equ 0E0h
TSS_A   equ 20000h              ; the first task's TSS, with the I/O permission bitmap
TSS_B   equ 21000h              ; a 32-bit TSS
TSS_C   equ 22000h              ; a 286 TSS
TSS_D   equ 24000h              ; a 32-bit TSS whose task runs in V86 mode
BUSY_A  equ BASE + gdt + 48h + 5
BUSY_B  equ BASE + gdt + 60h + 5
BUSY_D  equ BASE + gdt + 80h + 5

%macro report 1
        mov eax, %1
        out REPORT, eax
%endmacro
; Runs an instruction that should fault; its handler reports and resumes after it. `%2` is
; where the guest's image lies in the data segment: BASE in protected mode, 0 in V86 mode.
%macro expect_fault 2
        mov dword [%2 + fault_at], %%site
        mov dword [%2 + resume], %%after
%%site: %1
%%after:
%endmacro

        bits 16
        org 0
start:
        cli
        o32 lgdt [cs:gdtr]
        o32 lidt [cs:idtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 08h:pm32

        bits 32
pm32:
        mov ax, 10h
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 90000h
        mov edi, TSS_A                          ; the TSSs start zeroed
        mov ecx, 5000h / 4
        xor eax, eax
        rep stosd
        mov dword [TSS_A + 4], 70000h           ; esp0
        mov dword [TSS_A + 8], 10h              ; ss0
        mov word [TSS_A + 66h], 68h             ; the bitmap: ports E0h-E3h only
        mov edi, TSS_A + 68h
        mov ecx, 33
        mov al, 0FFh
        rep stosb
        mov byte [TSS_A + 68h + 0E0h / 8], 0F0h
        mov ax, 48h
        ltr ax

        ; To virtual-8086 mode by iret, IOPL 0.
        push dword 0                            ; gs
        push dword 0                            ; fs
        push dword 1000h                        ; ds
        push dword 0                            ; es
        push dword 3000h                        ; ss
        push dword 0FFF0h                       ; esp
        push dword 20002h                       ; VM, IOPL 0, IF clear
        push dword 1000h                        ; cs
        push dword v86
        iretd

        bits 16
v86:
        report 86h                              ; out in V86 mode through the bitmap
        int3                                    ; passes at IOPL 0, through a DPL 3 gate
after_int3:
        expect_fault {int 40h}, 0               ; #GP(0) at IOPL 0
        expect_fault cli, 0                     ; #GP(0) at IOPL 0; the handler sets IOPL 3
        cli
        sti
        pushf
        pop ax
        movzx eax, ax
        and eax, 3200h
        out REPORT, eax                         ; 3200h: pushf passes at IOPL 3, IF set
        push word 0                             ; an iret in V86 mode with IOPL 0 in the image
        push cs
        push word .after_iret
        iret
.after_iret:
        pushf
        pop ax
        movzx eax, ax
        and eax, 3200h
        out REPORT, eax                         ; 3000h: IOPL stays, IF comes from the image
        sti
        int 40h                                 ; to ring 0 and back
after_int40:
        report 87h                              ; back in V86 mode
        int 41h                                 ; to ring 0 for good

        bits 32
tasks:
        mov ax, 10h
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, 90000h
        mov dword [TSS_B + 20h], task_b         ; eip
        mov dword [TSS_B + 24h], 2              ; eflags
        mov dword [TSS_B + 38h], 60000h         ; esp
        mov dword [TSS_B + 48h], 10h            ; es
        mov dword [TSS_B + 4Ch], 08h            ; cs
        mov dword [TSS_B + 50h], 10h            ; ss
        mov dword [TSS_B + 54h], 10h            ; ds
        mov word [TSS_C + 0Eh], task_c          ; ip
        mov word [TSS_C + 10h], 2               ; flags
        mov word [TSS_C + 1Ah], 8000h           ; sp
        mov word [TSS_C + 24h], 18h             ; cs: 16-bit code
        mov word [TSS_C + 26h], 20h             ; ss
        mov word [TSS_C + 28h], 20h             ; ds
        mov dword [TSS_D + 4], 68000h           ; esp0
        mov dword [TSS_D + 8], 10h              ; ss0
        mov dword [TSS_D + 20h], v86_task       ; eip
        mov dword [TSS_D + 24h], 23002h         ; VM, IOPL 3
        mov dword [TSS_D + 38h], 0FFF0h         ; esp
        mov dword [TSS_D + 4Ch], 1000h          ; cs
        mov dword [TSS_D + 50h], 3000h          ; ss
        mov dword [TSS_D + 54h], 1000h          ; ds

        mov ebx, 0A0Ah
        jmp 60h:0                               ; to task B, which jumps back
        mov eax, ebx
        out REPORT, eax                         ; 0A0Ah: B's ebx stayed in B
        str ax
        movzx eax, ax
        out REPORT, eax                         ; 48h
        movzx eax, byte [BUSY_A]
        out REPORT, eax                         ; 8Bh: busy again
        movzx eax, byte [BUSY_B]
        out REPORT, eax                         ; 89h: B's jmp cleared its own

        mov dword [TSS_B + 20h], task_b_call
        call 60h:0                              ; B returns by iret
        pushfd
        pop eax
        and eax, 4000h
        out REPORT, eax                         ; 0: NT clear in the caller
        movzx eax, byte [BUSY_B]
        out REPORT, eax                         ; 89h: B's iret cleared its busy bit

        call 68h:0                              ; through a task gate to the 286 TSS
        int 42h                                 ; the same task through the IDT's task gate

        expect_fault {jmp 48h:0}, BASE          ; #GP(48h): the running task is busy
        expect_fault {jmp 78h:0}, BASE          ; #TS(78h): a TSS below the minimum limit
        jmp 80h:0                               ; to the V86 task, which jumps back from ring 0
        movzx eax, byte [BUSY_D]
        out REPORT, eax                         ; 89h: released by its jmp
        report 0E0Fh
        hlt

task_b:
        str ax
        movzx eax, ax
        out REPORT, eax                         ; 60h
        movzx eax, byte [BUSY_A]
        out REPORT, eax                         ; 89h: a jmp releases the old task
        movzx eax, byte [BUSY_B]
        out REPORT, eax                         ; 8Bh
        pushfd
        pop eax
        and eax, 4000h
        out REPORT, eax                         ; 0: a jmp does not nest
        mov eax, cr0
        and eax, 8
        out REPORT, eax                         ; 8: CR0.TS
        clts
        mov ebx, 0B0Bh
        jmp 48h:0

task_b_call:
        pushfd
        pop eax
        and eax, 4000h
        out REPORT, eax                         ; 4000h: NT
        movzx eax, word [TSS_B]
        out REPORT, eax                         ; 48h: the back link
        movzx eax, byte [BUSY_A]
        out REPORT, eax                         ; 8Bh: the caller stays busy
        iretd
        jmp task_b_call

        bits 16
task_c:
        str ax
        movzx eax, ax
        out REPORT, eax                         ; 70h
        pushf
        pop ax
        movzx eax, ax
        and eax, 4000h
        out REPORT, eax                         ; 4000h: NT
        mov ax, 10h
        mov es, ax
        movzx eax, word [es:dword TSS_C]
        out REPORT, eax                         ; 48h: the back link
        iret
        jmp task_c

v86_task:
        mov ebx, 88h
        int 43h

        bits 32
; ---- Handlers (code segment 08h, base 10000h).
fault_handler:                                  ; the vector in eax, pushed eax, error code, frame
        out REPORT, eax                         ; the vector (pushed by the stub in eax)
        mov eax, [esp + 4]
        out REPORT, eax                         ; the error code
        mov eax, [esp + 8]
        sub eax, [ss:BASE + fault_at]
        out REPORT, eax                         ; 0: the frame returns to the faulting instruction
        test dword [esp + 16], 20000h
        jz .resume
        ; From V86 mode: the rest of the frame, then the handler's own data segment.
        mov eax, [esp + 12]
        out REPORT, eax                         ; cs
        mov eax, [esp + 16]
        and eax, 23200h
        out REPORT, eax                         ; eflags: VM, IOPL 0, IF clear
        mov eax, [esp + 20]
        out REPORT, eax                         ; esp
        mov eax, [esp + 24]
        out REPORT, eax                         ; ss
        mov eax, [esp + 28]
        out REPORT, eax                         ; es
        mov eax, [esp + 32]
        out REPORT, eax                         ; ds
        mov eax, [esp + 36]
        out REPORT, eax                         ; fs
        mov eax, [esp + 40]
        out REPORT, eax                         ; gs
        xor eax, eax
        mov ax, ds
        out REPORT, eax                         ; 0: the entry zeroed ds
        movzx eax, word [esp + 12]
        shl eax, 4
        add eax, [esp + 8]
        cmp byte [ss:eax], 0FAh
        jne .resume
        or dword [esp + 16], 3000h              ; after the cli, IOPL 3 from here on
.resume:
        mov eax, [ss:BASE + resume]
        mov [esp + 8], eax
        pop eax
        add esp, 4
        iretd
gp_stub:
        push eax
        mov eax, 13
        jmp fault_handler
ts_stub:
        push eax
        mov eax, 10
        jmp fault_handler
np_stub:
        push eax
        mov eax, 11
        jmp fault_handler

int40:                                          ; from V86 mode through a DPL 3 interrupt gate
        report 40h
        mov eax, [esp]
        sub eax, after_int40
        out REPORT, eax                         ; 0: eip after the int
        mov eax, [esp + 4]
        out REPORT, eax                         ; cs 1000h
        mov eax, [esp + 8]
        and eax, 23200h
        out REPORT, eax                         ; 23200h: VM, IOPL 3, IF
        mov eax, [esp + 16]
        out REPORT, eax                         ; ss 3000h
        mov eax, [esp + 24]
        out REPORT, eax                         ; ds 1000h
        pushfd
        pop eax
        and eax, 20200h
        out REPORT, eax                         ; 0: VM and IF clear in the handler
        xor eax, eax
        mov ax, cs
        and eax, 3
        out REPORT, eax                         ; 0: ring 0
        iretd

int41:
        jmp tasks

int3_handler:                                   ; from V86 mode, at IOPL 0
        report 3
        mov eax, [esp]
        sub eax, after_int3
        out REPORT, eax                         ; 0: eip after the int3
        iretd

int43:                                          ; from the V86 task
        mov eax, ebx
        out REPORT, eax                         ; 88h: its code ran
        mov eax, [esp + 4]
        out REPORT, eax                         ; cs 1000h
        mov eax, [esp + 8]
        and eax, 23000h
        out REPORT, eax                         ; 23000h: VM and IOPL 3 from its TSS
        str ax
        movzx eax, ax
        out REPORT, eax                         ; 80h
        jmp 48h:0

        align 8
gdt:
        dq 0
        dq 00409A010000FFFFh    ; 08h code32 ring 0, base 10000h, limit FFFFh
        dq 00CF92000000FFFFh    ; 10h data32 ring 0, flat
        dq 00009A010000FFFFh    ; 18h code16, base 10000h
        dq 000092010000FFFFh    ; 20h data16, base 10000h
        dq 0, 0, 0              ; 28h-38h
        dq 0                    ; 40h
        dw 89h, 0000h, 8902h, 0 ; 48h TSS32 A at 20000h, with the bitmap
        dq 0, 0                 ; 50h, 58h
        dw 67h, 1000h, 8902h, 0 ; 60h TSS32 B at 21000h
        dw 0, 70h, 8500h, 0     ; 68h task gate to 70h
        dw 2Bh, 2000h, 8102h, 0 ; 70h 286 TSS C at 22000h
        dw 40h, 3000h, 8902h, 0 ; 78h TSS32 whose limit is too small
        dw 67h, 4000h, 8902h, 0 ; 80h TSS32 D at 24000h
gdt_end:

gdtr:   dw gdt_end - gdt - 1
        dd BASE + gdt
idtr:   dw 8 * 68 - 1
        dd BASE + idt

        align 8
idt:
%assign v 0
%rep 68
%if v == 13
        dw gp_stub, 08h, 8E00h, 0
%elif v == 3
        dw int3_handler, 08h, 0EE00h, 0
%elif v == 10
        dw ts_stub, 08h, 8E00h, 0
%elif v == 11
        dw np_stub, 08h, 8E00h, 0
%elif v == 40h
        dw int40, 08h, 0EE00h, 0
%elif v == 41h
        dw int41, 08h, 0EE00h, 0
%elif v == 42h
        dw 0, 70h, 8500h, 0
%elif v == 43h
        dw int43, 08h, 0EE00h, 0
%else
        dq 0
%endif
%assign v v + 1
%endrep

resume: dd 0
fault_at: dd 0
