// Entry of the .COM: checks the memory block and the processor, sets up what the compiled
// 16-bit code relies on, then hands over to dos_start.
//
// Everything up to cpu_ok runs on whatever processor DOS runs on, so it is plain 8086 code:
// no operand- or address-size prefix and no 0Fh opcode (the tests disassemble it to make sure).
    .section .startup, "ax"
    .code16
    .globl _start
_start:
    // DOS gives a .COM all of its segment only when the block allows; DOSBox sets SP to FFFEh
    // whatever the block, so the block's size is read from PSP:0002 (the segment just past it)
    // before anything is pushed. A block of less than 64 KiB puts the stack at its end.
    movw    0x0002, %ax
    movw    %cs, %bx
    subw    %bx, %ax
    cmpw    $0x1000, %ax
    jae     memory_ok
    cmpw    $__need_paragraphs, %ax
    jb      no_memory
    movb    $4, %cl
    shlw    %cl, %ax
    movw    %ax, %sp
memory_ok:
    // The standard FLAGS test: an 8086 keeps bits 12-15 set, a 286 in real mode keeps them
    // clear, a 386 lets bits 12-14 be set.
    pushfw
    popw    %ax
    movw    %ax, %cx
    andw    $0x0FFF, %ax
    pushw   %ax
    popfw
    pushfw
    popw    %ax
    andw    $0xF000, %ax
    cmpw    $0xF000, %ax
    je      old_cpu
    movw    %cx, %ax
    orw     $0x7000, %ax
    pushw   %ax
    popfw
    pushfw
    popw    %ax
    pushw   %cx
    popfw
    testw   $0x7000, %ax
    jnz     cpu_ok
old_cpu:
    movw    $old_processor_text, %si
    jmp     fail
no_memory:
    // The stack DOS gave may lie outside the block: the command tail in the PSP is ours.
    movw    $0x100, %sp
    movw    $out_of_memory_text, %si
fail:
    // The text is the failure table's (src/run/failures.cpp), NUL-terminated with "\n" line
    // ends: each byte goes to standard error, a "\n" after a CR, then ERRORLEVEL 1.
    cld
next_byte:
    lodsb
    testb   %al, %al
    jz      failed
    cmpb    $0x0A, %al
    jne     one_byte
    movw    $cr_byte, %dx
    call    write_byte
one_byte:
    movw    %si, %dx
    decw    %dx
    call    write_byte
    jmp     next_byte
failed:
    movw    $0x4C01, %ax
    int     $0x21
write_byte:
    movw    $1, %cx
    movw    $2, %bx
    movb    $0x40, %ah
    int     $0x21
    ret
    .globl cpu_ok
cpu_ok:
    cld
    // -m16 code addresses the stack through ESP and EBP, and DOS sets only SP.
    movzwl  %sp, %esp
    xorl    %ebp, %ebp
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    calll   dos_start

    .section .note.GNU-stack, "", @progbits
    .section .rodata
cr_byte:
    .byte   0x0D
