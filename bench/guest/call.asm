; A short routine as an embedder calls it on a machine that is already set up: the two
; ones'-complement running sums of Fletcher's checksum over the cx bytes at ds:si (cx > 0).
; Each sum adds its end-around carry back in, so it stays a byte.
;
; Loaded at 1000:0000. At the hlt bl holds the sum of the bytes and bh the sum of those sums.
bits 16
org 0

start:
        cld
        xor     bx, bx
next:
        lodsb
        add     bl, al
        adc     bl, 0
        add     bh, bl
        adc     bh, 0
        loop    next
        hlt
