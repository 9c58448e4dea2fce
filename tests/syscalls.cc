#include "syscalls.h"

#include <map>

namespace posun_test {

std::string X86Name(const std::string& name) {
  // 32-bit architectures name the calls with 64-bit offsets, times and
  // user ids apart, and the flag ioctls by their size there; arm64 and
  // riscv64 have only the *at forms and renameat2. An ioctl or fcntl comes
  // as "call:REQUEST".
  static const std::map<std::string, std::string> kAliases = {
      {"_llseek", "lseek"},
      {"arm_sync_file_range", "sync_file_range"},
      {"fchown32", "fchown"},
      {"fcntl64", "fcntl"},
      {"fstat64", "newfstatat"},
      {"fstatat64", "newfstatat"},
      {"fstatfs64", "fstatfs"},
      {"ftruncate64", "ftruncate"},
      {"geteuid32", "geteuid"},
      {"ioctl:FS_IOC32_GETFLAGS", "ioctl:FS_IOC_GETFLAGS"},
      {"ioctl:FS_IOC32_SETFLAGS", "ioctl:FS_IOC_SETFLAGS"},
      {"mmap2", "mmap"},
      {"rt_sigtimedwait_time64", "rt_sigtimedwait"},
      {"statx", "newfstatat"},
      {"sync_file_range2", "sync_file_range"},
      {"unlinkat", "unlink"},
  };
  const auto alias = kAliases.find(name);
  return alias == kAliases.end() ? name : alias->second;
}

// Each with the kernel that brought it: clone3 5.3, openat2 5.6,
// faccessat2 5.8, close_range 5.9, epoll_pwait2 5.11, futex_waitv 5.16; the
// pidfd calls 5.1 to 5.6; and the 64-bit time calls of 32-bit
// architectures, 5.1.
const char* const kYoungerCalls =
    "clone3,openat2,faccessat2,close_range,epoll_pwait2,futex_waitv,pidfd_open,pidfd_send_signal,"
    "pidfd_getfd"
#if __SIZEOF_POINTER__ == 4
    ",clock_gettime64,clock_nanosleep_time64,futex_time64,ppoll_time64,pselect6_time64,"
    "rt_sigtimedwait_time64,utimensat_time64"
#endif
    ;

}  // namespace posun_test
