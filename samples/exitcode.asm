; exitcode.asm - ends with the return code given as its decimal argument (0-255), in the way
; the second argument names: "4c" (the default) through int 21h function 4Ch, "int20" through
; int 20h and "fn00" through int 21h function 00h (those two always return 0), "ret" by a near
; ret to the int 20h at the start of the program segment prefix.
;   exitcode 42        -> exit status 42
;   exitcode 42 int20  -> exit status 0
        org 100h

start:  mov si, 81h                 ; the command tail
        xor bx, bx                  ; the code
.skip:  lodsb
        cmp al, ' '
        je .skip
.digit: sub al, '0'
        cmp al, 9
        ja .how
        xor ah, ah
        imul bx, bx, 10
        add bx, ax
        lodsb
        jmp .digit
.how:   dec si                      ; back on the character after the number
.blank: lodsb
        cmp al, ' '
        je .blank
        cmp al, 'i'
        je .int20
        cmp al, 'f'
        je .fn00
        cmp al, 'r'
        je .ret
        mov al, bl
        mov ah, 4Ch
        int 21h
.int20: int 20h
.fn00:  mov ah, 00h
        int 21h
.ret:   ret                         ; the word at the top of the stack is 0: PSP:0000 holds int 20h
