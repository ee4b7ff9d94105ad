; sieve.asm - the benchmarks' sieve workload (bench/guest/sieve.asm) as a .COM program, to time
; x86run against the bare machine: for each limit in a table, marks the numbers below it in a
; byte array (1 for a prime candidate), crosses out the multiples of each prime up to the square
; root of the limit, and counts the candidates left. It uses the segments 2000h (the array),
; 3000h (the stack) and 0050h (the counts), all free memory under DOS, and ends with the low byte
; of the sum of the counts as its return code.
bits 16
org 100h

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
        mov     ah, 4Ch             ; the return code: the sum's low byte
        int     21h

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
