// The system calls that the C library makes for a function, by the names
// that strace gives them and the numbers they have on the build's own
// architecture: the tests hold and count calls by both.
#pragma once

#include <sys/syscall.h>

#include <string>

namespace posun_test {

/// A system call as strace names it here, and its number here.
struct SystemCall {
  const char* name;
  long number;
};

/// What fstatat, fstat and lstat call: newfstatat where the architecture
/// has it; on a 32-bit one, with 64-bit times, statx.
#if __SIZEOF_POINTER__ == 8
inline constexpr SystemCall kStatCall = {"newfstatat", SYS_newfstatat};
#else
inline constexpr SystemCall kStatCall = {"statx", SYS_statx};
#endif

/// What unlink calls: unlinkat where there is no unlink (arm64, riscv64).
#if defined(SYS_unlink)
inline constexpr SystemCall kUnlinkCall = {"unlink", SYS_unlink};
#else
inline constexpr SystemCall kUnlinkCall = {"unlinkat", SYS_unlinkat};
#endif

/// What fcntl calls: fcntl64 on a 32-bit architecture.
#if defined(SYS_fcntl64)
inline constexpr SystemCall kFcntlCall = {"fcntl64", SYS_fcntl64};
#else
inline constexpr SystemCall kFcntlCall = {"fcntl", SYS_fcntl};
#endif

/// What sync_file_range calls: its arguments reordered on arm and powerpc.
#if defined(SYS_sync_file_range)
inline constexpr SystemCall kSyncRangeCall = {"sync_file_range", SYS_sync_file_range};
#elif defined(SYS_sync_file_range2)
inline constexpr SystemCall kSyncRangeCall = {"sync_file_range2", SYS_sync_file_range2};
#else
inline constexpr SystemCall kSyncRangeCall = {"arm_sync_file_range", SYS_arm_sync_file_range};
#endif

/// The name that x86-64 gives the call that strace names `name` here (for an
/// ioctl, "ioctl:REQUEST"), so that one table of the run's calls serves
/// every architecture.
std::string X86Name(const std::string& name);

/// The calls of Linux 4.19 and later that the run or the C library may make,
/// for strace's -e: a run must do without each of them, as on an older kernel.
extern const char* const kYoungerCalls;

}  // namespace posun_test
