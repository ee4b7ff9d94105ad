; wrap.asm - reaches the first 64 KiB through the top of the address space, as EXEPACK's unpacker
; and other code of the time do with the A20 gate off: reads through FFFF:xxxx, writes through a
; segment counted below zero, a string move that runs from FFFF:0010 on, and a far call into the
; wrap. Prints "low memory reached through FFFF" and ends with 0, or with the failing step.
        org 100h

start:  xor ax, ax
        mov es, ax
        mov ax, [es:0084h]          ; 1: the int 21h vector, read through FFFF:0094
        mov bx, 0FFFFh
        mov ds, bx
        mov dl, 1
        cmp ax, [0094h]
        jne fail
        mov bx, 0010h               ; 2: 0010h less 11h paragraphs is FFFFh
        sub bx, 0011h
        mov ds, bx
        mov byte [0500h], 5Ah       ; FFFF:0500 is 1004F0h, which is 004F0h
        mov dl, 2
        cmp byte [es:04F0h], 5Ah
        jne fail
        push cs                     ; 3: four bytes from FFFF:0010 are those at 0000:0000
        pop es
        mov di, copy
        mov si, 0010h
        mov cx, 4
        cld
        rep movsb
        push cs
        pop ds
        xor ax, ax
        mov es, ax
        mov si, copy
        xor di, di
        mov cx, 4
        repe cmpsb
        mov dl, 3
        jne fail
        mov byte [es:0501h], 0CBh   ; 4: a retf at 00501h, called as FFFF:0511
        mov dl, 4
        call 0FFFFh:0511h
        mov ah, 9
        mov dx, reached
        int 21h
        mov ax, 4C00h
        int 21h

fail:   push cs
        pop ds
        push dx
        mov ah, 9
        mov dx, nowrap
        int 21h
        pop ax
        mov ah, 4Ch
        int 21h

reached db "low memory reached through FFFF", 13, 10, "$"
nowrap  db "no wrap at 1 MiB", 13, 10, "$"
copy    times 4 db 0
