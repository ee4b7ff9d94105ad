; parent.asm - runs the program its command line names, as a shell does: shrinks its own block
; (4Ah) so that there is memory for a child, EXECs the program (4B00h) with the rest of the
; line as its tail and an environment of its own (GREETING=from parent, and the parent's
; COMSPEC), then prints the child's return code from 4Dh: how it ended (AH) and its code (AL).
;   parent CHILD.COM one two  ->  (the child's output)
;                                 child returned 00 2A
        org 100h

start:  mov sp, stack_top
        mov ah, 4Ah                 ; keep 4 KiB: the program and its stack
        mov bx, 100h
        int 21h
        mov dx, shrink_failed
        jc fail
        ; the first word of the tail is the program, the rest its tail
        mov si, 81h
        call skip_blanks
        mov di, program
.name:  lodsb
        cmp al, ' '
        jbe .named
        stosb
        jmp .name
.named: mov byte [di], 0
        dec si
        mov di, tail + 1
        xor cx, cx
.rest:  lodsb
        cmp al, 13
        je .rested
        stosb
        inc cx
        jmp .rest
.rested: mov byte [di], 13
        mov [tail], cl
        ; the environment: GREETING, then the parent's own COMSPEC
        mov di, environment + greeting_length
        push ds
        mov ds, [2Ch]
        xor si, si
.find:  cmp byte [si], 0
        je .found
        cmp word [si], 'CO'
        jne .skip
        cmp word [si + 2], 'MS'
        jne .skip
.copy:  lodsb
        stosb
        test al, al
        jnz .copy
        jmp .find
.skip:  lodsb
        test al, al
        jnz .skip
        jmp .find
.found: pop ds
        mov byte [di], 0            ; the empty string that ends the environment
        mov ax, cs
        mov bx, environment
        shr bx, 4
        add ax, bx
        mov [block], ax
        mov [block + 4], cs
        mov [block + 8], cs
        mov [block + 12], cs
        mov ax, 4B00h
        mov dx, program
        mov bx, block
        int 21h
        push cs                     ; DOS keeps only ss:sp and cs:ip for the parent
        pop ds
        push cs
        pop es
        jnc .ran
        mov dx, exec_failed
        jmp fail
.ran:   mov ah, 4Dh
        int 21h
        push ax
        mov dx, returned
        mov ah, 9
        int 21h
        pop ax
        push ax
        mov al, ah
        call hex
        mov dl, ' '
        mov ah, 2
        int 21h
        pop ax
        call hex
        mov dx, crlf
        mov ah, 9
        int 21h
        mov ax, 4C00h
        int 21h

fail:   mov ah, 9
        int 21h
        mov ax, 4C01h
        int 21h

skip_blanks:
        cmp byte [si], ' '
        jne .done
        inc si
        jmp skip_blanks
.done:  ret

; AL as two hexadecimal digits.
hex:    push ax
        shr al, 4
        call digit
        pop ax
        and al, 0Fh
digit:  add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   mov dl, al
        mov ah, 2
        int 21h
        ret

shrink_failed db "cannot shrink", 13, 10, "$"
exec_failed   db "exec failed", 13, 10, "$"
returned      db "child returned $"
crlf          db 13, 10, "$"

block   dw 0                        ; environment segment
        dw tail, 0                  ; command tail
        dw 5Ch, 0                   ; the two FCBs: the parent's own
        dw 6Ch, 0
program times 80 db 0
tail    times 130 db 0

        align 16
environment:
        db "GREETING=from parent", 0
greeting_length equ $ - environment
        times 256 db 0

        align 2
        times 256 db 0
stack_top:
