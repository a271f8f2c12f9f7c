; Writes the text cells of the current screen to the file its command tail
; names (SCREEN.COM E:\1\SCREEN.TXT): one byte of columns, one of rows, then
; the characters row by row (no attributes). Nothing is written in a
; graphics mode. Run by the emulator right after each run of the index
; utility, so that what the utility showed can be shown on the host.
;   nasm -f bin -o SCREEN.COM screen.asm
        cpu 8086
        org 100h
        mov si, 81h                  ; the name: the tail without its blanks
        mov cl, [80h]
        xor ch, ch
        mov di, name
.blank: jcxz .named
        lodsb
        dec cx
        cmp al, ' '
        je .blank
.copy:  mov [di], al
        inc di
        jcxz .named
        lodsb
        dec cx
        cmp al, ' '
        jne .copy
.named: mov byte [di], 0
        cmp di, name
        je .done
        mov ax, 40h                  ; the BIOS data area
        mov es, ax
        mov al, [es:49h]             ; the video mode
        mov bx, 0B000h
        cmp al, 7                    ; monochrome text
        je .text
        mov bx, 0B800h
        cmp al, 3                    ; colour text modes are 0 to 3
        ja .done
.text:  mov ax, [es:4Ah]             ; columns
        or ah, ah
        jnz .done
        mov [columns], al
        mov al, [es:84h]             ; rows less one, where the BIOS keeps it
        or al, al
        jnz .rows
        mov al, 24
.rows:  inc al
        mov [rows], al
        mov si, [es:4Eh]             ; where the shown page begins
        mov es, bx
        mov dx, name                 ; create the file
        xor cx, cx
        mov ah, 3Ch
        int 21h
        jc .done
        mov [handle], ax
        mov dx, columns
        mov cx, 2
        call write
        mov dl, [rows]
.row:   push dx
        mov di, line
        mov cl, [columns]
        xor ch, ch
.cell:  mov al, [es:si]
        mov [di], al
        add si, 2
        inc di
        loop .cell
        mov dx, line
        mov cl, [columns]
        xor ch, ch
        call write
        pop dx
        dec dl
        jnz .row
        mov bx, [handle]
        mov ah, 3Eh
        int 21h
.done:  mov ax, 4C00h
        int 21h

; Writes CX bytes at DS:DX to the file.
write:  mov bx, [handle]
        mov ah, 40h
        int 21h
        ret

handle:  dw 0
columns: db 0
rows:    db 0
line:    times 256 db 0
name:    times 128 db 0
