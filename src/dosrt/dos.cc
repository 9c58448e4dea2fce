#include "dosrt/dos.h"

namespace posun::dos {
namespace {

void (*break_handler)() = nullptr;

}  // namespace

// Called by the INT 23h entry below, on the program's own stack with the
// registers of the interrupted DOS call saved.
extern "C" void posun_dos_on_break() {
  if (break_handler != nullptr) break_handler();
}

// INT 23h: back to C++ with DS and ES set, then IRET, which has DOS carry on
// with the interrupted call. INT 24h: AL = 3, "fail the call" (DOS 3.1 on).
asm(R"(
  .section .text.posun_dos_break_entry,"ax",@progbits
  .globl posun_dos_break_entry
posun_dos_break_entry:
  pushal
  pushw %ds
  pushw %es
  pushw %cs
  popw %ds
  pushw %cs
  popw %es
  cld
  calll posun_dos_on_break
  popw %es
  popw %ds
  popal
  iretw

  .section .text.posun_dos_fail_entry,"ax",@progbits
  .globl posun_dos_fail_entry
posun_dos_fail_entry:
  movb $3, %al
  iretw
)");

extern "C" char posun_dos_break_entry[];
extern "C" char posun_dos_fail_entry[];

bool Call(Registers& r) {
  bool carry = false;
  // DOS keeps BP, DS and ES for most calls but not for all (59h), so they
  // are kept here.
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "int $0x21\n\t"
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "popl %%ebp"
      : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di)
      :
      : "memory");
  return !carry;
}

std::uint16_t CodeSegment() {
  std::uint16_t segment = 0;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}

void ReadFar(std::uint16_t segment, std::uint16_t offset, void* to, std::size_t n) {
  asm volatile(
      "pushw %%ds\n\t"
      "movw %w[segment], %%ds\n\t"
      "rep movsb\n\t"
      "popw %%ds"
      : "+S"(offset), "+D"(to), "+c"(n)
      : [segment] "r"(segment)
      : "memory");
}

FarPointer ListOfLists() {
  FarPointer lists;
  asm volatile(
      "pushw %%es\n\t"
      "movb $0x52, %%ah\n\t"
      "int $0x21\n\t"
      "movw %%es, %w[segment]\n\t"
      "popw %%es"
      : "=b"(lists.offset), [segment] "=r"(lists.segment)
      :
      : "ax", "memory");
  return lists;
}

void CatchBreak(void (*on_break)()) {
  break_handler = on_break;
  // 25h: set the interrupt vector AL to DS:DX; it cannot fail. DOS puts both
  // vectors back from the program's PSP when it ends.
  constexpr std::uint16_t kBreak = 0x23;
  constexpr std::uint16_t kCriticalError = 0x24;
  Registers on_23h{.ax = kSetVector | kBreak, .dx = Offset(posun_dos_break_entry)};
  Registers on_24h{.ax = kSetVector | kCriticalError, .dx = Offset(posun_dos_fail_entry)};
  (void)Call(on_23h);
  (void)Call(on_24h);
}

}  // namespace posun::dos
