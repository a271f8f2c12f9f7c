; A stand-in for an index utility whose output holds terminal commands: a
; clear screen, a window title ended by a bell, a carriage return with an
; erase-line over a false line, and a conceal.
;   nasm -f bin -o TVXUTIL.EXE escapes.asm
        cpu 8086
        org 100h
        mov bx, 1                    ; standard output
        mov dx, text
        mov cx, text_end - text
        mov ah, 40h
        int 21h
        mov ax, 4C00h
        int 21h
text:   db "a", 27, "[2Jb", 27, "]0;title", 7, "c", 13, 10
        db "false", 13, 27, "[2Kreal", 13, 10
        db "x", 27, "[8mhidden", 13, 10
text_end:
