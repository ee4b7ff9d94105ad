; Paging from real mode: page tables that map, unmap and write-protect pages, page faults at
; CPL 0 and 3 with their error codes and cr2, cr0.WP, the accessed and dirty bits, invlpg and
; reloads of cr3 and cr0.PG, and code on a page that is remapped. Every check reports a dword on
; port E0h; the host compares them with the list in paging_test.cpp. Loaded at 1000:0000
; (linear 10000h) and started there in real mode; the 32-bit code runs in flat segments.
BASE     equ 10000h
REPORT   equ 0E0h
PDIR     equ 30000h            ; page directory
PTAB     equ 31000h            ; the table of the first 4 MiB
SYSPAGE  equ 3E000h            ; the GDT and IDT, on a supervisor page
TSS      equ 3F000h            ; a supervisor page too
ALIAS    equ 200000h           ; the test pages, each at its own table entry
ABSENT   equ 201000h
READONLY equ 202000h
TRACKED  equ 203000h
CODEPAGE equ 204000h
SUPER    equ 205000h
RING0_STACK equ 90000h         ; its page below is a supervisor page
%define PTE(linear) (PTAB + ((linear) >> 12) * 4)

%macro report 1
        mov eax, %1
        out REPORT, eax
%endmacro
; Runs an instruction that should fault; the handler reports and resumes after it.
%macro expect_fault 1
        mov dword [fault_resume], %%after
        %1
%%after:
%endmacro

        bits 16
        org BASE
start:
        cli
        cld
        mov ax, cs
        mov ds, ax
        mov ax, SYSPAGE >> 4
        mov es, ax
        mov si, gdt - BASE
        xor di, di
        mov cx, (idt_end - gdt) / 4
        rep movsd
        o32 lgdt [cs:gdtr - BASE]
        o32 lidt [cs:idtr - BASE]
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
        mov esp, RING0_STACK
        mov dword [TSS + 4], RING0_STACK
        mov dword [TSS + 8], 10h
        mov ax, 28h
        ltr ax

        mov eax, cr0
        and eax, ~1
        or eax, 80000000h
        expect_fault {mov cr0, eax}             ; #GP(0): paging without protection

        ; The first 4 MiB mapped onto themselves as user pages, then the test pages.
        mov edi, PDIR
        xor eax, eax
        mov ecx, 1024
        rep stosd
        mov eax, 7
        mov ecx, 1024
.fill:  stosd
        add eax, 1000h
        loop .fill
        mov dword [PDIR], PTAB | 7
        mov dword [PTE(SYSPAGE)], SYSPAGE | 3
        mov dword [PTE(TSS)], TSS | 3
        mov dword [PTE(RING0_STACK - 1)], (RING0_STACK - 1000h) | 3
        mov dword [PTE(ALIAS)], 50000h | 7
        mov dword [PTE(ABSENT)], 0
        mov dword [PTE(READONLY)], 52000h | 5
        mov dword [PTE(TRACKED)], 53000h | 7
        mov dword [PTE(CODEPAGE)], 54000h | 7
        mov dword [PTE(SUPER)], 55000h | 3
        mov dword [50000h], 50505050h
        mov dword [51000h], 51515151h
        mov esi, code_a
        mov edi, 54000h
        mov ecx, code_a_end - code_a
        rep movsb
        mov esi, code_b
        mov edi, 56000h
        mov ecx, code_b_end - code_b
        rep movsb

        mov eax, PDIR
        mov cr3, eax
        mov eax, cr0
        or eax, 80000000h
        mov cr0, eax
        report 1                                ; 1: code runs through the tables
        mov eax, [ALIAS]
        out REPORT, eax                         ; 2: 50505050h, the frame of another page
        mov dword [ALIAS + 4], 12345678h
        mov eax, [50004h]
        out REPORT, eax                         ; 3: the write reached that frame

        ; Faults at CPL 0.
        expect_fault {mov eax, [ABSENT + 10h]}  ; #PF(0), cr2 201010h
        expect_fault {mov [ABSENT + 20h], eax}  ; #PF(2), cr2 201020h
        expect_fault {mov dword [ALIAS + 0FFEh], 0AABBCCDDh}  ; #PF(2) on the second page
        mov eax, [ALIAS + 0FFCh]
        out REPORT, eax                         ; 4: 0, no byte of it written

        ; A read-only page: CPL 0 writes it while WP is clear, and faults once it is set.
        mov dword [READONLY], 0C0DEh
        mov eax, [52000h]
        out REPORT, eax                         ; 5: C0DEh
        mov eax, cr0
        or eax, 10000h
        mov cr0, eax
        expect_fault {mov dword [READONLY + 8], 1}  ; #PF(3), cr2 202008h

        ; Accessed and dirty.
        mov eax, [PTE(TRACKED)]
        and eax, 60h
        out REPORT, eax                         ; 6: 0, untouched
        mov eax, [TRACKED]
        mov eax, [PTE(TRACKED)]
        and eax, 60h
        out REPORT, eax                         ; 7: 20h, read
        mov dword [TRACKED], 1
        mov eax, [PTE(TRACKED)]
        and eax, 60h
        out REPORT, eax                         ; 8: 60h, written
        mov eax, [PDIR]
        and eax, 60h
        out REPORT, eax                         ; 9: 20h, the directory entry is never dirty

        ; A mapping changed while its translation is cached: invlpg, cr3, cr0.PG.
        mov eax, [ALIAS]
        mov dword [PTE(ALIAS)], 51000h | 7
        invlpg [ALIAS]
        mov eax, [ALIAS]
        out REPORT, eax                         ; 10: 51515151h
        mov dword [PTE(ALIAS)], 50000h | 7
        mov eax, cr3
        mov cr3, eax
        mov eax, [ALIAS]
        out REPORT, eax                         ; 11: 50505050h
        mov dword [PTE(ALIAS)], 51000h | 7
        mov eax, cr0
        and eax, 7FFFFFFFh
        mov cr0, eax
        mov eax, [ALIAS]
        out REPORT, eax                         ; 12: 0, linear is physical again
        mov eax, cr0
        or eax, 80000000h
        mov cr0, eax
        mov eax, [ALIAS]
        out REPORT, eax                         ; 13: 51515151h

        ; Code on a page whose frame changes: the same address runs the new frame's code.
        call CODEPAGE
        out REPORT, eax                         ; 14: A1A1A1A1h
        mov dword [PTE(CODEPAGE)], 56000h | 7
        invlpg [CODEPAGE]
        call CODEPAGE
        out REPORT, eax                         ; 15: B2B2B2B2h

        ; CPL 3 (IOPL 3 for the reports).
        push dword 23h
        push dword 80000h
        pushfd
        or dword [esp], 3000h
        push dword 1Bh
        push dword ring3
        iretd
ring3:
        mov ax, 23h
        mov ds, ax                              ; the GDT's supervisor page is read all the same
        mov es, ax
        mov eax, [TRACKED]
        out REPORT, eax                         ; 16: 1, a user page
        expect_fault {mov eax, [SUPER]}         ; #PF(5), cr2 205000h
        expect_fault {mov dword [READONLY + 4], 1}  ; #PF(7), cr2 202004h
        expect_fault {mov eax, [ABSENT + 30h]}  ; #PF(4), cr2 201030h
        xor eax, eax
        mov ax, cs
        and eax, 3
        out REPORT, eax                         ; 17: 3, every fault returned to ring 3
        int 31h

; Ring 0 again.
int31:
        report 0FFh                             ; 18: the end
        hlt

pf_stub:
        report 14
        pop eax
        out REPORT, eax                         ; the error code
        mov eax, cr2
        out REPORT, eax
        mov eax, [fault_resume]
        mov [esp], eax
        iretd
gp_stub:
        report 13
        pop eax
        out REPORT, eax
        mov eax, [fault_resume]
        mov [esp], eax
        iretd

code_a: mov eax, 0A1A1A1A1h
        ret
code_a_end:
code_b: mov eax, 0B2B2B2B2h
        ret
code_b_end:

%define OFFSET(label) ((label) - $$ + BASE)
        align 8
gdt:
        dq 0
        dq 00CF9A000000FFFFh    ; 08h code32 ring 0, flat
        dq 00CF92000000FFFFh    ; 10h data32 ring 0, flat
        dq 00CFFA000000FFFFh    ; 18h code32 ring 3, flat
        dq 00CFF2000000FFFFh    ; 20h data32 ring 3, flat
        dw 67h, TSS & 0FFFFh, 8900h | (TSS >> 16), 0  ; 28h TSS32
gdt_end:
idt:
%assign v 0
%rep 50
%if v == 13
        dw OFFSET(gp_stub) & 0FFFFh, 08h, 8E00h, OFFSET(gp_stub) >> 16
%elif v == 14
        dw OFFSET(pf_stub) & 0FFFFh, 08h, 8E00h, OFFSET(pf_stub) >> 16
%elif v == 49
        dw OFFSET(int31) & 0FFFFh, 08h, 0EE00h, OFFSET(int31) >> 16
%else
        dq 0
%endif
%assign v v + 1
%endrep
idt_end:

gdtr:   dw gdt_end - gdt - 1
        dd SYSPAGE
idtr:   dw idt_end - idt - 1
        dd SYSPAGE + (idt - gdt)

fault_resume: dd 0
