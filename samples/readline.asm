; readline.asm - reads lines with int 21h function 0Ah (buffered input) until an empty one or
; the end of the input, and prints each as [LINE]. Fed from a file, the lines come as DOS
; takes them: the echo of each (CR alone), then the bracketed line.
        org 100h

start:  mov ah, 0Ah
        mov dx, buffer
        int 21h
        mov cl, [buffer + 1]
        xor ch, ch
        jcxz .end
        mov dl, '['
        mov ah, 2
        int 21h
        mov si, buffer + 2
.char:  lodsb
        mov dl, al
        mov ah, 2
        int 21h
        loop .char
        mov ah, 9
        mov dx, close
        int 21h
        jmp start
.end:   mov ax, 4C00h
        int 21h

close   db "]", 13, 10, "$"
buffer  db 20, 0
        times 21 db 0
