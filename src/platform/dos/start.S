// Entry of the .COM: sets up what the compiled 16-bit code relies on, then hands over to dos_start.
    .section .startup, "ax"
    .code16
    .globl _start
_start:
    // DOS gives a .COM all of its segment when it can; with less, SP starts lower and the
    // heap and stack would run into each other, so refuse to run.
    cmpw    $__stack_floor, %sp
    jb      no_memory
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
no_memory:
    movw    $memory_message, %dx
    movb    $0x09, %ah
    int     $0x21
    movw    $0x4C01, %ax
    int     $0x21

    .section .note.GNU-stack, "", @progbits
    .section .rodata
memory_message:
    .ascii  "Not enough memory\r\n$"
