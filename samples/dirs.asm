; dirs.asm - walks drive C: with the directory calls: prints the current directory (47h),
; changes into SUB (3Bh), makes a file there and reads its date (57h), moves it up into the
; root under a new name (56h), changes back with .. and tries to climb above the root (which
; DOS answers with error 3, path not found), lists the root (4Eh, 4Fh, directories included)
; and deletes the moved file. Return code 0, or the number of the step that went wrong.
        org 100h

start:  call show_cwd               ; 1: at the root
        mov ah, 3Bh                 ; 2: into SUB
        mov dx, sub
        int 21h
        mov dl, 2
        jc fail
        call show_cwd
        mov ah, 3Ch                 ; 3: a new file there, dated this century or the last
        xor cx, cx
        mov dx, new
        int 21h
        mov dl, 3
        jc fail
        mov bx, ax
        mov ax, 5700h
        int 21h
        mov dl, 3
        jc fail
        cmp dx, 1 << 9              ; a date after 1980
        jb fail
        mov ah, 3Eh
        int 21h
        mov ah, 56h                 ; 4: moved up and renamed
        mov dx, new
        mov di, moved
        int 21h
        mov dl, 4
        jc fail
        mov ah, 3Bh                 ; 5: back to the root
        mov dx, up
        int 21h
        mov dl, 5
        jc fail
        call show_cwd
        mov ah, 3Bh                 ; 6: no way above it
        mov dx, up
        int 21h
        mov dl, 6
        jnc fail
        cmp ax, 3
        jne fail
        mov ah, 4Eh                 ; 7: everything in the root, directories too
        mov cx, 10h
        mov dx, all
        int 21h
        mov dl, 7
        jc fail
.list:  mov si, 80h + 30            ; the name in the DTA
        call print
        mov ah, 4Fh
        int 21h
        jnc .list
        cmp ax, 12h                 ; no more files
        mov dl, 7
        jne fail
        mov ah, 41h                 ; 8: the moved file goes
        mov dx, moved_here
        int 21h
        mov dl, 8
        jc fail
        mov ax, 4C00h
        int 21h

fail:   mov al, dl
        mov ah, 4Ch
        int 21h

; Prints "cwd \" and the current directory.
show_cwd:
        mov si, cwd
        call text
        mov ah, 47h
        xor dl, dl
        mov si, path
        int 21h
        mov si, path
; Prints the zero-ended text at si and a line end.
print:  call text
        mov si, crlf
text:   lodsb
        test al, al
        jz .done
        mov dl, al
        mov ah, 02h
        int 21h
        jmp text
.done:  ret

sub:        db "SUB", 0
new:        db "new.txt", 0
moved:      db "..\moved.txt", 0
moved_here: db "MOVED.TXT", 0
up:         db "..", 0
all:        db "*.*", 0
cwd:        db "cwd \", 0
crlf:       db 13, 10, 0
path:       times 64 db 0
