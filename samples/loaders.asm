; loaders.asm - the EXEC forms a debugger and an overlay manager use. 4B01h loads CHILD.COM
; without running it: the parameter block gets its cs:ip and ss:sp, and the child is the
; current PSP; the program then sets the child's end address (PSP:0Ah) to its own and jumps in,
; as a debugger's "go" does, and reads the return code when the child ends. 4B03h loads
; CHILD.COM as an overlay into a block of its own. 67h grows the handle table to 30 entries,
; which still hold the standard handles. Prints "loaded for a debugger, as an overlay, 30
; handles" and ends with 0, or with the failing step.
        org 100h

start:  mov sp, stack_top
        mov ah, 4Ah
        mov bx, 100h
        int 21h
        mov byte [step], 1          ; 1: load without running
        mov [block + 4], cs
        mov [block + 8], cs
        mov [block + 12], cs
        mov ax, 4B01h
        mov dx, program
        mov bx, block
        int 21h
        push cs
        pop ds
        push cs
        pop es
        jc fail
        mov byte [step], 2          ; 2: cs:ip on the child's PSP:0100, which is the current PSP
        cmp word [block + 12h], 100h
        jne fail
        mov ah, 62h
        int 21h
        cmp bx, [block + 14h]
        jne fail
        mov ax, cs
        cmp bx, ax
        je fail
        mov byte [step], 3          ; 3: go: the child ends back here
        mov es, bx
        mov word [es:0Ah], after
        mov [es:0Ch], cs
        mov ds, bx
        cli
        mov ss, [cs:block + 10h]
        mov sp, [cs:block + 0Eh]
        sti
        pop ax                      ; the AX the child starts with
        jmp far [cs:block + 12h]
after:  push cs
        pop ds
        push cs
        pop es
        mov ah, 4Dh
        int 21h
        cmp ax, 002Ah
        jne fail
        mov ah, 62h                 ; and this program is the current PSP again
        int 21h
        mov ax, cs
        cmp bx, ax
        jne fail
        mov byte [step], 4          ; 4: an overlay in a block of ours
        mov ah, 48h
        mov bx, 20h
        int 21h
        jc fail
        mov [overlay], ax
        mov [overlay + 2], ax       ; relocation factor: the same segment
        mov ax, 4B03h
        mov dx, program
        mov bx, overlay
        int 21h
        jc fail
        mov es, [overlay]
        mov si, child_start
        xor di, di
        mov cx, 4
        repe cmpsb
        jne fail
        push cs
        pop es
        mov byte [step], 5          ; 5: 30 handles, the standard ones kept
        mov ah, 67h
        mov bx, 30
        int 21h
        jc fail
        cmp word [32h], 30
        jne fail
        les di, [34h]
        cmp byte [es:di + 1], 1     ; handle 1 is still CON
        jne fail
        push cs
        pop es
        mov ah, 9
        mov dx, done
        int 21h
        mov ax, 4C00h
        int 21h

fail:   push cs
        pop ds
        mov ah, 9
        mov dx, failed
        int 21h
        mov ah, 4Ch
        mov al, [step]
        int 21h

step    db 0
program db "CHILD.COM", 0
tail    db 5, " from", 13
block   dw 0, tail, 0, 5Ch, 0, 6Ch, 0
        dw 0, 0, 0, 0               ; 4B01h: ss:sp at 0Eh, cs:ip at 12h
overlay dw 0, 0
child_start db 0BEh, 5Eh, 01h, 0E8h ; mov si, said; call ...: how child.com begins
done    db "loaded for a debugger, as an overlay, 30 handles", 13, 10, "$"
failed  db "a loader call answered wrongly", 13, 10, "$"

        align 2
        times 256 db 0
stack_top:
