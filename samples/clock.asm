; clock.asm - reads the date (int 21h function 2Ah), the time (2Ch) and the timer ticks (int
; 1Ah function 00h) after a loop of about 6.5 million instructions, and prints them:
;   date 1980-1-1 day 2 time 0:0:0.65 ticks 11
; x86run's clock starts at midnight of 1 January 1980, a Tuesday (day 2), and runs with the
; instructions executed, so the line is the same on every run.
        org 100h

start:  mov dx, 100
.outer: xor cx, cx
.inner: loop .inner                 ; 65536 instructions
        dec dx
        jnz .outer

        mov ah, 2Ah
        int 21h
        mov [weekday], al
        mov [year], cx
        mov [monthday], dx
        mov ah, 2Ch
        int 21h
        mov [hourmin], cx
        mov [sechund], dx
        xor ah, ah
        int 1Ah
        mov [ticks], dx

        mov si, t_date
        call text
        mov ax, [year]
        call number
        mov si, t_dash
        call text
        mov al, [monthday + 1]
        call byte_number
        mov si, t_dash
        call text
        mov al, [monthday]
        call byte_number
        mov si, t_day
        call text
        mov al, [weekday]
        call byte_number
        mov si, t_time
        call text
        mov al, [hourmin + 1]
        call byte_number
        mov si, t_colon
        call text
        mov al, [hourmin]
        call byte_number
        mov si, t_colon
        call text
        mov al, [sechund + 1]
        call byte_number
        mov si, t_dot
        call text
        mov al, [sechund]
        call byte_number
        mov si, t_ticks
        call text
        mov ax, [ticks]
        call number
        mov si, t_crlf
        call text
        mov ax, 4C00h
        int 21h

byte_number:
        xor ah, ah
; Prints ax in decimal.
number: mov bx, 10
        xor cx, cx
.split: xor dx, dx
        div bx
        push dx
        inc cx
        test ax, ax
        jnz .split
.print: pop dx
        add dl, '0'
        mov ah, 02h
        int 21h
        loop .print
        ret

; Prints the zero-ended text at si.
text:   lodsb
        test al, al
        jz .done
        mov dl, al
        mov ah, 02h
        int 21h
        jmp text
.done:  ret

t_date:  db "date ", 0
t_dash:  db "-", 0
t_day:   db " day ", 0
t_time:  db " time ", 0
t_colon: db ":", 0
t_dot:   db ".", 0
t_ticks: db " ticks ", 0
t_crlf:  db 13, 10, 0
weekday:  db 0
year:     dw 0
monthday: dw 0
hourmin:  dw 0
sechund:  dw 0
ticks:    dw 0
