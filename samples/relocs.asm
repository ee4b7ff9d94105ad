; relocs.asm - an MZ .EXE written out by hand: the header, a relocation table of four entries
; and a load module of two code segments, a data segment and a stack segment. DOS adds the load
; segment to each word the table names; the program then checks that what those words hold
; works: the data segment's paragraph in `mov ax, DATA`, the segment of a far call into the
; second code segment, a far pointer in the data, and that ss:sp and es (the PSP) are as the
; header and DOS set them. Prints a line per check and ends with return code 0, or 1 when a
; check fails.
bits 16

section header start=0
        db "MZ"
        dw file_size % 512              ; bytes in the last 512-byte page
        dw (file_size + 511) / 512      ; pages
        dw (relocs_end - relocs) / 4    ; relocation entries
        dw header_paragraphs
        dw 0010h                        ; at least 256 bytes beyond the image
        dw 0FFFFh                       ; and as much as there is
        dw STACK                        ; ss, relative to the load segment
        dw stack_top                    ; sp
        dw 0                            ; checksum, not checked by DOS
        dw start                        ; ip
        dw CODE                         ; cs, relative
        dw relocs                       ; where the table lies
        dw 0                            ; no overlay
relocs: dw fix_data + 1, CODE           ; the immediate of mov ax, DATA
        dw fix_far + 3, CODE            ; the segment of the far call
        dw far_text + 2, DATA           ; the segment of the far pointer
        dw fix_stack + 1, CODE          ; the immediate of mov bx, STACK
relocs_end:

section code start=40h vstart=0
start:
fix_data: mov ax, DATA
        mov ds, ax
        mov dx, text_data
        call print
fix_far: call CODE2:far_routine
        push ds
        lds dx, [far_text]
        call print
        pop ds
fix_stack: mov bx, STACK
        mov ax, ss
        cmp ax, bx
        jne failed
        mov dx, text_stack
        call print
        cmp word [es:0], 20CDh          ; es is the PSP: int 20h at its start
        jne failed
        mov dx, text_psp
        call print
        mov ax, 4C00h
        int 21h
failed: mov dx, text_failed
        call print
        mov ax, 4C01h
        int 21h
print:  mov ah, 09h
        int 21h
        ret

section code2 start=0C0h vstart=0
far_routine:                            ; cs is CODE2 here, ds still DATA
        mov dx, text_far
        mov ah, 09h
        int 21h
        retf

section data start=0D0h vstart=0
text_data:   db "data segment relocated", 13, 10, "$"
text_far:    db "far call into the second code segment", 13, 10, "$"
text_pointer: db "far pointer relocated", 13, 10, "$"
text_stack:  db "stack as the header sets it", 13, 10, "$"
text_psp:    db "es on the program segment prefix", 13, 10, "$"
text_failed: db "a check failed", 13, 10, "$"
far_text:    dw text_pointer, DATA

section stack start=1D0h vstart=0
        times 256 db 0
stack_top:
file_end:

; The sections lie at fixed places (nasm refuses a section that runs into the next), so that
; their paragraphs are numbers the header and the code can use.
header_paragraphs equ 40h / 16
CODE  equ 0
CODE2 equ (0C0h - 40h) / 16
DATA  equ (0D0h - 40h) / 16
STACK equ (1D0h - 40h) / 16
file_size equ 1D0h + 256
