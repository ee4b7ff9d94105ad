; Protected mode from real mode and back, every check reporting a dword on port E0h.
; Loaded at 1000:0000 (linear 10000h) and started there in real mode. The host compares the
; reported dwords with the list in protected_mode_test.cpp.
BASE    equ 10000h
REPORT  equ 0E0h

%macro report 1
        mov eax, %1
        out REPORT, eax
%endmacro
; Runs an instruction that should fault; its handler reports and resumes after it.
%macro expect_fault 1
        mov dword [BASE + fault_at], %%site
        mov dword [BASE + resume], %%after
%%site: %1
%%after:
%endmacro
TSS     equ 20000h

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
        report 1                ; 1: 32-bit code runs
        xor eax, eax
        mov ax, cs
        out REPORT, eax         ; 2: cs = 08h
        push dword 0AABBCCDDh
        mov eax, esp
        out REPORT, eax         ; 3: a 32-bit stack: esp = 8FFFCh
        pop eax
        out REPORT, eax         ; 4: AABBCCDDh
        mov dword [200000h], 11223344h
        mov eax, [200000h]
        out REPORT, eax         ; 5: flat data beyond 1 MiB

        ; Faults with their error codes: each handler reports vector, error code, the offset of
        ; the faulting instruction.
        mov ax, 30h
        expect_fault {mov es, ax}               ; #NP(30h)
        mov ax, 68h
        expect_fault {mov ds, ax}               ; #GP(68h): beyond the GDT
        mov ax, 28h
        mov es, ax
        expect_fault {mov byte [es:0], 1}       ; #GP(0): read-only
        expect_fault {mov eax, [es:0FFEh]}      ; #GP(0): past the limit
        mov eax, [es:0FFCh]                     ; inside it
        mov ax, 58h
        mov es, ax
        expect_fault {mov al, [es:800h]}        ; #GP(0): below an expand-down limit
        mov byte [es:2000h], 5Ah
        movzx eax, byte [es:2000h]
        out REPORT, eax                         ; 6: 5Ah above it
        xor ax, ax
        mov fs, ax
        expect_fault {mov al, [fs:0]}           ; #GP(0): null selector

        ; Selector checks.
        mov ax, 28h
        lsl eax, ax
        out REPORT, eax                         ; 7: FFFh
        mov ax, 28h
        verw ax
        setz al
        movzx eax, al
        out REPORT, eax                         ; 8: 0, read-only
        mov ax, 10h
        verw ax
        setz al
        movzx eax, al
        out REPORT, eax                         ; 9: 1
        mov ax, 8
        lar eax, ax
        out REPORT, eax                         ; 10: 00CF9B00h (accessed)

        ; A software interrupt through an interrupt gate.
        pushfd
        or dword [esp], 200h
        popfd
        int 30h                                 ; reports 30h and IF
        ; Ring 3 through iret, a privileged instruction there, a call gate to ring 0 and back.
        mov dword [TSS + 4], 70000h             ; esp0
        mov dword [TSS + 8], 10h                ; ss0
        mov ax, 48h
        ltr ax
        push dword 43h
        push dword 80000h
        push dword 3002h                        ; IOPL 3, IF clear
        push dword 3Bh
        push dword ring3
        iretd
ring3:
        mov ax, 43h
        mov ds, ax
        xor eax, eax
        mov ax, cs
        out REPORT, eax                         ; 11: 3Bh (IOPL 3 lets ring 3 report)
        expect_fault {hlt}                      ; #GP(0) at CPL 3, entered on the ring 0 stack
        push dword 3
        call 50h:0                              ; through the call gate, one parameter
        xor eax, eax
        mov ax, cs
        out REPORT, eax                         ; 14: 3Bh again
        mov eax, esp
        out REPORT, eax                         ; 15: 80000h: the stack as before the call
        int 31h                                 ; back to ring 0 for good

ring0_again:
        mov ax, 10h
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        ; Back to real mode: a 16-bit code segment, 16-bit data segments, PE cleared.
        jmp 18h:pm16
        bits 16
pm16:
        mov ax, 20h
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 8000h
        mov eax, cr0
        and al, 0FEh
        mov cr0, eax
        jmp 1000h:real
real:
        mov ax, cs
        mov ds, ax
        movzx eax, ax
        out REPORT, eax                         ; 16: 1000h
        hlt

        bits 32
; ---- Handlers (code segment 08h, base 10000h).
fault_handler:                                  ; the vector in eax, pushed eax, error code, frame
        out REPORT, eax                         ; the vector (pushed by the stub in eax)
        mov eax, [esp + 4]
        out REPORT, eax                         ; the error code
        mov eax, [esp + 8]
        sub eax, [ss:BASE + fault_at]
        out REPORT, eax                         ; 0: the frame returns to the faulting instruction
        mov eax, [ss:BASE + resume]
        mov [esp + 8], eax
        pop eax
        add esp, 4
        iretd
gp_stub:
        push eax
        mov eax, 13
        jmp fault_handler
np_stub:
        push eax
        mov eax, 11
        jmp fault_handler

int30:
        report 30h
        pushfd
        pop eax
        and eax, 200h
        out REPORT, eax                         ; 0: an interrupt gate clears IF
        iretd

; The gate's target: ring 0, on the TSS's stack, with the caller's parameter copied.
gate_target:
        xor eax, eax
        mov ax, ss
        out REPORT, eax                         ; 12: 10h, the ring 0 stack of the TSS
        mov eax, [esp + 8]
        out REPORT, eax                         ; 13: the parameter the caller pushed (3)
        retf 4

int31:
        jmp ring0_again

        align 8
gdt:
        dq 0
        dq 00409A010000FFFFh    ; 08h code32 ring 0, base 10000h, limit FFFFh
        dq 00CF92000000FFFFh    ; 10h data32 ring 0, flat
        dq 00009A010000FFFFh    ; 18h code16, base 10000h
        dq 000092010000FFFFh    ; 20h data16, base 10000h
        dq 0000900000000FFFh    ; 28h data, read-only, limit FFFh
        dq 0000120000000FFFh    ; 30h data, not present
        dq 0040FA010000FFFFh    ; 38h code32 ring 3, base 10000h
        dq 00CFF2000000FFFFh    ; 40h data32 ring 3, flat
        dw 67h, 0000h, 8902h, 0 ; 48h TSS32 at 20000h
        dw gate_target, 08h, 0EC01h, 0                         ; 50h call gate32, DPL 3, 1 parameter
        dq 0000960000000FFFh    ; 58h data, expand-down, limit FFFh
gdt_end:

gdtr:   dw gdt_end - gdt - 1
        dd BASE + gdt
idtr:   dw 8 * 50 - 1
        dd BASE + idt

        align 8
idt:
%assign v 0
%rep 50
%if v == 13
        dw gp_stub, 08h, 8E00h, 0
%elif v == 11
        dw np_stub, 08h, 8E00h, 0
%elif v == 48
        dw int30, 08h, 8E00h, 0
%elif v == 49
        dw int31, 08h, 0EE00h, 0
%else
        dq 0
%endif
%assign v v + 1
%endrep

resume: dd 0
fault_at: dd 0
