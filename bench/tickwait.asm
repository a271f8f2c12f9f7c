; A DOS program that waits on the clock, as a pause or a time-out in a
; utility does: it polls the BIOS tick count (18.2 ticks a second) until it
; has changed three times, about 0.15 s of the emulated machine's time. Under
; a cycle count above what the host can emulate in real time, the emulated
; clock runs slow and the wait stretches.
;   nasm -f bin -o TVXUTIL.EXE tickwait.asm
        cpu 8086
        org 100h
        mov ax, 40h
        mov es, ax
        mov cx, 3
.tick:  mov bx, [es:6Ch]
.spin:  cmp bx, [es:6Ch]
        je .spin
        loop .tick
        mov ax, 4C00h
        int 21h
