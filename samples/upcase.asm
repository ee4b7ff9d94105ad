; upcase.asm - a filter: copies standard input to standard output with the letters a-z in
; upper case, a block at a time through the DOS handle calls (read 3Fh, write 40h). Ends with
; return code 0 at the end of the input, 1 if a call fails.
        org 100h

start:  mov ah, 3Fh                 ; read from handle 0 (standard input)
        xor bx, bx
        mov cx, bufsize
        mov dx, buffer
        int 21h
        jc failed
        test ax, ax                 ; nothing read: the input has ended
        jz done
        mov cx, ax                  ; the count to convert, then to write
        mov si, buffer
.next:  mov al, [si]
        cmp al, 'a'
        jb .keep
        cmp al, 'z'
        ja .keep
        sub al, 'a' - 'A'
        mov [si], al
.keep:  inc si
        loop .next
        mov cx, si                  ; the count: how far si went
        sub cx, buffer
        mov ah, 40h                 ; write to handle 1 (standard output)
        mov bx, 1
        mov dx, buffer
        int 21h
        jc failed
        jmp start
done:   mov ax, 4C00h
        int 21h
failed: mov ax, 4C01h
        int 21h

bufsize equ 200
buffer: times bufsize db 0
