; redirect.asm - redirects standard output as a shell does for "child > OUT.TXT": creates the
; file, copies its entry of the handle table (PSP:18h) over handle 1's, runs CHILD.COM, which
; inherits the table and so writes into the file, puts handle 1 back, and then prints what the
; file holds, after "OUT.TXT holds:".
        org 100h

start:  mov sp, stack_top
        mov ah, 4Ah
        mov bx, 100h
        int 21h
        jc fail
        mov ah, 3Ch                 ; create OUT.TXT
        xor cx, cx
        mov dx, file
        int 21h
        jc fail
        mov [handle], ax
        mov bx, ax
        mov al, [18h + 1]           ; handle 1's entry, kept to put back
        mov [saved], al
        mov al, [18h + bx]
        mov [18h + 1], al           ; handle 1 now names the file
        mov [block + 4], cs
        mov [block + 8], cs
        mov [block + 12], cs
        mov ax, 4B00h
        mov dx, program
        mov bx, block
        int 21h
        push cs
        pop ds
        push cs
        pop es
        jc fail
        mov al, [saved]
        mov [18h + 1], al
        mov ah, 3Eh
        mov bx, [handle]
        int 21h
        mov ah, 9
        mov dx, holds
        int 21h
        mov ax, 3D00h               ; and show what the child wrote
        mov dx, file
        int 21h
        jc fail
        mov bx, ax
        mov ah, 3Fh
        mov cx, 1000
        mov dx, buffer
        int 21h
        jc fail
        mov cx, ax
        mov ah, 40h
        mov bx, 1
        int 21h
        mov ax, 4C00h
        int 21h

fail:   mov ah, 9
        mov dx, failed
        int 21h
        mov ax, 4C01h
        int 21h

file    db "OUT.TXT", 0
program db "CHILD.COM", 0
tail    db 11, " redirected", 13
block   dw 0, tail, 0, 5Ch, 0, 6Ch, 0
holds   db "OUT.TXT holds:", 13, 10, "$"
failed  db "redirection failed", 13, 10, "$"
handle  dw 0
saved   db 0

        align 2
        times 256 db 0
stack_top:
buffer:
