; The benchmark's DOS index utility: it does what an index rebuild does to
; the emulator, one DOS read call per record. With -BUILDMSGIDX it reads
; MESSAGES.TVX (272-byte records) and with -BUILDFILEIDX FILES.TVX (128-byte
; records), both in the directory that TVX names, and writes MESSAGES.IDX or
; FILES.IDX beside it: one byte per record, the record's letter-code byte,
; written 4 KiB at a time. Ends with errorlevel 1 and a line when a file
; cannot be opened, read or written.
;   nasm -f bin -o TVXUTIL.EXE indexer.asm
        cpu 8086
        org 100h
start:  mov si, 81h                  ; -BUILDMSGIDX or -BUILDFILEIDX
.blank: lodsb
        cmp al, ' '
        je .blank
        cmp byte [si + 5], 'F'       ; the letter after "-BUILD"
        jne .named
        mov word [length], 128
        mov word [offset], 34
        mov word [data_name], files_tvx
        mov word [index_name], files_idx
.named: mov di, data_path
        mov si, [data_name]
        call in_installation
        mov di, index_path
        mov si, [index_name]
        call in_installation
        mov dx, data_path
        mov ax, 3D00h
        int 21h
        jc fail
        mov [data], ax
        mov dx, index_path
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc fail
        mov [index], ax
        mov di, codes
.record:
        mov bx, [data]
        mov cx, [length]
        mov dx, record
        mov ah, 3Fh
        int 21h
        jc fail
        cmp ax, cx
        jne .last
        mov bx, [offset]
        mov al, [record + bx]
        stosb
        cmp di, codes + 4096
        jne .record
        call flush
        jmp .record
.last:  call flush
        mov bx, [index]
        mov ah, 3Eh
        int 21h
        jc fail
        mov dx, done
        mov cx, done_end - done
        mov ax, 4C00h
        jmp finish

fail:   mov dx, failed
        mov cx, failed_end - failed
        mov ax, 4C01h
finish: push ax
        mov bx, 1
        mov ah, 40h
        int 21h
        pop ax
        int 21h

; Writes the codes gathered so far to the index; DI back to their start.
flush:  mov cx, di
        mov dx, codes
        sub cx, dx
        jcxz .none
        mov bx, [index]
        mov ah, 40h
        int 21h
        jc fail
        cmp ax, cx
        jne fail
.none:  mov di, codes
        ret

; TVX's value, then the zero-ended name at DS:SI, zero-ended, to DS:DI.
in_installation:
        push si
        mov es, [2Ch]                ; the environment
        xor bx, bx
.entry: cmp byte [es:bx], 0
        je .name                     ; no TVX: the current directory
        mov si, tvx
.match: lodsb
        or al, al
        jz .copy
        cmp al, [es:bx]
        jne .skip
        inc bx
        jmp .match
.skip:  cmp byte [es:bx], 0
        je .next
        inc bx
        jmp .skip
.next:  inc bx
        jmp .entry
.copy:  mov al, [es:bx]
        or al, al
        jz .name
        mov [di], al
        inc di
        inc bx
        jmp .copy
.name:  push ds
        pop es
        pop si
.text:  lodsb
        stosb
        or al, al
        jnz .text
        ret

tvx:        db "TVX=", 0
messages:   db "MESSAGES.TVX", 0
messages_i: db "MESSAGES.IDX", 0
files_tvx:  db "FILES.TVX", 0
files_idx:  db "FILES.IDX", 0
done:       db "Index built", 13, 10
done_end:
failed:     db "Index not built", 13, 10
failed_end:
length:     dw 272
offset:     dw 219
data_name:  dw messages
index_name: dw messages_i
data:       dw 0
index:      dw 0
data_path:  times 128 db 0
index_path: times 128 db 0
; The buffers lie pages away from the code, so that the emulator's
; recompiling core does not see its code overwritten by every read.
record      equ 2000h
codes       equ 3000h
