/* Tiny-model .COM layout: one 64 KiB segment, the image loaded at offset 0x100 behind the PSP.
   Above the image: bss, then the heap, then the stack, which grows down from where DOS puts SP. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The heap only ever holds one small totals record per level of the walk. */
heap_size = 4096;
/* The least stack DT.COM starts with; it gets all the segment above the heap, about 50 KiB.
   A search pattern must fit 80 bytes, so no tree is walked deeper than 39 levels, and a walk
   level takes about 110 bytes of stack (gcc -fstack-usage), its search record included: the
   deepest walk, with formatting and a DOS call on top, needs under 6 KiB. */
stack_min = 24576;

/* The command tail in the PSP, in front of the image. */
__psp_tail = 0x80;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*)
    }
    /* Nothing runs constructors: a global that needs one fails the link (below). */
    .init_array : {
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    }
    .data : {
        *(.data .data.*)
    }
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    __heap_start = __bss_end;
    __heap_end = __heap_start + heap_size;
    /* The lowest top of stack that leaves the stack its room, and the memory block that
       start.S requires from DOS for it, in paragraphs from the PSP. */
    __stack_floor = __heap_end + stack_min;
    __need_paragraphs = (__stack_floor + 15) / 16;

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.gnu.hash) *(.hash) *(.dynsym) *(.dynstr)
    }
}

ASSERT(SIZEOF(.init_array) == 0, "DT.COM: a global needs a constructor, and nothing runs one")
ASSERT(__stack_floor <= 0xFFFE, "DT.COM: code, data, heap and stack do not fit one 64 KiB segment")
