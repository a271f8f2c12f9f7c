; Stand-ins for a utility that pauses five seconds, the way DOS programs
; wait on the clock; one is chosen when it is assembled:
;   -DBIOS     91 ticks of the BIOS tick count at 0040:006C
;   -DTICKS    91 ticks through INT 1Ah function 00h
;   -DDOSTIME  500 hundredths through INT 21h function 2Ch
; It appends "began" to WAITS.TXT in the current directory, waits, appends
; "ended" (each closed at once, so that the host sees it when it happens),
; prints one line and ends with 0.
;   nasm -f bin -DBIOS -o TVXUTIL.EXE clockwait.asm
        cpu 8086
        org 100h
        mov si, began
        call mark
%ifdef BIOS
        mov ax, 40h
        mov es, ax
        mov bx, [es:6Ch]
.wait:  mov ax, [es:6Ch]
        sub ax, bx
        cmp ax, 91
        jb .wait
%endif

%ifdef TICKS
        xor ah, ah
        int 1Ah
        mov bx, dx
.wait:  xor ah, ah
        int 1Ah
        mov ax, dx
        sub ax, bx
        cmp ax, 91
        jb .wait
%endif

%ifdef DOSTIME
        call hundredths
        mov bx, ax
.wait:  call hundredths
        sub ax, bx
        jnc .since
        add ax, 6000                 ; the minute turned
.since: cmp ax, 500
        jb .wait
%endif
        mov si, ended
        call mark
        mov dx, done
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h

; Appends the 7 bytes at DS:SI to WAITS.TXT, made when missing.
mark:   mov dx, waits
        mov ax, 3D01h
        int 21h
        jnc .opened
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc .done
.opened:
        mov bx, ax
        mov ax, 4202h                ; to its end
        xor cx, cx
        xor dx, dx
        int 21h
        mov dx, si
        mov cx, 7
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
.done:  ret

%ifdef DOSTIME
; The hundredths of a second within the minute, in AX.
hundredths:
        mov ah, 2Ch
        int 21h
        mov al, dh                   ; seconds
        mov ah, 100
        mul ah
        xor dh, dh
        add ax, dx                   ; and hundredths
        ret
%endif
waits:  db "WAITS.TXT", 0
began:  db "began", 13, 10
ended:  db "ended", 13, 10
done:   db "waited five seconds", 13, 10, "$"
