; tsr.asm - stays resident (int 21h function 31h) with return code 7, keeping its program
; segment prefix and code; its parent sees "child returned 03 07": ended as resident, code 7.
        org 100h

start:  mov ah, 9
        mov dx, staying
        int 21h
        mov dx, (resident_end - $$ + 100h + 15) / 16
        mov ax, 3107h
        int 21h

staying db "staying resident", 13, 10, "$"
resident_end:
