// The system frees an unlinked file's blocks at its last close, and for a
// large file that takes a while: about 0.2 s per GiB in memory and more on a
// disk. A child that holds the file's descriptor past the run's end takes
// that time off the run, so that the prompt comes back as soon as the file
// holds its new content.
#include "shiftpass/freeing-posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <initializer_list>

namespace posun {
namespace {

// Freeing costs little in memory and more on a disk, whose file system
// updates its journal and block maps too. Below these many blocks (512-byte
// units) a fork costs more than the freeing it saves.
constexpr blkcnt_t kInMemoryBlocks = blkcnt_t{2} << 20 >> 9;
constexpr blkcnt_t kOnDiskBlocks = blkcnt_t{256} << 10 >> 9;

// True when fd's file lies in memory; a file system that cannot be told
// counts as a disk.
bool InMemory(int fd) {
  struct statfs fs = {};
  if (fstatfs(fd, &fs) != 0) return false;
  // The magic numbers are 32 bits; f_type is a signed int on 32-bit systems.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// Ignores the signals that a terminal sends.
void IgnoreTerminal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
    (void)sigaction(signal, &ignore, nullptr);
}

// Closes every descriptor but keep. Kernels before 5.9 have no close_range,
// and a sandbox may refuse it; there each possible descriptor is closed in
// turn, up to the limit that no descriptor of the process can exceed.
void CloseAllBut(int keep) {
  const auto below = static_cast<unsigned>(keep);
  const bool low_closed = keep == 0 || close_range(0, below - 1, 0) == 0;
  if (low_closed && close_range(below + 1, UINT_MAX, 0) == 0) return;
  struct rlimit limit = {};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  for (rlim_t fd = 0; fd < end && fd <= INT_MAX; ++fd)
    if (fd != below) (void)close(static_cast<int>(fd));
}

// The child: keeps nothing of the run's but fd, so that it holds no lock on
// a live file, no terminal, no output and no directory (its own is the
// root, so that it keeps no other file system busy), and dies with the run,
// its last close of fd freeing the file. Letting go of the rest closes the
// write end of the pipe that the run waits on. Only async-signal-safe calls, since the
// run had threads. Nothing can be reported from here: on a failure it ends,
// and the file is freed then.
[[noreturn]] void FreeWhenRunEnds(int fd, pid_t run) {
  (void)setsid();
  if (chdir("/") < 0) _exit(0);
  IgnoreTerminal();
  const bool dies_with_run = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
  CloseAllBut(fd);
  // The run may have ended before the death signal was asked for.
  if (dies_with_run && getppid() == run)
    for (;;) pause();
  _exit(0);
}

}  // namespace

bool WorthFreeingLater(int fd, blkcnt_t blocks) {
  return blocks >= kInMemoryBlocks || (blocks >= kOnDiskBlocks && !InMemory(fd));
}

bool FreeAfterRun(int fd) {
  std::array<int, 2> let_go = {};
  if (pipe2(let_go.data(), O_CLOEXEC) < 0) return false;
  const pid_t run = getpid();
  const pid_t child = fork();
  if (child == 0) FreeWhenRunEnds(fd, run);
  // The run ends only once the child holds nothing else, so that no lock,
  // terminal or output of the run outlives it: the pipe's end tells. Where
  // the run could not let go of its own write end, no end would come.
  const bool closed = close(let_go[1]) == 0;
  char byte = 0;
  while (child > 0 && closed && read(let_go[0], &byte, 1) < 0 && errno == EINTR) {
  }
  (void)close(let_go[0]);
  return child > 0;
}

}  // namespace posun
