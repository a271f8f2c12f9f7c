; A stand-in for the installation's DOS index utility, for the tests and the
; demo. It appends one line to CALLS.TXT in the current directory (its command
; tail, then "|TVX=" and "|TASK=" with those variables' values, and
; "|FILES.TVX" when TVX names a directory that holds it) and prints one line
; to standard output.
;   nasm -f bin -o TVXUTIL.EXE tvxutil.asm         a COM image (DOS loads it
;                                                  under an .EXE name too)
;   nasm -f bin -DMZ -o TVXUTIL.EXE tvxutil.asm    an MZ executable
        cpu 8086
%ifdef MZ
        section header start=0
        db "MZ"
        dw image_size % 512          ; bytes in the last page
        dw (image_size + 511) / 512  ; pages
        dw 0                         ; relocations
        dw 2                         ; header size in paragraphs
        dw 0, 0FFFFh                 ; memory beyond the image: least, most
        dw 0, stack_top              ; SS:SP, relative to the image
        dw 0                         ; checksum
        dw start, 0                  ; CS:IP
        dw 1Ch, 0                    ; relocation table, overlay
        times 32 - ($ - $$) db 0
        section image follows=header vstart=0
start:  mov ax, cs                   ; data lies with the code; ES is the PSP
        mov ds, ax
%else
        org 100h
start:
%endif
        mov [psp], es
        mov di, record
        call copy_tail
        mov si, tvx_field
        call copy_text
        mov si, tvx_field + 1
        call copy_value
        mov si, task_field
        call copy_text
        mov si, task_field + 1
        call copy_value
        push di                      ; does TVX lead to the installation?
        mov di, path
        mov si, tvx_field + 1
        call copy_value
        mov si, files_tvx + 1
        call copy_text
        mov byte [di], 0
        pop di
        mov dx, path
        mov ax, 3D00h
        int 21h
        jc .unseen
        mov bx, ax
        mov ah, 3Eh
        int 21h
        mov si, files_tvx
        call copy_text
.unseen:
        call end_line
        mov dx, calls                ; open CALLS.TXT for writing, or create it
        mov ax, 3D01h
        int 21h
        jnc .opened
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc .print
.opened:
        mov bx, ax
        mov ax, 4202h                ; to its end
        xor cx, cx
        xor dx, dx
        int 21h
        mov dx, record
        call write_to
        mov ah, 3Eh
        int 21h
.print: mov di, line_tail
        call copy_tail
        call end_line
        mov bx, 1
        mov dx, line
        call write_to
        mov ax, 4C00h
        int 21h

; Writes DS:DX up to DI to handle BX.
write_to:
        mov cx, di
        sub cx, dx
        mov ah, 40h
        int 21h
        ret

end_line:
        mov word [di], 0A0Dh
        add di, 2
        ret

; The command tail without its leading blanks, to DS:DI.
copy_tail:
        mov es, [psp]
        mov si, 81h
        mov cl, [es:80h]
        xor ch, ch
.blank: jcxz .done
        cmp byte [es:si], ' '
        jne .copy
        inc si
        dec cx
        jmp .blank
.copy:  mov al, [es:si]
        mov [di], al
        inc si
        inc di
        loop .copy
.done:  ret

; The zero-ended text at DS:SI, to DS:DI.
copy_text:
        lodsb
        or al, al
        jz .done
        mov [di], al
        inc di
        jmp copy_text
.done:  ret

; The value of the variable whose "NAME=" is the zero-ended text at DS:SI,
; to DS:DI; nothing when it is not set.
copy_value:
        mov es, [psp]
        mov es, [es:2Ch]
        xor bx, bx
.entry: cmp byte [es:bx], 0
        je .done                     ; the end of the environment
        push si
.name:  lodsb
        or al, al
        jz .found
        cmp al, [es:bx]
        jne .other
        inc bx
        jmp .name
.other: pop si
.skip:  cmp byte [es:bx], 0
        je .next
        inc bx
        jmp .skip
.next:  inc bx
        jmp .entry
.found: pop si
.copy:  mov al, [es:bx]
        or al, al
        jz .done
        mov [di], al
        inc di
        inc bx
        jmp .copy
.done:  ret

psp:        dw 0
calls:      db "CALLS.TXT", 0
tvx_field:  db "|TVX=", 0
task_field: db "|TASK=", 0
files_tvx:  db "|FILES.TVX", 0
line:       db 0FEh, " Index rebuilt: "
line_tail:  times 130 db 0
record:     times 1024 db 0
path:       times 256 db 0
%ifdef MZ
            times 256 db 0
stack_top:
image_size  equ 32 + stack_top - start
%endif
