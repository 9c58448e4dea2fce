// The old file of a large run is freed by a child after the run ends: the
// child holds nothing but that file, has no terminal, and is gone with the
// run; where no child is made, the run frees the file itself.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

// Large enough to be freed by a child on any file system.
constexpr std::size_t kLarge = std::size_t{4} << 20;

// While it is set, processes orphaned below the test come to it, so that it
// can tell whether one was made and wait for it.
class Freeing : public PosunTest {
 protected:
  void SetUp() override {
    PosunTest::SetUp();
    POSUN_NEEDS_LINUX("a child that frees the old file");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      if (errno == EINVAL) GTEST_SKIP() << "no subreaper here (qemu-user does not pass it on)";
      FAIL() << "subreaper: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    PosunTest::TearDown();
  }

  // Writes f of size bytes and returns the lock line key that /proc/locks
  // shows for it while a run holds it: "MAJ:MIN:INODE".
  std::string MakeFile(std::size_t size) {
    WriteFile("f", Repeated("Free me later, Alice.\n", size).substr(0, size));
    struct stat info = {};
    EXPECT_EQ(stat(Path("f").c_str(), &info), 0);
    char key[64];
    (void)std::snprintf(key, sizeof key, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                        static_cast<unsigned long>(info.st_ino));
    return key;
  }

  // True while some process holds a lock on the file of key: the run's lock
  // stays on the old file until its last descriptor is closed. (Once the
  // file is freed, its inode number may come back with another file.)
  static bool Locked(const std::string& key) {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + key + " ") != std::string::npos) return true;
    return false;
  }

  // Waits up to five seconds for an orphan of the run to end; returns its
  // status, or -1 when none came or it lives on.
  static int ReapOrphan() {
    for (int tries = 0; tries < 500; ++tries) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) return status;
      if (pid < 0 && errno == ECHILD) return -1;
      usleep(10000);
    }
    return -1;
  }
};

// What /proc says of process pid: its open descriptors (the path that
// opens each, and what it names), the entries of stat, and the signals it
// ignores.
std::map<std::string, std::string> Descriptors(pid_t pid) {
  std::map<std::string, std::string> targets;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    targets[entry.path()] = std::filesystem::read_symlink(entry.path(), error).string();
  return targets;
}

std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::vector<std::string> fields;
  std::istringstream after_name(stat.substr(stat.rfind(')') + 2));
  for (std::string field; after_name >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state, [3] the session, [4] the terminal
}

// True while pid runs or waits, not yet a zombie.
bool Alive(pid_t pid) {
  const std::vector<std::string> stat = StatFields(pid);
  return !stat.empty() && stat[0] != "Z";
}

unsigned long long IgnoredSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

TEST_F(Freeing, TheChildHoldsOnlyTheOldFileAndEndsWithTheRun) {
  POSUN_NEEDS_STRACE();
  const std::string text = Repeated("Free me later, Alice.\n", kLarge).substr(0, kLarge);
  // Held as it ends, the run has handed the old file over; the child is
  // slow to let go of the rest, and the run must wait for it. Where
  // close_range is refused, the child closes each descriptor in turn.
  for (const char* slow_close : {"close_range:delay_enter=1000000:when=1",
                                 "close_range:error=ENOSYS:delay_enter=1000000:when=1"}) {
    SCOPED_TRACE(slow_close);
    const std::string key = MakeFile(kLarge);
    pid_t child = -1;
    std::atomic<bool> outlived = false;
    std::thread watchdog;
    RunOptions options;
    options.inject = slow_close;
    const auto at_exit = [&] {
      child = ChildOf(frozen_program_);
      ASSERT_GT(child, 0) << "no child holds the old file";
      // A child that lived on would hold strace, and the test, for ever.
      watchdog = std::thread([child, &outlived] {
        for (int tries = 0; tries < 500 && Alive(child); ++tries) usleep(10000);
        if (Alive(child)) outlived = kill(child, SIGKILL) == 0;
      });
      const std::map<std::string, std::string> held = Descriptors(child);
      ASSERT_EQ(held.size(), 1U) << "the child holds more than the old file as the run ends";
      const auto& [old_file, name] = *held.begin();
      EXPECT_EQ(name, Path("subor.tmp") + " (deleted)");
      const std::vector<std::string> stat = StatFields(child);
      ASSERT_GT(stat.size(), 4U);
      EXPECT_EQ(stat[3], std::to_string(child)) << "a session of its own";
      EXPECT_EQ(stat[4], "0") << "no terminal";
      // Nor the run's current directory, which would keep its file system
      // busy after the run.
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/cwd", error),
                "/");
      const unsigned long long terminal_signals = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) |
                                                  (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGTSTP - 1));
      EXPECT_EQ(IgnoredSignals(child) & terminal_signals, terminal_signals);
      EXPECT_TRUE(Locked(key)) << "the old file is not freed while the run lasts";
      // Nobody can reach the old file by a name, so the run's lease on it went.
      const int writer = open(old_file.c_str(), O_WRONLY | O_NONBLOCK);
      EXPECT_GE(writer, 0) << "leased still: " << strerror(errno);
      if (writer >= 0) close(writer);
    };
    const RunResult run = RunFrozen(kAnswers, {"exit_group", SYS_exit_group, 1}, at_exit, options);
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.out, kPrompts + kDone);
    EXPECT_TRUE(ReadFile("f") == Shifted(text, 3));
    // Once the child is gone nothing holds the old file, and it is freed.
    EXPECT_NE(ReapOrphan(), -1) << "no child came to be reaped";
    if (watchdog.joinable()) watchdog.join();
    EXPECT_FALSE(outlived) << "the child outlived the run";
    EXPECT_EQ(Listing(), "f");
  }
}

// Right after a run on a large file its file system can be unmounted
// within a moment: the child holds nothing of it but the old file, and
// frees that as the run ends.
TEST_F(Freeing, TheFileSystemCanBeUnmountedRightAfterTheRun) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  const std::string mount_point = Path("mnt");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  if (mount("posun-test", mount_point.c_str(), "tmpfs", 0, "size=128m") != 0)
    GTEST_SKIP() << "no tmpfs may be mounted here: " << std::strerror(errno);
  WriteFile("mnt/f", Repeated("Free me later, Alice.\n", 8 * kLarge));
  RunOptions options;
  options.cwd = "mnt";
  const RunResult run = Run(kAnswers, options);
  const auto ended = std::chrono::steady_clock::now();
  int refused = 0;
  while (umount2(mount_point.c_str(), 0) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() - ended < std::chrono::seconds(5)) {
    ++refused;
    usleep(1000);
  }
  const auto busy = std::chrono::steady_clock::now() - ended;
  const bool unmounted = umount2(mount_point.c_str(), MNT_DETACH) != 0 && errno == EINVAL;
  std::printf(
      "busy for %lld ms after the run (%d refusals)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()),
      refused);
  EXPECT_EQ(run.ExitCode(), 0) << run.out;
  EXPECT_TRUE(unmounted) << "still busy five seconds after the run";
  EXPECT_NE(ReapOrphan(), -1) << "no child came to be reaped";
}

// A small file is not worth a child, nor one that keeps another name, and a
// run that cannot make one frees the file at its own end.
TEST_F(Freeing, WithoutAChildTheRunFreesTheFileItself) {
  const struct {
    std::size_t size;
    bool linked;         // the file has a second name, g
    const char* inject;  // for fork's clone; the threads start with clone3
  } cases[] = {
      {1024, false, ""},
      {kLarge, true, ""},
      {kLarge, false, "error=EAGAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes" + (c.linked ? ", linked" : "") + ", clone " +
                 c.inject);
    MakeFile(c.size);
    const std::string text = ReadFile("f");
    unlink(Path("g").c_str());
    if (c.linked) {
      ASSERT_EQ(link(Path("f").c_str(), Path("g").c_str()), 0);
    }
    RunOptions options;
    if (*c.inject != '\0') {
      POSUN_NEEDS_STRACE();
      options.wrapper = StraceInjecting("clone", c.inject);
    }
    const RunResult run = Run(kAnswers, options);
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.out, kPrompts + kDone);
    EXPECT_TRUE(ReadFile("f") == Shifted(text, 3));
    // With the run gone and no child, nothing holds the old file.
    EXPECT_EQ(ReapOrphan(), -1) << "a child was made";
  }
}

// On a kernel before 5.9, or in a sandbox that does not know close_range,
// the child closes what it must close one by one; no call that older
// kernels lack is needed, on a file on either side of the child's
// threshold, and the run ends as the child lets go.
TEST_F(Freeing, CallsThatOlderKernelsLackAreDoneWithout) {
  POSUN_NEEDS_STRACE();
  const struct {
    const char* calls;
    const char* error;
  } refusals[] = {
      {"close_range", "ENOSYS"},
      {"close_range", "EPERM"},
      {kYoungerCalls, "ENOSYS"},
  };
  for (const auto& refused : refusals) {
    for (const std::size_t size : {std::size_t{1024}, kLarge}) {
      SCOPED_TRACE(std::string(refused.calls) + " refused with " + refused.error + ", " +
                   std::to_string(size) + " bytes");
      MakeFile(size);
      const std::string text = ReadFile("f");
      RunOptions options;
      options.wrapper = StraceInjecting(refused.calls, std::string("error=") + refused.error);
      const RunResult run = Run(kAnswers, options);
      EXPECT_EQ(run.ExitCode(), 0);
      EXPECT_EQ(run.out, kPrompts + kDone);
      EXPECT_TRUE(ReadFile("f") == Shifted(text, 3));
      EXPECT_EQ(Listing(), "f");
      // A child for the large file, gone with the run; none for the small.
      if (size == kLarge) {
        EXPECT_NE(ReapOrphan(), -1) << "no child came to be reaped, or it outlived the run";
      } else {
        EXPECT_EQ(ReapOrphan(), -1) << "a child was made";
      }
    }
  }
}

}  // namespace
}  // namespace posun_test
