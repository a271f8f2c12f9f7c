; A DOS program that waits for a key, which never comes in a headless
; emulator: the tests' program that does not end.
        cpu 8086
        org 100h
        xor ah, ah
        int 16h
        ret
