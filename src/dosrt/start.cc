// The start and end of a .COM program: DOS loads it at offset 100h of one
// segment, behind its PSP, with SP at the top of that segment. The start-up
// clears the zero-initialized data, which DOS does not, runs the static
// constructors and main, and ends with main's status.
#include <cstdint>
#include <cstdlib>

#include "dosrt/dos.h"

extern "C" {

// From the linker script.
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

// Static destructors are never run: the run ends through _Exit, with its
// output written out and its files left to DOS to close.
void* __dso_handle = nullptr;
int __cxa_atexit(void (* /*destructor*/)(void*), void* /*object*/, void* /*dso*/) { return 0; }

void posun_dos_init() {
  for (void (**constructor)() = __init_array_start; constructor != __init_array_end; ++constructor)
    (*constructor)();
}

void _Exit(int status) {
  using namespace posun::dos;
  Registers end{.ax = static_cast<std::uint16_t>(kExit | (status & 0xFF))};
  (void)Call(end);
  __builtin_unreachable();
}

}  // extern "C"

// The stack lies at the top of the program's block, or of its segment where
// the block is larger: DOS's EXEC sets SP to the segment's top whatever the
// block holds, and DOSBox loads a .COM into any block the file fits. The
// block's end, as a segment, is in the PSP at offset 2. Below the stack
// there must be room for the data behind the image and the heap; where
// there is not, the run ends with 8, DOS's "insufficient memory", in the
// program's error line, before it has done anything else. (SP is moved
// first all the same: the error line's DOS call pushes onto the stack.)
asm(R"(
  .section .text.posun_start,"ax",@progbits
  .globl _start
_start:
  cld
  movzwl 2, %edx
  movw %cs, %ax
  movzwl %ax, %eax
  subl %eax, %edx
  movl $0x10000, %eax
  cmpl $0x1000, %edx
  jae 4f
  movl %edx, %eax
  shll $4, %eax
4:
  subl $4, %eax
  movl %eax, %esp
  cmpl $posun_dos_memory_end, %eax
  jb 1f
  movw $__bss_start, %di
  movw $__bss_end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  movl %esp, posun_dos_stack_top
  calll posun_dos_init
  calll main
  pushl %eax
  calll _Exit
1:
  movw $0x4000, %ax
  movw $1, %bx
  movw $(2f - 3f), %cx
  movw $3f, %dx
  int $0x21
  movw $0x4C08, %ax
  int $0x21

  .section .rodata.posun_start,"a",@progbits
3:
  .ascii "Runtime error 008 at 0008:0000.\r\n"
2:
)");
