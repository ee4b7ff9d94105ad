; child.asm - the child of the process samples: prints "child [TAIL]", its environment's
; strings and its own DOS path, and ends with return code 2Ah (42), which its parent reads
; with int 21h function 4Dh.
        org 100h

start:  mov si, said
        call print_cs
        mov si, 81h
        mov cl, [80h]
        xor ch, ch
        jcxz .closed
.tail:  lodsb
        call char
        loop .tail
.closed: mov al, ']'
        call char
        call crlf
        mov ds, [2Ch]               ; the environment's segment
        xor si, si
.string: cmp byte [si], 0           ; the empty string ends the environment
        je .name
        call print
        jmp .string
.name:  add si, 3                   ; the 0, then the count word
        call print
        mov ax, 4C2Ah
        int 21h

; The zero-ended text at cs:si, without a line end.
print_cs:
        cs lodsb
        test al, al
        jz .done
        call char
        jmp print_cs
.done:  ret

; The zero-ended text at ds:si and a line end; si ends after the 0.
print:  lodsb
        test al, al
        jz crlf
        call char
        jmp print
crlf:   mov al, 13
        call char
        mov al, 10
char:   mov dl, al
        mov ah, 02h
        int 21h
        ret

said    db "child [", 0
