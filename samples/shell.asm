; shell.asm - a command interpreter of a few lines, as COMMAND.COM runs programs: reads a
; command with 0Ah after the prompt "C>", runs its first word as a program (.COM added when it
; has no extension) with the rest as its tail, "> FILE" sending the program's standard output
; to a new file and "< FILE" taking its standard input from one, by duplicating handles (45h)
; and forcing them onto 0 and 1 (46h) around the EXEC. After each program it prints its return
; code from 4Dh; "bad command or file name" when the EXEC fails. An empty line ends it.
        org 100h

start:  mov sp, stack_top
        mov ah, 4Ah
        mov bx, 200h                ; 8 KiB
        int 21h
prompt: push cs
        pop ds
        push cs
        pop es
        mov dx, prompt_text
        mov ah, 9
        int 21h
        mov dx, line
        mov ah, 0Ah
        int 21h
        mov dx, crlf
        mov ah, 9
        int 21h
        cmp byte [line + 1], 0
        je leave
        ; the program's name
        mov si, line + 2
        call blanks
        mov di, program
        xor bl, bl                  ; an extension given
.name:  lodsb
        cmp al, ' '
        je .named
        cmp al, 13
        je .named
        cmp al, '>'
        je .named
        cmp al, '<'
        je .named
        cmp al, '.'
        jne .store
        mov bl, 1
.store: stosb
        jmp .name
.named: dec si
        test bl, bl
        jnz .ended
        mov ax, '.C'
        stosw
        mov ax, 'OM'
        stosw
.ended: mov byte [di], 0
        ; the tail up to a redirection, then the redirections
        mov di, tail + 1
        xor cx, cx
        mov byte [out_name], 0
        mov byte [in_name], 0
.tail:  lodsb
        cmp al, 13
        je .tailed
        cmp al, '>'
        je .output
        cmp al, '<'
        je .input
        stosb
        inc cx
        jmp .tail
.output: mov bx, out_name
        call file_name
        jmp .tail
.input: mov bx, in_name
        call file_name
        jmp .tail
.tailed: mov byte [di], 13
        mov [tail], cl
        ; redirect
        cmp byte [out_name], 0
        je .no_out
        mov ah, 3Ch
        xor cx, cx
        mov dx, out_name
        int 21h
        jc bad
        mov bx, 1
        call redirect
        mov [saved_out], ax
.no_out: cmp byte [in_name], 0
        je .no_in
        mov ax, 3D00h
        mov dx, in_name
        int 21h
        jc bad
        xor bx, bx
        call redirect
        mov [saved_in], ax
.no_in: mov [block + 4], cs
        mov [block + 8], cs
        mov [block + 12], cs
        mov ax, 4B00h
        mov dx, program
        mov bx, block
        int 21h
        push cs
        pop ds
        push cs
        pop es
        pushf
        mov bx, 1                   ; put the standard handles back
        mov ax, [saved_out]
        call restore
        mov word [saved_out], 0FFFFh
        xor bx, bx
        mov ax, [saved_in]
        call restore
        mov word [saved_in], 0FFFFh
        popf
        jc bad
        mov ah, 4Dh
        int 21h
        push ax
        mov dx, code_text
        mov ah, 9
        int 21h
        pop ax
        call hex
        mov dx, code_end
        mov ah, 9
        int 21h
        jmp prompt
bad:    mov dx, bad_text
        mov ah, 9
        int 21h
        jmp prompt
leave:  mov ax, 4C00h
        int 21h

; The name after > or < at si (blanks before it skipped) into the buffer at bx.
file_name:
        call blanks
.c:     lodsb
        cmp al, ' '
        je .done
        cmp al, 13
        je .done
        mov [bx], al
        inc bx
        jmp .c
.done:  dec si
        mov byte [bx], 0
        ret

; Standard handle bx from now on names the file of handle ax: the old one kept as a copy (its
; number in ax), the file's own handle closed.
redirect:
        push ax
        mov ah, 45h                 ; keep the standard handle
        int 21h
        mov dx, ax
        pop ax
        push dx
        mov cx, bx
        mov bx, ax
        mov ah, 46h                 ; the file onto it
        int 21h
        mov ah, 3Eh
        int 21h
        pop ax
        ret

; Standard handle bx back from the copy in ax (FFFFh: it was not redirected).
restore:
        cmp ax, 0FFFFh
        je .none
        mov cx, bx
        mov bx, ax
        mov ah, 46h
        int 21h
        mov ah, 3Eh
        int 21h
.none:  ret

blanks: cmp byte [si], ' '
        jne .done
        inc si
        jmp blanks
.done:  ret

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

prompt_text db "C>$"
crlf        db 13, 10, "$"
code_text   db "[return code $"
code_end    db "]", 13, 10, "$"
bad_text    db "bad command or file name", 13, 10, "$"
saved_out   dw 0FFFFh
saved_in    dw 0FFFFh
block       dw 0, tail, 0, 5Ch, 0, 6Ch, 0
line        db 120, 0
            times 122 db 0
program     times 80 db 0
tail        times 130 db 0
out_name    times 80 db 0
in_name     times 80 db 0

        align 2
        times 512 db 0
stack_top:
