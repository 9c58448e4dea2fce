// The processor's vectors and the memory's pages on a POSIX system.
#include "shiftpass/cpu.h"

#include <unistd.h>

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
  return false;  // no wider build here, or a Clang build (the fuzzer's)
#endif
}

bool HaveVectors() noexcept {
  // What the build's baseline gives the compiler: SSE2 on x86-64, NEON on
  // arm64, VSX on ppc64el. Debian's i386, armhf, armel, s390x, mips64el and
  // riscv64 baselines have no vector unit that it may use.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__VSX__) || defined(__VX__) || \
    defined(__mips_msa) || defined(__riscv_vector)
  return true;
#else
  return false;
#endif
}

std::int64_t PageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

}  // namespace posun
