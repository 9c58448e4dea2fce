// The heap: what lies between the program's data and its stack, handed out
// upwards. A block given back is reused only when it is the last one handed
// out; the run asks for little (its answers and its file names) and ends
// soon.
#include <cstddef>
#include <cstdint>
#include <new>
// The declarations of the functions below.
#include <bits/functexcept.h>

#include "dosrt/dos.h"
#include "dosrt/memory.h"

extern "C" [[noreturn]] void _Exit(int status);

namespace posun {
namespace {

constexpr int kNoMemoryStatus = 8;  // DOS's "insufficient memory"

// Room kept for the stack below its top: the deepest run of the DOS table,
// the break key's handler and DOS's own pushes included, took 1.4 KiB of it
// (measured by filling it with a pattern).
constexpr std::uintptr_t kStackSize = 4 * 1024;
constexpr std::uintptr_t kAlign = 4;

std::uintptr_t heap_top = 0;  // where the next block starts; 0 before the first
void (*out_of_memory_stop)() = nullptr;

// n rounded up to whole kAlign; less than n when that wraps round.
constexpr std::uintptr_t RoundUp(std::uintptr_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

[[noreturn]] void OutOfMemory() {
  if (out_of_memory_stop != nullptr) out_of_memory_stop();
  _Exit(kNoMemoryStatus);
}

}  // namespace

}  // namespace posun

extern "C" {
// From the linker script, and set by the start-up: the end of the data and
// the stack's top.
extern char __bss_end[];
std::uintptr_t posun_dos_stack_top;
}

namespace posun {

void dos::SetOutOfMemoryStop(void (*stop)()) { out_of_memory_stop = stop; }

bool dos::ReleaseUnusedMemory(std::uint16_t& err) {
  // The block starts at the PSP, ES's segment throughout the run; it keeps
  // the paragraphs up to the stack's top word.
  constexpr std::uintptr_t kParagraph = 16;
  const auto paragraphs =
      static_cast<std::uint16_t>((posun_dos_stack_top + kAlign + kParagraph - 1) / kParagraph);
  Registers r{.ax = kResizeBlock, .bx = paragraphs};
  if (Call(r)) return true;
  err = r.ax;
  return false;
}

}  // namespace posun

void* operator new(std::size_t size) {
  using namespace posun;
  if (heap_top == 0) heap_top = RoundUp(reinterpret_cast<std::uintptr_t>(__bss_end));
  const std::uintptr_t limit = posun_dos_stack_top - kStackSize;
  const std::uintptr_t rounded = RoundUp(size);
  if (rounded < size || rounded > limit - heap_top) OutOfMemory();
  void* block = reinterpret_cast<void*>(heap_top);
  heap_top += rounded;
  return block;
}

void operator delete(void* block, std::size_t size) noexcept {
  using namespace posun;
  if (reinterpret_cast<std::uintptr_t>(block) + RoundUp(size) == heap_top)
    heap_top = reinterpret_cast<std::uintptr_t>(block);
}

void operator delete(void* /*block*/) noexcept {}

// What libstdc++'s headers call where a hosted library would throw. None can
// arise from the program's own requests but a full heap; each ends the run
// as a failed check does.
namespace std {
void __throw_bad_alloc() { posun::OutOfMemory(); }
void __throw_length_error(const char* /*what*/) { posun::OutOfMemory(); }
// Declared so by libstdc++.
void __throw_out_of_range_fmt(const char* /*format*/, ...) {  // NOLINT(cert-dcl50-cpp)
  posun::OutOfMemory();
}
}  // namespace std
