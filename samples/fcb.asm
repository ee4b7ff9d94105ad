; fcb.asm - the file control block calls as programs of DOS 1 use them: creates FCBTEST.DAT
; (16h), writes three records of 128 bytes one after the other (15h), closes it (10h), opens it
; again (0Fh) and checks its size, reads a record sequentially (14h) and one at random (21h),
; reads a partial record with a smaller record size (padded with zeros), the file size in
; records (23h), a random block read past the end (27h), renames it with ? in the new name
; (17h), finds it (11h), deletes it by a pattern (13h) and finds it no more. Prints
; "FCB calls as DOS answers them" and ends with 0, or with the number of the failing step.
        org 100h

start:  mov ah, 1Ah                 ; the DTA: a buffer of four records
        mov dx, buffer
        int 21h
        mov byte [step], 1          ; 1: create
        mov ah, 16h
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        mov byte [step], 2          ; 2: three records, 'A', 'B', 'C'
        mov al, 'A'
.write: mov di, buffer
        mov cx, 128
        rep stosb
        push ax
        mov ah, 15h
        mov dx, fcb
        int 21h
        test al, al
        pop ax
        jnz fail
        inc al
        cmp al, 'D'
        jne .write
        mov byte [step], 3          ; 3: close, open, 384 bytes and record size 128
        mov ah, 10h
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        mov ah, 0Fh
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        cmp word [fcb + 10h], 384
        jne fail
        cmp word [fcb + 0Eh], 128
        jne fail
        cmp byte [fcb], 3           ; the default drive, made C:
        jne fail
        mov byte [step], 4          ; 4: sequential read of the first record
        mov byte [fcb + 20h], 0
        mov ah, 14h
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        cmp byte [buffer + 127], 'A'
        jne fail
        cmp byte [fcb + 20h], 1     ; the current record moved on
        jne fail
        mov byte [step], 5          ; 5: random read of record 2
        mov word [fcb + 21h], 2
        mov word [fcb + 23h], 0
        mov ah, 21h
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        cmp byte [buffer], 'C'
        jne fail
        mov byte [step], 6          ; 6: records of 100: record 3 holds 84 bytes, then zeros
        mov word [fcb + 0Eh], 100
        mov word [fcb + 21h], 3
        mov byte [buffer + 99], 0FFh
        mov ah, 21h
        mov dx, fcb
        int 21h
        cmp al, 3
        jne fail
        cmp byte [buffer + 83], 'C'
        jne fail
        cmp byte [buffer + 84], 0
        jne fail
        cmp byte [buffer + 99], 0
        jne fail
        mov byte [step], 7          ; 7: the size in records of 100, rounded up: 4
        mov ah, 23h
        mov dx, fcb
        int 21h
        test al, al
        jnz fail
        cmp word [fcb + 21h], 4
        jne fail
        mov byte [step], 8          ; 8: four records of 128 from 0: three there, then the end
        mov word [fcb + 0Eh], 128
        mov word [fcb + 21h], 0
        mov ah, 27h
        mov cx, 4
        mov dx, fcb
        int 21h
        cmp al, 1
        jne fail
        cmp cx, 3
        jne fail
        cmp word [fcb + 21h], 3
        jne fail
        cmp byte [buffer + 256], 'C'
        jne fail
        mov ah, 10h
        mov dx, fcb
        int 21h
        mov byte [step], 9          ; 9: rename FCBTEST.DAT to ????????.OUT
        mov ah, 17h
        mov dx, rename
        int 21h
        test al, al
        jnz fail
        mov byte [step], 10         ; 10: find FCBT????.* : FCBTEST.OUT as an unopened FCB
        mov ah, 11h
        mov dx, pattern
        int 21h
        test al, al
        jnz fail
        mov si, found
        mov di, buffer + 1
        mov cx, 11
        repe cmpsb
        jne fail
        mov byte [step], 11         ; 11: delete by the pattern, then nothing is found
        mov ah, 13h
        mov dx, pattern
        int 21h
        test al, al
        jnz fail
        mov ah, 11h
        mov dx, pattern
        int 21h
        cmp al, 0FFh
        jne fail
        mov ah, 9
        mov dx, done
        int 21h
        mov ax, 4C00h
        int 21h

fail:   mov ah, 9
        mov dx, failed
        int 21h
        mov ah, 4Ch
        mov al, [step]
        int 21h

step    db 0
done    db "FCB calls as DOS answers them", 13, 10, "$"
failed  db "an FCB call answered wrongly", 13, 10, "$"
found   db "FCBTEST OUT"
fcb     db 0, "FCBTEST DAT"
        times 25 db 0
rename  db 0, "FCBTEST DAT"         ; the old name; the new one's drive at 10h, its name at 11h
        times 4 db 0
        db 0, "????????OUT"
        times 9 db 0
pattern db 0, "FCBT????", "???"
        times 25 db 0
buffer:
