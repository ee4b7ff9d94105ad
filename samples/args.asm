; args.asm - prints what DOS handed over: the command tail from the program segment prefix
; (its length at 80h, the text from 81h) in brackets, then the environment's strings, then the
; program's own name, which follows the environment's empty string and a count of 1.
;   args one two  ->  [ one two]
;                     PATH=C:\
;                     C:\ARGS.COM
        org 100h

start:  mov dl, '['
        mov ah, 02h
        int 21h
        mov si, 81h
        mov cl, [80h]
        xor ch, ch
        jcxz .closed
.tail:  lodsb
        mov dl, al
        mov ah, 02h
        int 21h
        loop .tail
.closed: mov dl, ']'
        int 21h
        call crlf
        mov ds, [2Ch]               ; the environment's segment
        xor si, si
.string: cmp byte [si], 0           ; the empty string ends the environment
        je .name
        call print
        jmp .string
.name:  add si, 3                   ; the 0, then the count word
        call print
        mov ax, 4C00h
        int 21h

; Prints the zero-ended text at ds:si and a line end; si ends after the 0.
print:  lodsb
        test al, al
        jz crlf
        mov dl, al
        mov ah, 02h
        int 21h
        jmp print
crlf:   mov dl, 13
        mov ah, 02h
        int 21h
        mov dl, 10
        int 21h
        ret
