; Sieve of Eratosthenes: for each limit in a table, marks the numbers below it in a byte
; array (1 for a prime candidate), crosses out the multiples of each prime up to the square
; root of the limit, and counts the candidates left. The loops keep their registers across
; the calls with push and pop.
;
; Loaded at 1000:0000. At the hlt 0050:0000 holds the count for each limit, a word each in
; the table's order, and ax the sum of the counts (modulo 2^16).
;
; Assembled with -DDOS it is a .COM program for x86run instead (samples' sieve.com, to time the
; runner against the bare machine): at 100h, ending with the low byte of the sum as its return
; code. The segments it uses (2000h, 3000h, 0050h) are free memory under DOS too.
bits 16
%ifdef DOS
org 100h
%else
org 0
%endif

flagseg   equ 0x2000
resultseg equ 0x0050
stackseg  equ 0x3000

start:
        mov     ax, stackseg
        mov     ss, ax
        xor     sp, sp              ; the first push lands at 3000:FFFE
        mov     ax, flagseg
        mov     ds, ax
        mov     ax, resultseg
        mov     es, ax
        cld
        xor     bp, bp              ; the sum of the counts
        xor     bx, bx              ; offset into the table and into the results
next_limit:
        mov     di, [cs:limits + bx]
        test    di, di
        jz      done
        push    bx
        call    sieve
        call    count
        pop     bx
        mov     [es:bx], ax
        add     bp, ax
        add     bx, 2
        jmp     next_limit
done:
        mov     ax, bp
%ifdef DOS
        mov     ah, 4Ch             ; the return code: the sum's low byte
        int     21h
%else
        hlt
%endif

; Marks the numbers below di: 0 and 1 are no primes, the others candidates until crossed out.
sieve:
        push    es
        push    di
        push    ds                  ; rep stosb writes at es:di
        pop     es
        mov     cx, di
        xor     di, di
        mov     al, 1
        rep stosb
        pop     di
        pop     es
        mov     byte [0], 0
        mov     byte [1], 0
        mov     si, 2
.next:
        mov     ax, si
        mul     si                  ; dx:ax = p * p
        test    dx, dx
        jnz     .done
        cmp     ax, di
        jae     .done
        cmp     byte [si], 0
        je      .composite
        call    cross_out
.composite:
        inc     si
        jmp     .next
.done:
        ret

; Crosses out p * p, p * p + p, ... below di: ax = p * p, si = p.
cross_out:
        push    bx
        mov     bx, ax
.clear:
        mov     byte [bx], 0
        add     bx, si
        jc      .out                ; past FFFFh: beyond every limit
        cmp     bx, di
        jb      .clear
.out:
        pop     bx
        ret

; Returns in ax the number of candidates below di.
count:
        push    si
        push    cx
        xor     si, si
        xor     ax, ax
        xor     dx, dx
        mov     cx, di
.next:
        mov     dl, [si]
        add     ax, dx
        inc     si
        loop    .next
        pop     cx
        pop     si
        ret

limits:
        dw      65535, 61000, 52000, 40000, 1000, 0
