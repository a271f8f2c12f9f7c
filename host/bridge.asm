; The bridge between the emulator and the run: a resident program that the
; run's batch file loads before the index utility, with the run's token as
; its command tail. It talks to the host over COM1 (the emulator's null
; modem), interrupt-driven at 115200 baud:
;
;   to the host    the token, then a stream of teletype characters (what DOS
;                  and the BIOS teletype write, in order) in which FFh opens
;                  a message:
;                    FF FF              the character FFh
;                    FF 'P' row col     the cursor, before the next character
;                    FF 'R' row col n   n cells of row from col, then n bytes
;                    FF 'G' cols rows   a text screen of that size, all blank
;                    FF 'B'             another run begins, on a cleared screen
;                    FF 'E'             the run has ended; all is sent
;   from the host  00h: the token was taken, or the end was seen; any other
;                  byte is a key, put into the BIOS keyboard buffer.
;
; Each timer tick it sends the cells of the screen that differ from what
; the host was last told; the teletype calls keep that copy in step with
; what they write, so that only direct writes travel as cells. Its waits
; (for room on the line, for the host, and the program's wait for a key)
; halt the processor, which lets the emulator's clock, and the line's, run
; at their real pace.
;
;   BRIDGE token   loads it (errorlevel 1: no host took the token); when it
;                  is loaded already, tells the host that a run begins
;   BRIDGE /E      the end of a run: sends what is left, waits for the host
;   nasm -f bin -o BRIDGE.COM bridge.asm
        cpu 8086
        org 100h

PORT    equ 3F8h                      ; COM1
IRQ_VEC equ 0Ch                       ; its IRQ 4
RING    equ 8192                      ; the bytes waiting for the line
SHADOW  equ 132 * 60                  ; the largest text screen kept
ESC_    equ 0FFh

        jmp start

signature:   db "TVXBRIDGE1"
SIG_LEN      equ $ - signature
old08:       dd 0
old10:       dd 0
old29:       dd 0
old21:       dd 0
old16:       dd 0
old0c:       dd 0
head:        dw 0                     ; next byte to send
tail:        dw 0                     ; next free byte
acked:       db 0                     ; the host sent 00h
busy:        db 0                     ; a hook or a tick is at work
cols:        db 0
rows:        db 0
known:       dw 0FFFFh                ; the cursor the host knows
fifo:        db 1                     ; bytes per empty transmitter
char:        db 0                     ; the teletype character at work
wrote:       dw 0                     ; the cursor it was written at

; ---------------------------------------------------------------- the line

; Sends AL soon; waits while the ring is full (never from the tick).
put:    push bx
.wait:  mov bx, [cs:tail]
        inc bx
        and bx, RING - 1
        cmp bx, [cs:head]
        jne .room
        sti                           ; the line's interrupt makes room
        call kick
        hlt                           ; (idle: the emulator's clock goes on)
        jmp .wait
.room:  push bx
        mov bx, [cs:tail]
        mov [cs:ring + bx], al
        pop bx
        mov [cs:tail], bx
        call kick
        pop bx
        ret

; Bytes free in the ring, in CX.
room:   mov cx, [cs:head]
        sub cx, [cs:tail]
        dec cx
        and cx, RING - 1
        ret

; Gives the line what it takes now, without waiting.
kick:   pushf
        cli
        push ax
        push dx
        mov ax, [cs:head]
        cmp ax, [cs:tail]
        je .done
        mov dx, PORT + 5
        in al, dx
        test al, 20h
        jz .done
        call feed
.done:  pop dx
        pop ax
        popf
        ret

; Gives the transmitter what it takes; interrupts off.
feed:   push ax
        push bx
        push cx
        push dx
        mov cl, [cs:fifo]
        xor ch, ch
        mov dx, PORT
.next:  mov bx, [cs:head]
        cmp bx, [cs:tail]
        je .out
        mov al, [cs:ring + bx]
        out dx, al
        inc bx
        and bx, RING - 1
        mov [cs:head], bx
        loop .next
.out:   pop dx
        pop cx
        pop bx
        pop ax
        ret

; IRQ 4: the transmitter is empty, or a byte came.
irq4:   push ax
        push bx
        push dx
        push ds
.again: mov dx, PORT + 2
        in al, dx
        test al, 1
        jnz .done
        and al, 6
        cmp al, 2
        je .tx
        cmp al, 4
        je .rx
        mov dx, PORT + 5              ; line or modem status: read to clear
        in al, dx
        mov dx, PORT + 6
        in al, dx
        jmp .again
.tx:    call feed
        jmp .again
.rx:    mov dx, PORT
        in al, dx
        or al, al
        jnz .key
        mov byte [cs:acked], 1
        jmp .again
.key:   mov bx, 40h                   ; into the BIOS keyboard buffer
        mov ds, bx
        mov bx, [1Ch]
        push bx
        inc bx
        inc bx
        cmp bx, [82h]
        jb .in
        mov bx, [80h]
.in:    cmp bx, [1Ah]
        pop dx
        je .again                     ; full: the key is lost, as on DOS
        xchg bx, dx
        xor ah, ah
        mov [bx], ax
        mov [1Ch], dx
        jmp .again
.done:  mov al, 20h
        out 20h, al
        pop ds
        pop dx
        pop bx
        pop ax
        iret

; ---------------------------------------------------------------- the screen

; The text screen's size into cols and rows (rows 0: not a text mode);
; ES:SI where the shown page begins. Sends a new size, with a blank copy.
screen: push ax
        push bx
        mov ax, 40h
        mov es, ax
        mov al, [es:49h]
        mov bx, 0B000h
        cmp al, 7
        je .text
        mov bx, 0B800h
        cmp al, 3
        jbe .text
        xor ax, ax
        jmp .size
.text:  mov ax, [es:4Ah]
        or ah, ah
        jnz .none
        cmp al, 132
        ja .none
        mov ah, [es:84h]
        or ah, ah
        jnz .rows
        mov ah, 24
.rows:  inc ah
        cmp ah, 60
        jbe .size
.none:  xor ax, ax
.size:  mov si, [es:4Eh]
        mov es, bx
        cmp ax, [cs:cols]             ; cols, then rows
        je .same
        mov [cs:cols], ax
        push cx
        push di
        push es
        push cs
        pop es
        mov di, shadow
        mov cx, SHADOW
        mov al, ' '
        cld
        rep stosb
        pop es
        pop di
        pop cx
        cmp byte [cs:rows], 0
        je .same
        mov al, ESC_
        call put
        mov al, 'G'
        call put
        mov al, [cs:cols]
        call put
        mov al, [cs:rows]
        call put
.same:  pop bx
        pop ax
        ret

; Sends the cells that differ from the copy, row by row, as long as the
; ring has room for a row's change (AL 1: wait for room instead).
diff:   push ax
        push bx
        push cx
        push dx
        push si
        push di
        push bp
        push es
        mov bp, ax
        call screen
        cmp byte [cs:rows], 0
        je .done
        mov di, shadow
        xor dx, dx                    ; DH row, DL first changed column
.row:   mov bx, 0FFFFh                ; BL first change, BH last
        xor cx, cx
.cell:  mov al, [es:si]
        cmp al, [cs:di]
        je .same
        cmp bl, 0FFh
        jne .last
        mov bl, cl
.last:  mov bh, cl
.same:  add si, 2
        inc di
        inc cl
        cmp cl, [cs:cols]
        jb .cell
        cmp bl, 0FFh
        je .next
        ; the run BL..BH of this row: SI and DI are at the row's end
        push si
        push di
        mov al, [cs:cols]
        xor ah, ah
        sub si, ax
        sub si, ax
        sub di, ax
        mov al, bl
        add si, ax
        add si, ax
        add di, ax
        mov cl, bh
        sub cl, bl
        inc cl                        ; CL cells
        xor ch, ch
        or bp, bp
        jnz .send
        push cx
        mov ax, cx
        call room
        add ax, 5
        cmp cx, ax
        pop cx
        jb .full
.send:  mov al, ESC_
        call put
        mov al, 'R'
        call put
        mov al, dh
        call put
        mov al, bl
        call put
        mov al, cl
        call put
.copy:  mov al, [es:si]
        mov [cs:di], al
        call put
        add si, 2
        inc di
        loop .copy
        pop di
        pop si
.next:  inc dh
        cmp dh, [cs:rows]
        jb .row
        jmp .done
.full:  pop di
        pop si
.done:  pop es
        pop bp
        pop di
        pop si
        pop dx
        pop cx
        pop bx
        pop ax
        ret

; The cursor of the shown page into DX (DH row, DL column).
cursor: push bx
        push ds
        mov bx, 40h
        mov ds, bx
        mov bl, [62h]
        xor bh, bh
        shl bx, 1
        mov dx, [50h + bx]
        pop ds
        pop bx
        ret

; Before characters go to the console: the screen's size, and the cursor
; when it is not where the host thinks.
where:  push ax
        push dx
        push si
        push es
        call screen                   ; a changed size blanks the copy
        call cursor
        cmp dx, [cs:known]
        je .done
        mov [cs:known], dx
        mov al, ESC_
        call put
        mov al, 'P'
        call put
        mov al, dh
        call put
        mov al, dl
        call put
.done:  pop es
        pop si
        pop dx
        pop ax
        ret

; The console character AL: to the host, and into the copy as the host
; puts it on its screen (a teletype's rules), so that the next tick sends
; only what the console did otherwise.
emit:   push ax
        push bx
        push cx
        push si
        push di
        push ds
        push es
        call put
        cmp al, ESC_
        jne .put
        call put
.put:   cmp byte [cs:rows], 0
        je .done
        mov bx, [cs:known]            ; BH row, BL column
        cmp bh, [cs:rows]
        jae .done
        cmp bl, [cs:cols]
        jae .done
        cmp al, 7
        je .done
        cmp al, 13
        je .cr
        cmp al, 8
        je .bs
        cmp al, 10
        je .lf
        mov cl, al
        mov al, [cs:cols]
        mul bh
        add al, bl
        adc ah, 0
        mov di, ax
        mov [cs:shadow + di], cl
        inc bl
        cmp bl, [cs:cols]
        jb .known
        xor bl, bl
.lf:    inc bh
        cmp bh, [cs:rows]
        jb .known
        dec bh
        push cs                       ; the screen scrolls: so does the copy
        pop ds
        push cs
        pop es
        mov al, [cs:cols]
        xor ah, ah
        mov si, shadow
        add si, ax
        mov di, shadow
        mov cl, [cs:rows]
        dec cl
        mul cl
        mov cx, ax
        cld
        rep movsb
        mov cl, [cs:cols]
        xor ch, ch
        mov al, ' '
        rep stosb
        jmp .known
.bs:    or bl, bl
        jz .done
        dec bl
        jmp .known
.cr:    xor bl, bl
.known: mov [cs:known], bx
.done:  pop es
        pop ds
        pop di
        pop si
        pop cx
        pop bx
        pop ax
        ret

; Whether handle BX is the console's output (ZF clear when it is).
console:
        push ax
        push dx
        mov ax, 4400h
        pushf
        call far [cs:old21]
        jc .no
        and dx, 82h
        cmp dx, 82h
        jne .no
        or ax, 1                      ; clears ZF
        jmp .out
.no:    xor ax, ax                    ; sets ZF
.out:   pop dx
        pop ax
        ret

; ---------------------------------------------------------------- the hooks

int08:  pushf
        call far [cs:old08]
        cmp byte [cs:busy], 0
        jne .out
        mov byte [cs:busy], 1
        sti
        push ax
        push cx
        xor ax, ax
        call diff
        call kick
        pop cx
        pop ax
        mov byte [cs:busy], 0
.out:   iret

int10:  cmp ah, 0Eh
        jne .chain
        cmp byte [cs:busy], 0
        jne .chain
        mov byte [cs:busy], 1
        call where
        call emit
        pushf
        call far [cs:old10]
        mov byte [cs:busy], 0
        iret
.chain: jmp far [cs:old10]

int29:  cmp byte [cs:busy], 0
        jne .chain
        mov byte [cs:busy], 1
        call where
        call emit
        pushf
        call far [cs:old29]
        mov byte [cs:busy], 0
        iret
.chain: jmp far [cs:old29]

; A wait for a key idles the processor until one is in the BIOS buffer:
; the emulator's clock, and with it the line, then runs at its real pace.
int16:  cmp ah, 00h
        je .wait
        cmp ah, 10h
        jne .chain
.wait:  push ax
        push ds
        mov ax, 40h
        mov ds, ax
        sti
.empty: mov ax, [1Ah]
        cmp ax, [1Ch]
        jne .key
        call kick
        hlt
        jmp .empty
.key:   pop ds
        pop ax
.chain: jmp far [cs:old16]

; DOS's console output: functions 02h, 06h (but input), 09h, and 40h to a
; handle that is the console.
; The other calls (a utility's reads, one per record) pass in five
; instructions.
int21:  cmp ah, 09h
        ja .high
        cmp byte [cs:busy], 0
        jne .chain
        cmp ah, 09h
        je .text
        cmp ah, 02h
        je .char
        cmp ah, 06h
        jne .chain
        cmp dl, 0FFh
        jne .char
.chain: jmp far [cs:old21]
.high:  cmp ah, 40h
        je .w40
        jmp far [cs:old21]
.w40:   cmp byte [cs:busy], 0
        jne .chain
        jmp .write
.char:  push bx
        mov bx, 1
        call console
        pop bx
        jz .chain
        mov byte [cs:busy], 1
        call where
        push ax
        mov al, dl
        call emit
        pop ax
        jmp .call
.text:  push bx
        mov bx, 1
        call console
        pop bx
        jz .chain
        mov byte [cs:busy], 1
        call where
        push ax
        push si
        mov si, dx
.tnext: mov al, [si]
        cmp al, '$'
        je .tend
        call emit
        inc si
        jmp .tnext
.tend:  pop si
        pop ax
        jmp .call
.write: call console
        jz .chain
        mov byte [cs:busy], 1
        call where
        push ax
        push cx
        push si
        mov si, dx
        jcxz .wend
.wnext: mov al, [si]
        call emit
        inc si
        loop .wnext
.wend:  pop si
        pop cx
        pop ax
.call:  pushf
        call far [cs:old21]
        mov byte [cs:busy], 0
        push bp                       ; the caller's flags, with DOS's carry
        mov bp, sp
        jc .carry
        and byte [bp + 6], 0FEh
        pop bp
        iret
.carry: or byte [bp + 6], 1
        pop bp
        iret

; The end of a run, called far by the second copy: what is left, the mark,
; and the host's answer (up to about a second).
finish: push ax
        push cx
        push ds
        mov byte [cs:busy], 1
        sti
        mov al, 1
        call diff
        mov byte [cs:acked], 0
        mov al, ESC_
        call put
        mov al, 'E'
        call put
        mov ax, 40h
        mov ds, ax
        mov cx, [6Ch]
.wait:  cmp byte [cs:acked], 0
        jne .done
        call kick
        hlt
        mov ax, [6Ch]
        sub ax, cx
        cmp ax, 20
        jb .wait
.done:  mov byte [cs:busy], 0
        pop ds
        pop cx
        pop ax
        retf

; A new run, called far by the second copy: the screen the batch file
; cleared for it, then the mark, so that the copy and the host's start
; blank.
begin:  push ax
        mov byte [cs:busy], 1
        sti
        mov al, 1
        call diff
        mov al, ESC_
        call put
        mov al, 'B'
        call put
        mov byte [cs:busy], 0
        pop ax
        retf

ring:   times RING db 0
shadow: times SHADOW db ' '
resident_end:

; ---------------------------------------------------------------- the load

start:  cld
        mov si, 81h
.skip:  lodsb
        cmp al, ' '
        je .skip
        dec si
        ; a copy already loaded: its INT 08h handler sits at the same offset
        mov ax, 3508h
        int 21h
        mov di, signature
        push si
        mov si, signature
        mov cx, SIG_LEN
        repe cmpsb
        pop si
        jne .fresh
        mov [there + 2], es
        cmp byte [si], '/'
        jne .again
        mov word [there], finish
        call far [there]
        mov ax, 4C00h
        int 21h
.again: mov word [there], begin
        call far [there]
        mov ax, 4C00h
        int 21h
.fresh: cmp byte [si], '/'
        jne .load
        mov ax, 4C00h                 ; nothing to end
        int 21h
.load:  mov [token], si
        mov dx, PORT + 7              ; a UART answers through its scratch
        mov al, 5Ah
        out dx, al
        in al, dx
        cmp al, 5Ah
        jne .fail
        mov dx, PORT + 1
        xor al, al
        out dx, al                    ; no interrupts while it is set up
        mov dx, PORT + 3
        mov al, 80h
        out dx, al
        mov dx, PORT
        mov al, 1                     ; 115200 baud
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, PORT + 3
        mov al, 3                     ; 8 bits, no parity, 1 stop bit
        out dx, al
        mov dx, PORT + 2
        mov al, 7                     ; FIFOs on and cleared
        out dx, al
        in al, dx
        and al, 0C0h
        cmp al, 0C0h
        jne .nofifo
        mov byte [fifo], 16
.nofifo:
        mov dx, PORT + 4
        mov al, 0Bh                   ; DTR, RTS, OUT2 (which gates the IRQ)
        out dx, al
        mov dx, PORT
        in al, dx                     ; nothing stale
        mov ax, 3500h + IRQ_VEC
        int 21h
        mov [old0c], bx
        mov [old0c + 2], es
        mov ax, 2500h + IRQ_VEC
        mov dx, irq4
        int 21h
        cli
        in al, 21h
        mov [mask], al
        and al, 0EFh
        out 21h, al
        sti
        mov dx, PORT + 1
        mov al, 3                     ; a byte came, the transmitter is empty
        out dx, al
        ; the token, up to the first blank
        mov si, [token]
.tok:   lodsb
        cmp al, ' '
        jbe .sent
        call put
        jmp .tok
.sent:  mov ax, 40h
        mov es, ax
        mov cx, [es:6Ch]
.ack:   cmp byte [acked], 0
        jne .taken
        call kick
        hlt
        mov ax, [es:6Ch]
        sub ax, cx
        cmp ax, 37                    ; about two seconds
        jb .ack
        ; nobody: the line as it was, and the batch file goes without
        mov dx, PORT + 1
        xor al, al
        out dx, al
        cli
        in al, 21h
        mov ah, [mask]
        and ah, 10h
        or al, ah
        out 21h, al
        sti
        push ds
        lds dx, [old0c]
        mov ax, 2500h + IRQ_VEC
        int 21h
        pop ds
.fail:  mov ax, 4C01h
        int 21h
.taken: mov byte [acked], 0
        call screen                   ; the host learns the screen's size
        push ds
        pop es
        mov ax, 3508h
        int 21h
        mov [old08], bx
        mov [old08 + 2], es
        mov ax, 3510h
        int 21h
        mov [old10], bx
        mov [old10 + 2], es
        mov ax, 3529h
        int 21h
        mov [old29], bx
        mov [old29 + 2], es
        mov ax, 2508h
        mov dx, int08
        int 21h
        mov ax, 2510h
        mov dx, int10
        int 21h
        mov ax, 2529h
        mov dx, int29
        int 21h
        mov ax, 3516h
        int 21h
        mov [old16], bx
        mov [old16 + 2], es
        mov ax, 2516h
        mov dx, int16
        int 21h
        mov ax, 3521h
        int 21h
        mov [old21], bx
        mov [old21 + 2], es
        mov ax, 2521h
        mov dx, int21
        int 21h
        mov es, [2Ch]                 ; the environment is not needed
        mov ah, 49h
        int 21h
        mov dx, (resident_end - $$ + 100h + 15) / 16
        mov ax, 3100h
        int 21h

there:  dw 0, 0
token:  dw 0
mask:   db 0
