// Others act between any two of the run's calls: other users in the current
// directory, other programs that write or save the file, a name swapped for
// a link. Each race is frozen at the one call where it matters, so that each
// case has one right outcome.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

class Safety : public PosunTest {
 public:
  using PosunTest::Path;
  using PosunTest::WriteFile;
};

TEST_F(Safety, CurrentDirectoryThatOthersCanChangeIsRefused) {
  POSUN_NEEDS_LINUX("permission bits and owners");
  struct Case {
    const char* what;
    mode_t mode;
    bool owned_by_nobody;  // the directory
    bool file_of_nobody;   // the named file
    int exit_code;
  };
  const Case cases[] = {
      {"private", 0700, false, false, 0},
      {"others may read", 0755, false, false, 0},
      {"group may write", 0775, false, false, 5},
      {"anyone may write", 0777, false, false, 5},
      {"sticky, the copy is this user's", 01777, false, false, 0},
      {"sticky, the copy would be another user's", 01777, false, true, 5},
      {"another user's", 0755, true, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.owned_by_nobody || c.file_of_nobody) && !RunningAsRoot()) continue;
    RemoveTree(Path("cwd"));
    ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
    ASSERT_EQ(chmod(Path("cwd").c_str(), c.mode), 0);
    if (c.owned_by_nobody) {
      ASSERT_EQ(chown(Path("cwd").c_str(), kNobody, kNobody), 0);
    }
    WriteFile("f", kText);
    if (c.file_of_nobody) {
      ASSERT_EQ(chown(Path("f").c_str(), kNobody, kNobody), 0);
    }
    RunOptions options;
    options.cwd = "cwd";
    const RunResult run = Run(Path("f") + "\n3\nz\n\n", options);
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    EXPECT_EQ(ReadFile("f"), c.exit_code == 0 ? kEncoded : kText);
    EXPECT_TRUE(Names(Path("cwd")).empty()) << "nothing is created or left there";
  }
}

TEST_F(Safety, ScratchFileReplacedBeforeTheRenameIsPutBack) {
  POSUN_NEEDS_STRACE();
  // Held right before the last look at the scratch name.
  WriteFile("f", kText);
  const int last_look = NthCall(kAnswers, kStatCall.name, "\"subor.tmp\"", 2);
  ASSERT_GT(last_look, 0);
  WriteFile("f", kText);
  const RunResult run = RunFrozen(kAnswers, {kStatCall.name, kStatCall.number, last_look}, [this] {
    WriteFile("intruder", "not the copy\n");
    ASSERT_EQ(rename(Path("intruder").c_str(), Path("subor.tmp").c_str()), 0);
  });
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
  EXPECT_EQ(ReadFile("f"), kText);
  EXPECT_EQ(Mode(Path("f")), 0644U) << "its mode is given back";
  EXPECT_EQ(ReadFile("subor.tmp"), "not the copy\n");
}

TEST_F(Safety, SaveByRenameJustBeforeTheExchangeWins) {
  POSUN_NEEDS_STRACE();
  WriteFile("f", kText);
  const RunResult run = RunFrozen(kAnswers, {"renameat2", SYS_renameat2}, [this] {
    WriteFile("f.new", "saved by an editor\n");
    ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
  });
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), "saved by an editor\n");
  EXPECT_EQ(ReadFile("subor.tmp"), kEncoded) << "the copy of what was read";
}

TEST_F(Safety, SaveByRenameJustAfterTheExchangeWins) {
  POSUN_NEEDS_STRACE();
  // Held where the run looks at what the exchange brought out: a save by
  // another program now replaces the copy under the name, and is newest.
  WriteFile("f", kText);
  const int after_exchange = NthCall(kAnswers, kStatCall.name, "\"subor.tmp\"", 3);
  ASSERT_GT(after_exchange, 0);
  WriteFile("f", kText);
  RunResult run = RunFrozen(kAnswers, {kStatCall.name, kStatCall.number, after_exchange}, [this] {
    WriteFile("f.new", "saved by an editor\n");
    ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
  });
  EXPECT_EQ(ReadFile("f"), "saved by an editor\n");
  // The old file, in its own directory, as reachable as it was under its name.
  EXPECT_EQ(ReadFile("subor.tmp"), kText);
  EXPECT_EQ(Mode(Path("subor.tmp")), 0644U);
  EXPECT_EQ(run.ExitCode(), 5);
}

TEST_F(Safety, WriteIntoTheCopyBeforeTheExchangeStopsTheRun) {
  POSUN_NEEDS_STRACE();
  // Held at the copy's sync before the exchange: a program that writes into
  // subor.tmp now would have its bytes put under the name.
  WriteFile("f", kText);
  const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync, 1}, [this] {
    const int fd = open(Path("subor.tmp").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "P.S.\n", 5), 5);
    ASSERT_EQ(close(fd), 0);
  });
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), kText);
  EXPECT_FALSE(Exists("subor.tmp")) << "a copy that another program wrote into is removed";
}

TEST_F(Safety, WriterThatOpensTheOldFileLateGetsItBack) {
  POSUN_NEEDS_STRACE();
  // A program that looked the name up before the exchange opens the old
  // file only once the copy stands in its place, while the run syncs the
  // directory: the old file goes back under the name, with what it wrote.
  WriteFile("f", kText);
  pid_t writer = -1;
  const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync, 3}, [&] {
    writer = fork();
    if (writer == 0) {
      const int fd = open(Path("subor.tmp").c_str(), O_WRONLY | O_APPEND);
      _exit(fd >= 0 && write(fd, "P.S.\n", 5) == 5 && close(fd) == 0 ? 0 : 1);
    }
  });
  EXPECT_EQ(ExitCodeOf(Wait(writer)), 0);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), kText + "P.S.\n");
  EXPECT_EQ(Mode(Path("f")), 0644U);
  EXPECT_EQ(ReadFile("subor.tmp"), kEncoded);
  EXPECT_EQ(Mode(Path("subor.tmp")), 0600U) << "the copy is private again";
}

TEST_F(Safety, OldFileIsPrivateWhileItStandsUnderTheScratchName) {
  POSUN_NEEDS_STRACE();
  // Run from another directory, whose scratch name others may reach where
  // they could not reach the file. (In the file's own directory the old
  // file is as reachable under either name, and keeps its mode.)
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  RunOptions options;
  options.cwd = "cwd";
  const std::string answers = Path("f") + "\n3\nz\n\n";
  WriteFile("f", kText, 0644);
  const int commit = NthCall(answers, kUnlinkCall.name, "\"subor.tmp\"", 1, options);
  ASSERT_GT(commit, 0);
  WriteFile("f", kText, 0644);
  const RunResult run = RunFrozen(
      answers, {kUnlinkCall.name, kUnlinkCall.number, commit},
      [this] {
        EXPECT_EQ(ReadFile("cwd/subor.tmp"), kText);
        EXPECT_EQ(Mode(Path("cwd/subor.tmp")), 0600U);
        EXPECT_EQ(ReadFile("f"), kEncoded);
        EXPECT_EQ(Mode(Path("f")), 0644U) << "the copy in place, with the file's mode";
      },
      options);
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(Mode(Path("f")), 0644U);
  EXPECT_EQ(Listing(), "cwd f");
}

TEST_F(Safety, NothingButASyncFailsAfterTheRename) {
  POSUN_NEEDS_LINUX("a limit on open files");
  // With too few descriptors the run fails before the rename, never after.
  bool refused = false;
  for (rlim_t limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
    WriteFile("f", kText);
    unlink(Path("subor.tmp").c_str());
    RunOptions options;
    options.open_files_limit = limit;
    const RunResult run = Run(kAnswers, options);
    ASSERT_TRUE(run.ExitCode() == 0 || run.ExitCode() == 4) << run.out;
    EXPECT_EQ(ReadFile("f"), run.ExitCode() == 0 ? kEncoded : kText);
    refused = refused || run.ExitCode() == 4;
    if (limit == 12) {
      EXPECT_EQ(run.ExitCode(), 0);
    }
  }
  EXPECT_TRUE(refused);
}

TEST_F(Safety, NonBlockingInputIsWaitedFor) {
  POSUN_NEEDS_LINUX("a non-blocking pipe");
  WriteFile("f", kText);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || chdir(dir_.c_str()) < 0) _exit(127);
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(127);
    execl(POSUN_BIN, "posun", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  (void)signal(SIGPIPE, SIG_IGN);  // a run that gave up must fail the test, not end it
  // The answers come a little at a time, as typed.
  for (const char* part : {"f\n", "3\n", "z\n", "\n"}) {
    usleep(100000);
    ASSERT_EQ(write(in[1], part, std::strlen(part)), static_cast<ssize_t>(std::strlen(part)));
  }
  close(in[1]);
  EXPECT_EQ(ExitCodeOf(Wait(pid)), 0);
  EXPECT_EQ(ReadFile("f"), kEncoded);
}

TEST_F(Safety, NonBlockingOutputIsWaitedFor) {
  POSUN_NEEDS_LINUX("a non-blocking pipe");
  WriteFile("f", kText);
  WriteFile("answers", kAnswers);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  // Full before the run writes a byte, so that its first write finds no room.
  const std::string filler(4096, '.');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(out[1], filler.data(), filler.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  const pid_t pid = Start("answers", out[1]);
  close(out[1]);
  usleep(200000);
  std::string got;
  std::array<char, 4096> buffer;
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(out[0]);
  EXPECT_EQ(ExitCodeOf(Wait(pid)), 0);
  EXPECT_EQ(got.substr(filled), kPrompts + kDone);
  EXPECT_EQ(ReadFile("f"), kEncoded);
}

TEST_F(Safety, FileOpenForWritingElsewhereIsRefused) {
  POSUN_NEEDS_LINUX("leases");
  struct Case {
    const char* what;
    bool mapped;  // through a shared writable mapping, the descriptor closed
  };
  for (const Case c : {Case{"an open descriptor", false}, Case{"a shared mapping", true}}) {
    SCOPED_TRACE(c.what);
    WriteFile("f", kText);
    const int fd = open(Path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = MAP_FAILED;
    if (c.mapped) {
      map = mmap(nullptr, kText.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED);
      static_cast<char*>(map)[0] = 'a';  // a dirty page, whose next writes change no time
      close(fd);
    }
    const RunResult run = Run(kAnswers);
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
    // What the other program writes now still lands in the file.
    if (c.mapped) {
      static_cast<char*>(map)[1] = 'T';
      ASSERT_EQ(munmap(map, kText.size()), 0);
    } else {
      ASSERT_EQ(pwrite(fd, "aT", 2, 0), 2);
      close(fd);
    }
    EXPECT_EQ(ReadFile("f"), "aTtack at dawn!\n");
    EXPECT_EQ(Listing(), "f");
  }
}

// A loop-mounted ext4 whose inodes are 128 bytes, so that its times have
// whole seconds; "" where it cannot be had.
std::string MountWholeSecondFileSystem(const std::string& dir) {
  const std::string image = dir + "/ext4.img";
  std::string mount_point = dir + "/mnt";
  if (mkdir(mount_point.c_str(), 0700) < 0 ||
      !Succeeds({"mkfs.ext4", "-q", "-F", "-I", "128", image, "8M"}) ||
      !Succeeds({"mount", "-o", "loop", image, mount_point}))
    return "";
  return mount_point;
}

TEST_F(Safety, WriteDuringThePassStopsTheRun) {
  POSUN_NEEDS_STRACE();
  struct Case {
    const char* what;
    bool whole_seconds;
  };
  for (const Case c : {Case{"this file system", false}, Case{"whole-second times", true}}) {
    SCOPED_TRACE(c.what);
    const std::string outer = dir_;
    std::string mounted;
    if (c.whole_seconds) {
      if (!RunningAsRoot()) {
        std::printf("whole-second times: mounting needs root; not tried\n");
        continue;
      }
      mounted = MountWholeSecondFileSystem(dir_);
      if (mounted.empty()) {
        std::printf("whole-second times: no loop device or mkfs.ext4 here; not tried\n");
        continue;
      }
      dir_ = mounted;
    }
    WriteFile("f", kText);
    pid_t writer = -1;
    // A write of the same size, in the same second, while the copy is made.
    const RunResult run = RunFrozen(kAnswers, {"pwrite64", SYS_pwrite64},
                                    [&] { writer = StartWriter(Path("f"), "Retreat at dawn\n"); });
    EXPECT_EQ(ExitCodeOf(Wait(writer)), 0);
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_EQ(ReadFile("f"), "Retreat at dawn\n");
    if (!mounted.empty()) {
      dir_ = outer;
      umount(mounted.c_str());
    }
  }
}

TEST_F(Safety, NoOtherFileIsOpenedForTheName) {
  POSUN_NEEDS_STRACE();
  // The name is swapped for a link to a FIFO right as it is opened; the FIFO
  // stands for any device, which opening could act on.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  WriteFile("f", kText);
  const int open_f = NthCall(kAnswers, "openat", "\"f\"");
  ASSERT_GT(open_f, 0);
  WriteFile("f", kText);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Path("fifo").c_str(), IN_OPEN), 0);
  const RunResult run = RunFrozen(kAnswers, {"openat", SYS_openat, open_f}, [this] {
    ASSERT_EQ(symlink("fifo", Path("link").c_str()), 0);
    ASSERT_EQ(rename(Path("link").c_str(), Path("f").c_str()), 0);
  });
  EXPECT_EQ(run.ExitCode(), 5);
  char events[256];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the FIFO was opened";
  close(watch);
}

TEST_F(Safety, CopyThatCannotBeRenamedStaysPrivate) {
  POSUN_NEEDS_LINUX("bind mounts");
  if (!RunningAsRoot()) GTEST_SKIP() << "a bind mount needs root";
  // One file system, two mounts: the rename between them fails.
  ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("bound").c_str(), 0755), 0);
  if (mount(Path("real").c_str(), Path("bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  WriteFile("real/f", kText, 0644);
  const RunResult run = Run("bound/f\n3\nz\n\n");
  umount(Path("bound").c_str());
  EXPECT_EQ(run.ExitCode(), 17);
  EXPECT_EQ(ReadFile("real/f"), kText);
  EXPECT_EQ(ReadFile("subor.tmp"), kEncoded);
  EXPECT_EQ(Mode(Path("subor.tmp")), 0600U);
}

TEST_F(Safety, AnotherRunsLockStopsTheRun) {
  POSUN_NEEDS_LINUX("flock");
  for (const char* held : {"f", "subor.tmp"}) {
    SCOPED_TRACE(std::string("a run holds ") + held);
    WriteFile("f", kText);
    WriteFile("subor.tmp", "another run's copy");
    const int fd = open(Path(held).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const RunResult run = Run(kAnswers);
    close(fd);
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, 5));
    EXPECT_EQ(ReadFile("f"), kText);
    EXPECT_EQ(ReadFile("subor.tmp"), "another run's copy");
  }
}

TEST_F(Safety, ChangesByOtherProgramsDuringThePassAreKept) {
  POSUN_NEEDS_STRACE();
  WriteFile("victim", "another user's secret\n", 0600);
  struct Case {
    const char* what;
    std::function<void(Safety&)> change;
    std::string expected;  // what f holds in the end
  };
  const Case cases[] = {
      {"an appender",
       [](Safety& t) {
         const int fd = open(t.Path("f").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "P.S.\n", 5), 5);
         close(fd);
       },
       kText + "P.S.\n"},
      {"a save that replaces the file",
       [](Safety& t) {
         t.WriteFile("f.new", "saved by another program\n");
         ASSERT_EQ(rename(t.Path("f.new").c_str(), t.Path("f").c_str()), 0);
       },
       "saved by another program\n"},
      {"a symbolic link swapped in",
       [](Safety& t) {
         ASSERT_EQ(symlink("victim", t.Path("f.new").c_str()), 0);
         ASSERT_EQ(rename(t.Path("f.new").c_str(), t.Path("f").c_str()), 0);
       },
       "another user's secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Path("subor.tmp").c_str());
    unlink(Path("f").c_str());
    WriteFile("f", kText);
    pid_t other = -1;
    // Another program acts while the copy is written, and waits for the
    // lease break where it opens the file.
    const RunResult run = RunFrozen(kAnswers, {"pwrite64", SYS_pwrite64}, [&] {
      other = fork();
      if (other == 0) {
        c.change(*this);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      }
    });
    EXPECT_EQ(ExitCodeOf(Wait(other)), 0);
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_EQ(ReadFile("f"), c.expected);
    EXPECT_EQ(ReadFile("victim"), "another user's secret\n") << "never rewritten";
  }
}

TEST_F(Safety, ModeChangedDuringThePassIsKept) {
  POSUN_NEEDS_STRACE();
  // A change of mode shows in the change time alone, which stops the run
  // before anything is renamed.
  WriteFile("f", kText, 0644);
  RunOptions options;
  options.traced = "renameat2,rename";
  const RunResult run = RunFrozen(
      kAnswers, {"pwrite64", SYS_pwrite64},
      [this] { ASSERT_EQ(chmod(Path("f").c_str(), 0640), 0); }, options);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), kText);
  EXPECT_EQ(Mode(Path("f")), 0640U);
  EXPECT_EQ(run.trace.find("rename"), std::string::npos) << run.trace;
}

TEST_F(Safety, ARunAtWorkKeepsItsScratchFile) {
  POSUN_NEEDS_STRACE();
  WriteFile("f", kText);
  WriteFile("g", kText);
  RunResult second;
  // While the first run writes its copy, a second one in the same directory
  // finds that copy locked, and leaves it.
  const RunResult first =
      RunFrozen(kAnswers, {"pwrite64", SYS_pwrite64}, [&] { second = Run("g\n3\nz\n\n"); });
  EXPECT_EQ(second.ExitCode(), 5);
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), kEncoded);
  EXPECT_EQ(ReadFile("g"), kText);
}

TEST_F(Safety, ScratchNameTakenRightBeforeItIsCreatedIsNotWrittenThrough) {
  POSUN_NEEDS_STRACE();
  WriteFile("victim", "another user's secret\n", 0644);
  WriteFile("f", kText);
  const int create = NthCall(kAnswers, "openat", "\"subor.tmp\", O_RDWR|O_CREAT");
  ASSERT_GT(create, 0);
  WriteFile("f", kText);
  const RunResult run = RunFrozen(kAnswers, {"openat", SYS_openat, create}, [this] {
    ASSERT_EQ(symlink("victim", Path("subor.tmp").c_str()), 0);
  });
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("victim"), "another user's secret\n");
  EXPECT_EQ(ReadFile("f"), kText);
}

TEST_F(Safety, WhereNoExchangeCanBeHadTheCopyIsRenamedOverTheFile) {
  POSUN_NEEDS_STRACE();
  WriteFile("f", kText, 0640);
  RunOptions options;
  options.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"};
  const RunResult run = Run(kAnswers, options);
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), kEncoded);
  EXPECT_EQ(Mode(Path("f")), 0640U);
  EXPECT_EQ(Listing(), "f");
}

TEST_F(Safety, ScratchNameThatLinksToTheFileIsRefused) {
  POSUN_NEEDS_LINUX("symbolic links");
  WriteFile("f", kText);
  ASSERT_EQ(symlink("f", Path("subor.tmp").c_str()), 0);
  const RunResult run = Run("subor.tmp\n3\nz\n\n");
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f"), kText);
  struct stat link = {};
  ASSERT_EQ(lstat(Path("subor.tmp").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
}

}  // namespace
}  // namespace posun_test
