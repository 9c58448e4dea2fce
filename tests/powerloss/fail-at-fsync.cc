// Preloaded into the program in the guest: right before its Nth fsync
// (N from PL_FAIL_AT), `plguest fail` makes the disk under the file system
// fail every write and flush from then on, as a disk that dies in the
// middle of the replacement does.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

extern "C" int fsync(int fd) {
  static std::atomic<int> calls{0};
  using Call = int (*)(int);
  static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fsync"));
  const char* at = std::getenv("PL_FAIL_AT");
  if (at != nullptr && ++calls == std::strtol(at, nullptr, 10)) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/plguest", "plguest", "fail", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) std::abort();
  }
  return real(fd);
}
