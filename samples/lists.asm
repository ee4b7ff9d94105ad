; lists.asm - walks the memory control blocks from DOS's list of lists (int 21h function 52h:
; the word before ES:BX is the first block's segment) as memory mappers do, checks that the
; chain is whole (every block 'M' but the last, 'Z', which ends where int 12h says memory
; ends), that the program's own block is owned by its PSP, and prints the blocks:
;   segment owner size, one block a line, then "chain ends at A000".
        org 100h

start:  mov ah, 52h
        int 21h
        mov ax, [es:bx - 2]
        int 12h                     ; KiB of memory, as paragraphs: ax * 64
        mov cl, 6
        shl ax, cl
        mov [top], ax
        mov ax, [es:bx - 2]
.block: mov es, ax
        mov dl, [es:0]
        cmp dl, 'M'
        je .known
        cmp dl, 'Z'
        jne fail
.known: mov ax, es
        call hex_word
        call space
        mov ax, [es:1]
        call hex_word
        call space
        mov ax, [es:3]
        call hex_word
        call line_end
        mov ax, es                  ; a block of ours: its owner is our PSP
        inc ax
        mov bx, cs
        cmp ax, [cs:2Ch]
        je .ours
        cmp ax, bx
        jne .next
.ours:  cmp [es:1], bx
        jne fail
.next:  mov ax, es
        add ax, [es:3]
        inc ax
        cmp byte [es:0], 'Z'
        jne .block
        cmp ax, [cs:top]
        jne fail
        push cs
        pop ds
        mov dx, ends
        mov ah, 9
        int 21h
        mov ax, [top]
        call hex_word
        call line_end
        mov ax, 4C00h
        int 21h

fail:   push cs
        pop ds
        mov dx, broken
        mov ah, 9
        int 21h
        mov ax, 4C01h
        int 21h

hex_word:
        push ax
        mov al, ah
        call hex_byte
        pop ax
hex_byte:
        push ax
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
space:  mov dl, ' '
        mov ah, 2
        int 21h
        ret
line_end:
        mov dl, 13
        mov ah, 2
        int 21h
        mov dl, 10
        int 21h
        ret

top     dw 0
ends    db "chain ends at $"
broken  db "the chain is broken", 13, 10, "$"
