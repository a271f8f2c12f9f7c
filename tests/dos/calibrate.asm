; A stand-in for a utility built with the era's Pascal compilers, whose
; screen unit calibrates its delay loop at start: it waits for the BIOS tick
; at 0040:006C to change, counts a loop of five instructions (SUB, SBB, JC,
; CMP, JE) until it changes again, and divides the 32-bit count by 55 (the
; milliseconds of a tick) with a 16-bit DIV. On a machine that runs more
; than about 327,000 instructions an emulated millisecond the quotient does
; not fit, and the runtime's divide-error handler ends the program as that
; runtime does: "Runtime error 200 at SSSS:OOOO." and errorlevel 200.
; Otherwise it prints the loops a millisecond and ends with 0.
;   nasm -f bin -o TVXUTIL.EXE calibrate.asm
        cpu 8086
        org 100h
        mov ax, 3500h                ; keep the divide-error vector
        int 21h
        mov [old0], bx
        mov [old0 + 2], es
        mov dx, divide_error
        mov ax, 2500h
        int 21h
        mov ax, 40h
        mov es, ax
        mov di, 6Ch
        mov bl, [es:di]
.tick:  cmp bl, [es:di]              ; the start of a tick
        je .tick
        mov bl, [es:di]
        mov ax, 0FFFFh
        mov dx, ax
.count: sub ax, 1
        sbb dx, 0
        jc .counted
        cmp bl, [es:di]
        je .count
.counted:
        not ax
        not dx
        mov cx, 55
        div cx                       ; overflows at 55 x 65,536 loops a tick
        mov di, number + 5
        mov cx, 10
.digit: xor dx, dx
        div cx
        add dl, '0'
        dec di
        mov [di], dl
        or ax, ax
        jnz .digit
        mov dx, di
        mov ah, 09h
        int 21h
        mov al, 0
        jmp finish

; The runtime's handler: the address of the DIV, in hex.
divide_error:
        sti
        pop ax                       ; offset
        pop bx                       ; segment
        push cs
        pop ds
        mov di, address
        xchg ax, bx
        call hex4
        inc di                       ; the colon
        mov ax, bx
        call hex4
        mov dx, runtime_error
        mov ah, 09h
        int 21h
        mov al, 200
finish: push ax                      ; the vector as it was, then the end
        push ds
        lds dx, [old0]
        mov ax, 2500h
        int 21h
        pop ds
        pop ax
        mov ah, 4Ch
        int 21h

; AX in four hex digits at DS:DI.
hex4:   mov cx, 4
.nib:   push cx
        mov cl, 4
        rol ax, cl
        pop cx
        mov dl, al
        and dl, 0Fh
        add dl, '0'
        cmp dl, '9'
        jbe .put
        add dl, 'A' - '9' - 1
.put:   mov [di], dl
        inc di
        loop .nib
        ret

old0:          dd 0
number:        db "00000 delay loops a millisecond", 13, 10, "$"
runtime_error: db "Runtime error 200 at "
address:       db "0000:0000.", 13, 10, "$"
