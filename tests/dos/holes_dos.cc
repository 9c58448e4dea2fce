// Runs a program in a hole of memory: HOLES KIB PROGRAM makes the largest
// free block a hole of KIB KiB with a guard block of a known pattern right
// above it and every other free block taken, runs PROGRAM there (DOS loads
// a .COM into the largest free block) with this program's own standard
// handles, and then checks the guard. Its exit status is the program's, or
// 99, with the first changed byte's offset on standard output, where the
// guard was written; 98 where the hole cannot be made.
#include <cstdint>
#include <string_view>

#include "dosrt/dos.h"
#include "dosrt/memory.h"

namespace {

using namespace posun;

constexpr std::uint16_t kAllocate = 0x4800;
constexpr std::uint16_t kFree = 0x4900;
constexpr std::uint16_t kExec = 0x4B00;
constexpr std::uint16_t kChildStatus = 0x4D00;
constexpr std::uint16_t kGuardParagraphs = 0x1000;  // 64 KiB
constexpr std::uint8_t kPattern = 0xA5;
constexpr int kGuardWritten = 99;
constexpr int kNoHole = 98;

void Say(std::string_view text) {
  dos::Registers r{.ax = dos::kWrite,
                   .bx = 1,
                   .cx = static_cast<std::uint16_t>(text.size()),
                   .dx = dos::Offset(text.data())};
  (void)dos::Call(r);
}

// INT 21h with ES set to es, for the calls that take a block or a
// parameter block there.
bool CallWithEs(dos::Registers& r, std::uint16_t es) {
  bool carry = false;
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "movw %w[es], %%es\n\t"
      "int $0x21\n\t"
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "popl %%ebp"
      : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di)
      : [es] "rm"(es)
      : "memory");
  return !carry;
}

// A block of paragraphs (48h): its segment, or 0 where DOS has none so large.
std::uint16_t Allocate(std::uint16_t paragraphs) {
  dos::Registers r{.ax = kAllocate, .bx = paragraphs};
  return dos::Call(r) ? r.ax : 0;
}

// The largest free block, taken whole; 0 where none is free.
std::uint16_t AllocateRest() {
  dos::Registers r{.ax = kAllocate, .bx = 0xFFFF};
  if (dos::Call(r)) return r.ax;  // cannot be: 1 MiB
  return r.bx == 0 ? 0 : Allocate(r.bx);
}

void Free(std::uint16_t segment) {
  dos::Registers r{.ax = kFree};
  if (segment != 0) (void)CallWithEs(r, segment);
}

// Fills the 64 KiB at segment with the pattern.
void FillGuard(std::uint16_t segment) {
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[seg], %%es\n\t"
      "xorw %%di, %%di\n\t"
      "movw $0x8000, %%cx\n\t"
      "rep stosw\n\t"
      "popw %%es"
      :
      : [seg] "r"(segment), "a"(kPattern * 0x101)
      : "cx", "di", "memory");
}

// The word at offset at of segment.
std::uint16_t Peek(std::uint16_t segment, std::uint16_t at) {
  std::uint16_t word = 0;
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[seg], %%es\n\t"
      "movw %%es:(%%bx), %0\n\t"
      "popw %%es"
      : "=r"(word)
      : [seg] "r"(segment), "b"(at)
      : "memory");
  return word;
}

// The offset of the first word of the 64 KiB at segment that is not the
// pattern, or 0x10000 where all are. The loader's own words are allowed:
// DOSBox starts a .COM through the top of its segment, where it puts the
// entry point, 100h and the segment, and the zero word that the program's
// RET would return to, also where that lies beyond the program's block.
std::uint32_t FirstChanged(std::uint16_t segment) {
  constexpr std::uint16_t kWord = kPattern * 0x101;
  constexpr std::uint32_t kEnd = 0x10000;
  constexpr std::uint32_t kLoaderWords = 0xFFFA;  // their offset in the program's segment
  for (std::uint32_t at = 0; at < kEnd; at += 2) {
    if (Peek(segment, static_cast<std::uint16_t>(at)) == kWord) continue;
    const std::uint32_t from_program = std::uint32_t{segment} * 16 + at - kLoaderWords;
    const bool loader = at + 6 <= kEnd && from_program % 16 == 0 &&
                        Peek(segment, static_cast<std::uint16_t>(at)) == 0x100 &&
                        Peek(segment, static_cast<std::uint16_t>(at + 2)) == from_program / 16 &&
                        Peek(segment, static_cast<std::uint16_t>(at + 4)) == 0;
    if (!loader) return at;
    at += 4;
  }
  return kEnd;
}

// What EXEC takes: the environment (0: a copy of this program's), the
// command tail and the two FCBs, as far pointers.
struct [[gnu::packed]] ExecBlock {
  std::uint16_t environment = 0;
  std::uint16_t tail_offset = 0;
  std::uint16_t tail_segment = 0;
  std::uint16_t fcb1_offset = 0;
  std::uint16_t fcb1_segment = 0;
  std::uint16_t fcb2_offset = 0;
  std::uint16_t fcb2_segment = 0;
};

char empty_tail[2] = {0, '\r'};
char blank_fcb[37] = {};
char program[80] = {};

// Runs program in the largest free block; its exit status, or -1 where DOS
// does not run it.
int Run() {
  const std::uint16_t cs = dos::CodeSegment();
  ExecBlock block{.tail_offset = dos::Offset(empty_tail),
                  .tail_segment = cs,
                  .fcb1_offset = dos::Offset(blank_fcb),
                  .fcb1_segment = cs,
                  .fcb2_offset = dos::Offset(blank_fcb),
                  .fcb2_segment = cs};
  dos::Registers r{.ax = kExec, .bx = dos::Offset(&block), .dx = dos::Offset(program)};
  if (!CallWithEs(r, cs)) return -1;
  dos::Registers status{.ax = kChildStatus};
  (void)dos::Call(status);
  return status.ax & 0xFF;
}

void SayHex(std::uint32_t value) {
  char digits[5] = {};
  for (int i = 0; i < 5; ++i) digits[i] = "0123456789ABCDEF"[(value >> (16 - 4 * i)) & 0xF];
  Say(std::string_view(digits, 5));
}

}  // namespace

int main() {
  // The command tail: " KIB PROGRAM", its length at 80h.
  const char* psp = nullptr;
  asm("xorl %0, %0" : "=r"(psp));
  const std::string_view args(psp + 0x81, static_cast<std::uint8_t>(psp[0x80]));
  std::size_t i = args.find_first_not_of(' ');
  std::uint16_t kib = 0;
  for (; i < args.size() && args[i] >= '0' && args[i] <= '9'; ++i)
    kib = static_cast<std::uint16_t>(kib * 10 + (args[i] - '0'));
  const std::string_view name = args.substr(args.find_first_not_of(' ', i));
  if (kib == 0 || name.empty() || name.size() >= sizeof program) return kNoHole;
  name.copy(program, name.size());

  std::uint16_t err = 0;
  if (!dos::ReleaseUnusedMemory(err)) return kNoHole;
  const std::uint16_t hole = Allocate(static_cast<std::uint16_t>(kib * 64));
  const std::uint16_t guard = Allocate(kGuardParagraphs);
  const std::uint16_t rest = AllocateRest();
  if (hole == 0 || guard == 0 || guard < hole) return kNoHole;
  FillGuard(guard);
  Free(hole);
  const int status = Run();
  const std::uint32_t changed = FirstChanged(guard);
  Free(guard);
  Free(rest);
  if (status < 0) return kNoHole;
  if (changed < 0x10000) {
    Say("the block above was written at ");
    SayHex(changed);
    Say("\r\n");
    return kGuardWritten;
  }
  return status;
}
