; vectors.asm - sets int 21h to a routine of its own that counts the calls and passes each to
; DOS's routine (jmp far to the old vector, as resident programs chain), then checks that DOS
; answers through the chain as it would directly: the carry of a failed open (3Dh: "file not
; found") and of a successful resize of the program's own block (4Ah) reach the caller.
; Restores the old vector (call 6) and prints the count: "hooked carry clear calls 6".
        org 100h

start:  mov ax, 3521h               ; the old vector into es:bx
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 2521h               ; ours
        mov dx, hook
        int 21h

        mov dx, hooked              ; call 1
        mov ah, 09h
        int 21h
        mov ax, 3D00h               ; call 2: no such file
        mov dx, missing
        clc
        int 21h
        jnc .nocarry
        mov dx, carry               ; call 3
        mov ah, 09h
        int 21h
.nocarry:
        push cs                     ; es back on the PSP, the program's block
        pop es
        mov ah, 4Ah                 ; call 4: the block cut to 64 KiB
        mov bx, 1000h
        stc
        int 21h
        jc .carry
        mov dx, clear               ; call 5
        mov ah, 09h
        int 21h
.carry:
        push ds
        mov ax, 2521h               ; call 6: DOS's routine again
        lds dx, [old21]
        int 21h
        pop ds
        mov dx, calls
        mov ah, 09h
        int 21h
        mov dl, [count]
        add dl, '0'
        mov ah, 02h
        int 21h
        mov dx, crlf
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h

hook:   inc byte [cs:count]
        jmp far [cs:old21]

old21:   dd 0
count:   db 0
missing: db "MISSING.DAT", 0
hooked:  db "hooked $"
carry:   db "carry $"
clear:   db "clear $"
calls:   db "calls $"
crlf:    db 13, 10, "$"
