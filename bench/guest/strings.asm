; Strings and memory: fills a 4 KiB buffer from a byte recurrence, then in each round copies
; it out with rep movsb, copies it back one byte higher with rep movsw, puts the running
; checksum's low byte in front, and folds the buffer into a checksum with lodsb, add, adc
; and rol. The shift by one byte per round makes every round's bytes differ.
;
; Loaded at 1000:0000. At the hlt dx:bx holds the checksum, and 2000:0000 the buffer's last
; contents (size + 1 bytes: the copy back ends one byte past the buffer).
bits 16
org 0

size    equ 4096
rounds  equ 100
bufa    equ 0x0000                  ; 2000:0000, the buffer
bufb    equ 0x2000                  ; 2000:2000, the copy

start:
        mov     ax, 0x2000
        mov     ds, ax
        mov     es, ax
        cld

        ; x <- 5x + 3Bh (mod 256), from 5Ah, over the buffer and the byte after it
        mov     di, bufa
        mov     cx, size + 1
        mov     al, 0x5A
fill:
        stosb
        mov     ah, al
        shl     al, 2
        add     al, ah
        add     al, 0x3B
        loop    fill

        xor     bx, bx
        xor     dx, dx
        mov     bp, rounds
round:
        mov     si, bufa
        mov     di, bufb
        mov     cx, size
        rep movsb
        mov     si, bufb
        mov     di, bufa + 1
        mov     cx, size / 2
        rep movsw
        mov     [bufa], dl

        mov     si, bufa
        mov     cx, size
        xor     ax, ax              ; lodsb writes al only: ah stays 0 for the word add
sum:
        lodsb
        add     bx, ax
        adc     dx, bx
        rol     dx, 1
        loop    sum

        dec     bp
        jnz     round
        hlt
