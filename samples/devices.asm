; devices.asm - names that open a device and never a host file: NUL (also as \DEV\NUL and as
; NUL.TXT in a folder), CON and PRN. Writes to NUL, reads nothing from it, writes a line through
; CON (standard output) and one through PRN (standard error), and checks what 44h/00h says of
; each. Prints "devices as DOS names them" and ends with 0, or with the failing step.
        org 100h

start:  mov byte [step], 1          ; 1: \DEV\NUL opens, takes a write, reads nothing
        mov dx, dev_nul
        call open
        call write_two
        cmp ax, 2
        jne fail
        mov ah, 3Fh
        mov cx, 10
        mov dx, buffer
        int 21h
        jc fail
        test ax, ax
        jnz fail
        mov byte [step], 2          ; 2: it is the null device
        call info
        cmp dx, 8084h
        jne fail
        call close
        mov byte [step], 3          ; 3: create NUL.TXT in a folder: the device again
        mov ah, 3Ch
        xor cx, cx
        mov dx, nul_txt
        int 21h
        jc fail
        mov [handle], ax
        call write_two
        call info
        cmp dx, 8084h
        jne fail
        call close
        mov byte [step], 4          ; 4: CON: standard output, and the console's bits
        mov dx, con
        call open
        call info
        cmp dx, 80D3h
        jne fail
        mov ah, 40h
        mov bx, [handle]
        mov cx, con_line_length
        mov dx, con_line
        int 21h
        jc fail
        call close
        mov byte [step], 5          ; 5: PRN takes output (to standard error)
        mov dx, prn
        call open
        mov ah, 40h
        mov bx, [handle]
        mov cx, prn_line_length
        mov dx, prn_line
        int 21h
        jc fail
        cmp ax, prn_line_length
        jne fail
        call close
        mov byte [step], 6          ; 6: a file is no device (bit 7 clear)
        mov ah, 3Ch
        xor cx, cx
        mov dx, file
        int 21h
        jc fail
        mov [handle], ax
        call info
        test dl, 80h
        jnz fail
        call close
        mov ah, 41h
        mov dx, file
        int 21h
        mov ah, 9
        mov dx, done
        int 21h
        mov ax, 4C00h
        int 21h

open:   mov ax, 3D02h
        int 21h
        jc fail
        mov [handle], ax
        ret
close:  mov ah, 3Eh
        mov bx, [handle]
        int 21h
        ret
info:   mov ax, 4400h
        mov bx, [handle]
        int 21h
        jc fail
        ret
write_two:
        mov ah, 40h
        mov bx, [handle]
        mov cx, 2
        mov dx, con_line
        int 21h
        jc fail
        ret

fail:   mov ah, 9
        mov dx, failed
        int 21h
        mov ah, 4Ch
        mov al, [step]
        int 21h

step    db 0
handle  dw 0
dev_nul db "\DEV\NUL", 0
nul_txt db "SUB\NUL.TXT", 0
con     db "con", 0
prn     db "PRN.LST", 0
file    db "PLAIN.TXT", 0
con_line db "a line through CON", 13, 10
con_line_length equ $ - con_line
prn_line db "a line through PRN", 13, 10
prn_line_length equ $ - prn_line
done    db "devices as DOS names them", 13, 10, "$"
failed  db "a device answered wrongly", 13, 10, "$"
buffer:
