; files.asm - writes a file, finds it, reads it back and deletes it, printing each step:
; create NOTE.TXT (3Ch), write a line (40h), close (3Eh); find *.TXT (4Eh) and print the
; name found; open it again as note.txt (3Dh, names match whatever their case), take its size
; with a seek to the end (42h), seek back, read it (3Fh) and print it; delete it as Note.Txt
; (41h), and check that opening it now fails with "file not found" (2). Return code 0 when
; every step went as DOS promises, else the number of the step that did not.
        org 100h

start:  mov ah, 3Ch                 ; 1: create
        xor cx, cx
        mov dx, name_upper
        int 21h
        mov bl, 1
        jc fail
        mov [handle], ax
        mov ah, 40h                 ; 2: write the line
        mov bx, [handle]
        mov cx, line_len
        mov dx, line
        int 21h
        mov bl, 2
        jc fail
        cmp ax, line_len
        jne fail
        mov ah, 3Eh                 ; 3: close
        mov bx, [handle]
        int 21h
        mov bl, 3
        jc fail

        mov ah, 4Eh                 ; 4: find it; the match lands in the DTA at PSP:80h
        xor cx, cx
        mov dx, pattern
        int 21h
        mov bl, 4
        jc fail
        mov dx, found
        call print
        mov dx, 80h + 30            ; the name found
        call print
        mov dx, crlf
        call print

        mov ax, 3D00h               ; 5: open for reading
        mov dx, name_lower
        int 21h
        mov bl, 5
        jc fail
        mov [handle], ax
        mov ax, 4202h               ; 6: its size, from a seek to the end
        mov bx, [handle]
        xor cx, cx
        xor dx, dx
        int 21h
        mov bl, 6
        jc fail
        test dx, dx
        jnz fail
        cmp ax, line_len
        jne fail
        mov ax, 4200h               ; back to the start
        mov bx, [handle]
        xor cx, cx
        xor dx, dx
        int 21h
        mov ah, 3Fh                 ; 7: read it back
        mov bx, [handle]
        mov cx, 100
        mov dx, buffer
        int 21h
        mov bl, 7
        jc fail
        cmp ax, line_len
        jne fail
        mov cx, ax                  ; and show it
        mov ah, 40h
        mov bx, 1
        mov dx, buffer
        int 21h
        mov ah, 3Eh
        mov bx, [handle]
        int 21h

        mov ah, 41h                 ; 8: delete
        mov dx, name_mixed
        int 21h
        mov bl, 8
        jc fail
        mov ax, 3D00h               ; 9: gone: file not found
        mov dx, name_upper
        int 21h
        mov bl, 9
        jnc fail
        cmp ax, 2
        jne fail
        mov dx, deleted
        call print
        mov ax, 4C00h
        int 21h

fail:   mov al, bl                  ; the step's number is the return code
        mov ah, 4Ch
        int 21h

; Prints the zero-ended text at ds:dx with function 02h.
print:  mov si, dx
.next:  lodsb
        test al, al
        jz .done
        mov dl, al
        mov ah, 02h
        int 21h
        jmp .next
.done:  ret

name_upper: db "NOTE.TXT", 0
name_lower: db "note.txt", 0
name_mixed: db "Note.Txt", 0
pattern:    db "*.TXT", 0
found:      db "found ", 0
deleted:    db "deleted", 13, 10, 0
crlf:       db 13, 10, 0
line:       db "written and read back", 13, 10
line_len    equ $ - line
handle:     dw 0
buffer:     times 100 db 0
