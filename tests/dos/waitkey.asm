; A DOS program that asks for a key, which never comes in a headless
; emulator: the tests' program that does not end.
        cpu 8086
        org 100h
        mov dx, prompt
        mov ah, 09h
        int 21h
        xor ah, ah
        int 16h
        ret
prompt: db "Press a key to go on", 13, 10, "$"
