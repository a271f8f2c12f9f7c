; A DOS program that asks for a key through the BIOS and shows the key it
; got: the tests' program that the operator answers.
;   nasm -f bin -o TVXUTIL.EXE answer.asm
        cpu 8086
        org 100h
        mov dx, prompt
        mov ah, 09h
        int 21h
        xor ah, ah
        int 16h
        mov [key], al
        mov dx, answer
        mov ah, 09h
        int 21h
        ret
prompt: db "Rebuild index now? Press any key...", "$"
answer: db 13, 10, "got "
key:    db "?", 13, 10, "$"
