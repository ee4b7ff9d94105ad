; paths.asm - opens the file its argument names and prints the first line of it, or, when DOS
; refuses, "error N" with DOS's error code, which is also the return code.
;   paths readme.txt       -> the file's first line, return code 0
;   paths ..\secret.txt    -> "error 3" (path not found), return code 3
        org 100h

start:  mov si, 81h                 ; the command tail: the path, up to a blank or the CR
.skip:  lodsb
        cmp al, ' '
        je .skip
        lea dx, [si - 1]            ; where the path starts
.scan:  cmp al, ' '
        je .end
        cmp al, 13
        je .end
        lodsb
        jmp .scan
.end:   mov byte [si - 1], 0        ; ends it with 0 in place
        mov ax, 3D00h
        int 21h
        jc refused
        mov bx, ax
        mov ah, 3Fh
        mov cx, 80
        mov dx, buffer
        int 21h
        jc refused
        mov cx, ax                  ; print up to and with the first line end
        mov di, buffer
        mov al, 10
        repne scasb
        mov cx, di
        sub cx, buffer
        mov ah, 40h
        mov bx, 1
        mov dx, buffer
        int 21h
        mov ax, 4C00h
        int 21h

refused: push ax
        mov dx, error
        mov ah, 09h
        int 21h
        pop ax
        push ax
        aam                         ; ah = tens, al = units (codes stay below 100)
        add ax, 3030h
        xchg al, ah
        cmp al, '0'
        je .units
        mov dl, al
        push ax
        mov ah, 02h
        int 21h
        pop ax
.units: mov dl, ah
        mov ah, 02h
        int 21h
        mov dx, crlf
        mov ah, 09h
        int 21h
        pop ax
        mov ah, 4Ch
        int 21h

error:  db "error $"
crlf:   db 13, 10, "$"
buffer: times 80 db 0
