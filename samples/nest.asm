; nest.asm - a chain of EXECs as deep as its command line says: "nest 3" runs "nest 2", which
; runs "nest 1", which runs "nest 0". Each level prints when it starts and what its child
; returned, and ends with its own depth as its return code, so that every level checks the
; one below it (a shell running make running a compiler driver running its passes).
;   nest 2  ->  level 2
;               level 1
;               level 0
;               level 1: child returned 0
;               level 2: child returned 1
        org 100h

start:  mov sp, stack_top
        mov ah, 4Ah                 ; keep 2 KiB
        mov bx, 80h
        int 21h
        jc fail
        mov si, 81h
.blank: lodsb
        cmp al, ' '
        je .blank
        sub al, '0'
        jb fail
        cmp al, 9
        ja fail
        mov [depth], al
        mov dx, level
        call print
        call crlf
        cmp byte [depth], 0
        je done
        mov al, [depth]             ; the child's tail: " N-1"
        add al, '0' - 1
        mov [tail + 2], al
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
        mov ah, 4Dh
        int 21h
        cmp al, [depth]             ; the child's depth is one less than ours
        inc al
        cmp al, [depth]
        jne fail
        add al, '0' - 1
        mov [code], al
        mov dx, level
        call print
        mov dx, returned
        call print
        call crlf
done:   mov ah, 4Ch
        mov al, [depth]
        int 21h

fail:   push cs
        pop ds
        mov dx, failed
        call print
        call crlf
        mov ax, 4CFFh
        int 21h

; The level line's text: "level N", the digit made from the depth.
print:  mov al, [depth]
        add al, '0'
        mov [level_digit], al
        mov ah, 9
        int 21h
        ret
crlf:   mov dx, line_end
        mov ah, 9
        int 21h
        ret

depth       db 0
level       db "level "
level_digit db "0$"
returned    db ": child returned "
code        db "0$"
failed      db "the chain broke$"
line_end    db 13, 10, "$"
program     db "NEST.COM", 0
tail        db 2, " 0", 13
block       dw 0, tail, 0, 5Ch, 0, 6Ch, 0

        align 2
        times 256 db 0
stack_top:
