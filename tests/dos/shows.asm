; Stand-ins for index utilities that show things in the ways DOS programs
; do; one is chosen when it is assembled:
;   -DSCREENS   a line each through INT 21h function 09h (standard output),
;               handle 2, the BIOS (INT 10h) and video memory (B800h)
;   -DMANY      20,000 numbered lines, then "the last line"
;   -DPROGRESS  progress drawn with carriage returns, then a summary
;   -DCOUNTING  the same, a state every three clock ticks (about 0.16 s)
;   -DFOREVER   output with no end in sight: 256 MiB, four times the run's
;               bound, then errorlevel 9, so that a broken bound fails the
;               test instead of filling the disk
;   -DLEVEL3    one line, then errorlevel 3
;   -DFIRST200  with -BUILDMSGIDX, a runtime's "Runtime error 200" line and
;               errorlevel 200; with any other option one line and 0
;   -DSECOND200 the same, with -BUILDFILEIDX
;   -DSPARSE    one line, then a graphics mode (so no screen is taken) and a
;               sparse E:\1\SCREEN.TXT of 1 GiB in the first run's folder
;   nasm -f bin -DSCREENS -o TVXUTIL.EXE shows.asm
        cpu 8086
        org 100h
%ifdef SCREENS
        mov dx, dollar_line
        mov ah, 09h
        int 21h
        mov bx, 2
        mov dx, handle2_line
        mov cx, handle2_end - handle2_line
        mov ah, 40h
        int 21h
        mov si, bios_line
.bios:  lodsb
        or al, al
        jz .video
        mov ah, 0Eh
        xor bx, bx
        int 10h
        jmp .bios
.video: mov ax, 0B800h               ; row 20, column 0
        mov es, ax
        mov di, 20 * 160
        mov si, video_line
        mov ah, 07h
.cell:  lodsb
        or al, al
        jz .done
        stosw
        jmp .cell
.done:  mov ax, 4C00h
        int 21h
dollar_line:  db "shown through function 09h", 13, 10, "$"
handle2_line: db "shown through handle 2", 13, 10
handle2_end:
bios_line:    db "shown through the BIOS", 13, 10, 0
video_line:   db "shown in video memory ", 0FEh, 0
%endif

%ifdef MANY
        mov bp, 200                  ; 200 writes of 100 lines
.block: mov di, buffer
        mov dx, 100
.line:  mov si, number
        mov cx, 5
        mov ax, "li"
        stosw
        mov ax, "ne"
        stosw
        mov al, " "
        stosb
        rep movsb
        mov ax, 0A0Dh
        stosw
        mov si, number + 4           ; count up in decimal
.carry: inc byte [si]
        cmp byte [si], "9"
        jbe .next
        mov byte [si], "0"
        dec si
        jmp .carry
.next:  dec dx
        jnz .line
        mov dx, buffer
        mov cx, di
        sub cx, dx
        mov bx, 1
        mov ah, 40h
        int 21h
        dec bp
        jnz .block
        mov dx, last
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
number: db "00001"
last:   db "the last line", 13, 10, "$"
buffer:
%endif

%ifdef PROGRESS
        mov dx, progress
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
progress: db "records 0%", 13, "records 50%", 13, "records 100%", 13, 10
          db "index written", 13, 10, "$"
%endif

%ifdef COUNTING
        mov ax, 40h
        mov es, ax
        mov cx, 11                   ; 0% to 100%
.state: mov dx, counted
        mov ah, 09h
        int 21h
        mov bx, [es:6Ch]
.wait:  hlt
        mov ax, [es:6Ch]
        sub ax, bx
        cmp ax, 3
        jb .wait
        mov si, percent + 1          ; ten more
.carry: cmp byte [si], " "
        jne .digit
        mov byte [si], "0"
.digit: inc byte [si]
        cmp byte [si], "9"
        jbe .next
        mov byte [si], "0"
        dec si
        jmp .carry
.next:  loop .state
        mov dx, summary
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
counted: db 13, "records "
percent: db "  0%$"
summary: db 13, 10, "index written", 13, 10, "$"
%endif

%ifdef FOREVER
        mov di, buffer               ; 32 KiB of lines
        mov cx, 32768 / 8
.fill:  mov ax, "mo"
        stosw
        mov ax, "re"
        stosw
        mov ax, ".."
        stosw
        mov ax, 0A0Dh
        stosw
        loop .fill
        mov si, 8192                 ; times 32 KiB
.again: mov dx, buffer
        mov cx, 32768
        mov bx, 1
        mov ah, 40h
        int 21h
        dec si
        jnz .again
        mov ax, 4C09h
        int 21h
buffer:
%endif

%ifdef LEVEL3
        mov dx, failed
        mov ah, 09h
        int 21h
        mov ax, 4C03h
        int 21h
failed: db "the index could not be written", 13, 10, "$"
%endif

%ifdef FIRST200
%define FAILS_WITH 'M'
%endif
%ifdef SECOND200
%define FAILS_WITH 'F'
%endif
%ifdef FAILS_WITH
        mov si, 81h
.blank: lodsb
        cmp al, ' '
        je .blank
        cmp byte [si + 5], FAILS_WITH  ; the letter after "-BUILD"
        je .fails
        mov dx, built
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
.fails: mov dx, runtime
        mov ah, 09h
        int 21h
        mov ax, 4CC8h
        int 21h
built:   db "index rebuilt", 13, 10, "$"
runtime: db "Runtime error 200 at 0000:0141.", 13, 10, "$"
%endif

%ifdef SPARSE
        mov dx, left
        mov ah, 09h
        int 21h
        mov ax, 0013h                ; 320 x 200 graphics
        int 10h
        mov dx, screen               ; create the file
        xor cx, cx
        mov ah, 3Ch
        int 21h
        jc .done
        mov bx, ax
        mov cx, 4000h                ; to 1 GiB
        xor dx, dx
        mov ax, 4200h
        int 21h
        mov dx, left                 ; one byte there
        mov cx, 1
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
.done:  mov ax, 4C00h
        int 21h
left:   db "a screen file left", 13, 10, "$"
screen: db "E:\1\SCREEN.TXT", 0
%endif
