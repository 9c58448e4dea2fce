/* posun.com: one 64 KiB segment. DOS loads the image at 100h, behind the
   PSP; the zero-initialized data follow it, then the heap, and the stack
   lies at the segment's top. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SEGMENT_SIZE = 0x10000;
STACK_SIZE = 4K;   /* as memory.cc keeps for the stack */
HEAP_MIN = 4K;     /* the run's answers and names */

SECTIONS {
  . = 0x100;
  .text : {
    KEEP(*(.text.posun_start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  /* The least memory the run needs: the start-up refuses a smaller one. */
  posun_dos_memory_end = __bss_end + HEAP_MIN + STACK_SIZE;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu.*) }
}

/* DOSBox does not hold a program to its segment; the build does. */
ASSERT(posun_dos_memory_end <= SEGMENT_SIZE - 4,
       "posun.com: code, data, heap and stack do not fit one 64 KiB segment")
ASSERT(SIZEOF(.init_array) % 4 == 0, "posun.com: a broken constructor table")
