; memory.asm - takes memory blocks from DOS and gives them back (int 21h functions 48h, 49h and
; 4Ah), checking each answer against what DOS promises. A .COM program starts with all memory,
; so it first cuts its own block to 64 KiB. Prints "memory blocks as DOS keeps them" and ends
; with return code 0, or with the number of the step whose answer was wrong.
        org 100h

start:  mov ah, 48h                 ; 1: nothing is free yet
        mov bx, 1
        int 21h
        mov dl, 1
        jnc fail
        cmp ax, 8                   ; insufficient memory
        jne fail
        mov ah, 4Ah                 ; 2: the program's block (es = PSP) cut to 64 KiB
        mov bx, 1000h
        int 21h
        mov dl, 2
        jc fail
        mov ah, 48h                 ; 3: too much: the answer says how much there is
        mov bx, 0FFFFh
        int 21h
        mov dl, 3
        jnc fail
        test bx, bx
        jz fail
        mov [largest], bx
        mov ah, 48h                 ; 4: all of it
        int 21h
        mov dl, 4
        jc fail
        mov [first], ax
        mov ah, 48h                 ; 5: now nothing is left
        mov bx, 1
        int 21h
        mov dl, 5
        jnc fail
        mov es, [first]             ; 6: give it back
        mov ah, 49h
        int 21h
        mov dl, 6
        jc fail
        mov ah, 48h                 ; 7: a smaller block takes the same place (first fit)
        mov bx, 100h
        int 21h
        mov dl, 7
        jc fail
        cmp ax, [first]
        jne fail
        mov es, ax                  ; 8: it grows into the free memory behind it
        mov ah, 4Ah
        mov bx, 200h
        int 21h
        mov dl, 8
        jc fail
        mov ax, es                  ; 9: its control block: 'M', owned by the program
        dec ax
        mov es, ax
        mov dl, 9
        cmp byte [es:0], 'M'
        jne fail
        mov bx, cs                  ; cs is the PSP
        cmp [es:1], bx
        jne fail
        cmp word [es:3], 200h
        jne fail
        mov ax, 1234h               ; 10: no block there: invalid memory block address
        mov es, ax
        mov ah, 49h
        int 21h
        mov dl, 10
        jnc fail
        cmp ax, 9
        jne fail
        mov ah, 09h
        mov dx, done
        int 21h
        mov ax, 4C00h
        int 21h

fail:   mov al, dl
        mov ah, 4Ch
        int 21h

largest: dw 0
first:   dw 0
done:    db "memory blocks as DOS keeps them", 13, 10, "$"
