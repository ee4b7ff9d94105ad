; Register arithmetic: a loop of adds, subtracts, exclusive ors, shifts, increments and a
; compare over all eight registers, some of it in the 32-bit forms that the 0x66 prefix
; selects, so that the 16-bit forms keep the upper halves and the 32-bit forms carry into them.
; Nothing here touches memory or the stack, so sp is just one more register.
;
; Loaded at 1000:0000. At the hlt the eight registers hold the result.
bits 16
org 0

iterations equ 150000

start:
        mov     eax, 0x12345678
        mov     ebx, 0x9ABCDEF0
        mov     ecx, 0x0F1E2D3C
        mov     edx, 0x4B5A6978
        mov     esi, 0x13579BDF
        mov     edi, 0x2468ACE0
        mov     esp, 0x0BADF00D
        mov     ebp, iterations     ; 32-bit: the count does not fit in 16 bits

round:
        add     ax, bx
        xor     bx, cx
        sub     cx, dx
        shl     dx, 1               ; the D1 form
        xor     dx, ax
        add     si, ax
        xor     di, si
        shl     di, 3               ; the C1 form with a count byte
        sub     sp, di
        inc     si
        add     eax, esi
        xor     ecx, eax
        sub     edi, ecx
        shl     ebx, 5
        xor     esp, edx
        add     edx, esp
        inc     ecx
        cmp     al, bl              ; equal about once in 256 rounds: a branch that is mostly taken
        jnz     .differ
        inc     di
        dec     bx
.differ:
        dec     ebp
        jnz     round
        hlt
