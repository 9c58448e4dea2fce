// The processor's vectors on a POSIX system: what glibc's loader found.
#include "shiftpass/cpu.h"

// glibc's header spells bool as C's _Bool, which GCC alone takes in C++.
#if defined(__x86_64__) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

namespace posun {

bool HaveWideVectors() noexcept {
#if defined(__x86_64__) && !defined(__clang__)
  // The loader has asked the processor already; this reads its answer.
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return false;  // a Clang build (the fuzzer's) keeps to the plain loop
#endif
}

bool HaveVectors() noexcept { return true; }

}  // namespace posun
