; parse.asm - int 21h function 29h (parse a file name into an FCB) on a table of names, each
; with the control bits of AL: 01h skip leading separators, 02h keep the drive, 04h the name,
; 08h the extension when none is given. Before each parse the FCB holds drive 5 and
; OLDNAME.OLD, so that what is kept shows. One line each:
;   control "text" -> AL drive [NAME    EXT] rest "what SI points at"
        org 100h

start:  mov si, table
.next:  lodsb                       ; the control byte; 0FFh ends the table
        cmp al, 0FFh
        je .end
        mov [control], al
        mov [text], si
        mov di, fcb                 ; the FCB as it was before
        push si
        mov si, old
        mov cx, 12
        rep movsb
        pop si
        mov al, [control]
        call hex
        mov dl, ' '
        call char
        call quoted
        mov si, [text]
        mov di, fcb
        mov al, [control]
        mov ah, 29h
        int 21h
        mov [after], si
        push ax
        mov dx, arrow
        mov ah, 9
        int 21h
        pop ax
        call hex
        mov dl, ' '
        call char
        mov al, [fcb]
        call hex
        mov dl, ' '
        call char
        mov dl, '['
        call char
        mov si, fcb + 1
        mov cx, 11
.name:  lodsb
        mov dl, al
        call char
        loop .name
        mov dx, rest_is
        mov ah, 9
        int 21h
        mov si, [after]
        call quoted
        mov dx, line_end
        mov ah, 9
        int 21h
        mov si, [text]              ; on to the next entry, after this text's 0
.skip:  lodsb
        test al, al
        jnz .skip
        jmp .next
.end:   mov ax, 4C00h
        int 21h

; "text at si", up to its 0
quoted: mov dl, '"'
        call char
.c:     lodsb
        test al, al
        jz .q
        mov dl, al
        call char
        jmp .c
.q:     mov dl, '"'
char:   mov ah, 2
        int 21h
        ret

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
        jmp char

table   db 0, "readme.txt", 0
        db 0, "b:prog.c tail", 0
        db 1, " ;*.asm rest", 0
        db 0, " ;*.asm", 0
        db 0, "x:name.ext", 0
        db 0, "a?c.d*", 0
        db 0, "verylongname.extension", 0
        db 6, ".ext", 0
        db 0Eh, "", 0
        db 0, "c:\path\file", 0
        db 0, "name+other", 0
        db 0FFh

arrow   db " -> $"
rest_is db "] rest $"
line_end db 13, 10, "$"
old     db 5, "OLDNAME OLD"
control db 0
text    dw 0
after   dw 0
fcb     times 37 db 0
