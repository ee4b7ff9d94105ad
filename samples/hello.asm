; hello.asm - a small 16-bit real-mode program: prints a greeting through the BIOS teletype
; service (int 10h, function 0Eh), then ends through DOS (int 21h, function 4Ch).
; A .COM program, loaded at offset 100h of its segment.
;
; hello.bin beside this file holds its bytes, assembled by hand; the column on the right
; gives each instruction's encoding and offset in the file. `x86vm samples/hello.bin` lists
; them (the message bytes list as whatever instructions they happen to encode).

        org 100h

start:  cld                         ; 0000  FC         lodsb counts upwards
        mov si, message             ; 0001  BE 17 01   message is at 100h + 17h
        mov ah, 0Eh                 ; 0004  B4 0E      teletype output
        mov bx, 0007h               ; 0006  BB 07 00   page 0, light grey
print:  lodsb                       ; 0009  AC         al = next character
        test al, al                 ; 000A  84 C0
        jz done                     ; 000C  74 04      the zero byte ends the text
        int 10h                     ; 000E  CD 10
        jmp print                   ; 0010  EB F7
done:   mov ax, 4C00h               ; 0012  B8 00 4C   terminate with status 0
        int 21h                     ; 0015  CD 21

message:
        db "Hello from x86vm!", 13, 10, 0   ; 0017
