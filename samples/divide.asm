; divide.asm - divides by zero. Without an argument the program has no handler of its own, so
; DOS's takes over: "Divide overflow", and the program ends. With the argument "own" it first
; sets vector 0 to a routine of its own (int 21h function 25h), which prints "own handler" and
; ends the program with return code 7.
        org 100h

start:  cmp byte [82h], 'o'         ; the tail is " own"
        jne .divide
        mov ax, 2500h               ; vector 0, the divide error, to own_handler
        mov dx, own_handler
        int 21h
.divide: mov dx, before
        mov ah, 09h
        int 21h
        xor cx, cx
        mov ax, 1234
        div cl                      ; a divide error: the quotient cannot be had
        mov dx, after               ; never reached
        mov ah, 09h
        int 21h
        mov ax, 4C01h
        int 21h

own_handler:
        mov dx, own
        mov ah, 09h
        int 21h
        mov ax, 4C07h
        int 21h

before: db "dividing", 13, 10, "$"
after:  db "divided", 13, 10, "$"
own:    db "own handler", 13, 10, "$"
