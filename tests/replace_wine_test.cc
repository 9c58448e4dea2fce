// The Windows build's replacement, under Wine, with the prefix's wineserver
// run under strace: Wine's file server makes the renames that the program
// asks for, so failing or holding them there fails or holds the program's
// own steps. Whatever fails, and wherever the run dies, the name holds the
// old file or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixture.h"

namespace posun_test {
namespace {

const std::string kOld = "Hello World\n";
const std::string kNew = "Khoor Zruog\n";

class WineReplace : public PosunTest {
 protected:
  void SetUp() override {
    PosunTest::SetUp();
    POSUN_NEEDS_STRACE();
    setenv("POSUN_TEST_WINEPREFIX", POSUN_TRACED_PREFIX, 1);
    StopServer();
  }
  void TearDown() override {
    StopServer();
    PosunTest::TearDown();
  }

  // Starts the prefix's wineserver under strace with inject for its rename
  // calls, or tracing the calls given with no inject, and waits until it
  // takes clients.
  void StartServer(const std::string& inject,
                   const std::string& calls = "rename,renameat,renameat2") {
    const std::string trace = dir_ + ".server";
    server_ = fork();
    if (server_ == 0) {
      setenv("WINEPREFIX", POSUN_TRACED_PREFIX, 1);
      const std::string traced = "trace=" + calls;
      const std::string injected = "inject=" + calls + ":" + inject;
      if (inject.empty())
        execlp("strace", "strace", "-f", "--seccomp-bpf", "-o", trace.c_str(), "-e", traced.c_str(),
               POSUN_WINESERVER, "-f", "-p5", static_cast<char*>(nullptr));
      else
        execlp("strace", "strace", "-f", "--seccomp-bpf", "-o", trace.c_str(), "-e", traced.c_str(),
               "-e", injected.c_str(), POSUN_WINESERVER, "-f", "-p5", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The server takes clients once it has made its socket; a client that
    // came earlier would start a server of its own. Strace starts it late
    // on a busy machine.
    for (int i = 0; i < 2000 && !HasSocket(ChildOf(server_)); ++i) usleep(10000);
    usleep(500000);  // and until it is set up
  }

  // True when process pid has a socket open.
  static bool HasSocket(pid_t pid) {
    if (pid <= 0) return false;
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      const auto target = std::filesystem::read_symlink(fd.path(), error);
      if (!error && target.native().rfind("socket:", 0) == 0) return true;
    }
    return false;
  }

  // Stops the server and removes its trace, which it first puts in trace
  // when one is given.
  void StopServer(std::string* trace = nullptr) {
    const pid_t killer = fork();
    if (killer == 0) {
      setenv("WINEPREFIX", POSUN_TRACED_PREFIX, 1);
      execl(POSUN_WINESERVER, "wineserver", "-k", static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)Wait(killer);
    if (server_ > 0) (void)Wait(server_);
    server_ = -1;
    if (trace != nullptr) {
      std::ifstream in(dir_ + ".server");
      trace->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink((dir_ + ".server").c_str());
  }

  // Waits until the server stands in a rename call, held there by strace;
  // false when the run ends first, or after half a minute.
  [[nodiscard]] bool ServerRenames(pid_t run) const {
    for (int i = 0; i < 6000; ++i) {
      siginfo_t ended = {};
      if (waitid(P_PID, static_cast<id_t>(run), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == run)
        return false;
      const std::string call = SystemCallOf(ChildOf(server_));
      // rename, renameat and renameat2 on x86-64.
      for (const char* number : {"82 ", "264 ", "316 "})
        if (call.rfind(number, 0) == 0) return true;
      usleep(5000);
    }
    return false;
  }

  // True when the file f holds its old or its new content.
  ::testing::AssertionResult FileIsWhole() {
    const std::string now = ReadFile("f");
    if (now == kOld || now == kNew) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "f holds \"" << now << "\"; the directory holds " << Listing();
  }

  pid_t server_ = -1;
};

TEST_F(WineReplace, AFailedRenameLeavesTheFile) {
  for (const char* fault : {"error=EIO:when=1", "error=EACCES:when=1", "error=EIO:when=2"}) {
    SCOPED_TRACE(fault);
    WriteFile("f", kOld);
    StartServer(fault);
    const RunResult run = Run(kAnswers);
    StopServer();
    EXPECT_TRUE(FileIsWhole());
    if (run.ExitCode() != 0) {
      EXPECT_EQ(ReadFile("f"), kOld) << "a failure keeps the old file";
    }
    unlink(Path("subor.tmp").c_str());
  }
}

// Each rename that the run has the server make, held there while the run
// is killed: the server completes it, and the run takes no further step.
TEST_F(WineReplace, ARunKilledDuringEachRenameLeavesTheFile) {
  int steps = 0;
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("rename #" + std::to_string(nth));
    WriteFile("f", kOld);
    WriteFile("in", kAnswers);
    StartServer("delay_enter=1000000:when=" + std::to_string(nth));
    const pid_t run = Start("in");
    const bool held = ServerRenames(run);
    kill(run, SIGKILL);
    (void)Wait(run);
    StopServer();
    EXPECT_TRUE(FileIsWhole());
    unlink(Path("subor.tmp").c_str());
    if (!held) break;  // the run makes no more renames
    ++steps;
  }
  EXPECT_GE(steps, 1) << "the run never renamed";
}

// A device's name is refused before anything opens it. Wine's server opens
// what a Windows program asks for, so its trace shows any open: no serial
// port (the prefix's com1 leads to /dev/ttyS0) and no null device.
TEST_F(WineReplace, NoDeviceIsOpened) {
  for (const char* name : {"COM1", "COM1:", "COM\u00B9", "CON", "NUL", "nul.txt", "NUL .txt",
                           "nul:x", R"(c:\dir\aux.log)", R"(\\.\COM1)", R"(\\.\pipe\posun)",
                           R"(\\?\GLOBALROOT\Device\Null)", R"(\\localhost\pipe\posun)",
                           R"(\\?\UNC\localhost\PIPE\posun)", R"(\\localhost\mailslot\posun)"}) {
    SCOPED_TRACE(name);
    StartServer("", "openat");
    const RunResult run = Run(std::string(name) + "\n3\nz\n\n");
    std::string trace;
    StopServer(&trace);
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_TRUE(EndsWithErrorLine(run.out, 5));
    ASSERT_NE(trace.find("openat("), std::string::npos) << "the server was not traced";
    EXPECT_EQ(trace.find("dosdevices/com1"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"/dev/null\", O_RDWR|O_NONBLOCK"), std::string::npos) << trace;
  }
}

// Wine keeps a file's DOS attributes in the extended attribute
// user.DOSATTRIB: the copy takes the named file's, hidden and system here.
// (Wine keeps no other: CopiedAttributes' test has the archive bit.)
TEST_F(WineReplace, TheFilesAttributesAreKept) {
  WriteFile("f", kOld);
  const std::string hidden_and_system = "0x6";
  if (setxattr(Path("f").c_str(), "user.DOSATTRIB", hidden_and_system.data(),
               hidden_and_system.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no user attributes";
  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), kNew);
  std::string now(16, '\0');
  const ssize_t n = getxattr(Path("f").c_str(), "user.DOSATTRIB", now.data(), now.size());
  now.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  EXPECT_EQ(now, hidden_and_system);
}

// Held at the copy's flush, the last step before the checks that precede
// the rename: a save by another program, by rename or in place, wins.
TEST_F(WineReplace, AFileChangedBeforeTheRenameIsKept) {
  enum class How { kRenamed, kAppended, kOverwritten };
  const struct {
    const char* how;
    How change;
    const char* kept;
  } cases[] = {
      {"restored by rename", How::kRenamed, "saved by an editor\n"},
      {"written in place", How::kAppended, "Hello World\nmore\n"},
      // Only the time of last writing tells this one.
      {"written in place, the same size", How::kOverwritten, "Jello World\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    WriteFile("f", kOld);
    const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync}, [&] {
      if (c.change == How::kAppended) {
        const int fd = open(Path("f").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "more\n", 5), 5);
        close(fd);
      } else if (c.change == How::kOverwritten) {
        const int fd = open(Path("f").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "J", 1, 0), 1);
        close(fd);
      } else {
        // With the old file's times, as a restored backup has them: only
        // the file's identity tells it apart.
        WriteFile("f.new", "saved by an editor\n");
        struct stat old = {};
        ASSERT_EQ(stat(Path("f").c_str(), &old), 0);
        const struct timespec times[2] = {old.st_atim, old.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, Path("f.new").c_str(), times, 0), 0);
        ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
      }
    });
    EXPECT_EQ(run.ExitCode(), 5);
    EXPECT_EQ(ReadFile("f"), c.kept);
    unlink(Path("subor.tmp").c_str());
  }
}

// Where there is no rename that keeps the file open (Wine's case), the file
// is let go before the rename: held there, at the close of its handle, a
// write by another program is found, not lost.
TEST_F(WineReplace, AWriteWhileTheFileIsLetGoIsKept) {
  StartServer("");  // apart from the run, so that strace holds no close of its own
  WriteFile("f", kOld);
  RunOptions on_f;
  on_f.only_path = Path("f");
  // The third close of f: the probe's, the look before the rename, then the
  // file's own handle.
  const RunResult run = RunFrozen(
      kAnswers, {"close", SYS_close, 3},
      [&] {
        const int fd = open(Path("f").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "more\n", 5), 5);
        close(fd);
      },
      on_f);
  EXPECT_EQ(run.ExitCode(), 5) << run.trace;
  EXPECT_EQ(ReadFile("f"), kOld + "more\n");
}

// The copy is written out to the disk before it takes the name: held at
// its flush, the name still holds the old file and subor.tmp the whole new
// one, and a flush that fails leaves the old file.
TEST_F(WineReplace, TheCopyIsFlushedBeforeItTakesTheName) {
  WriteFile("f", kOld);
  const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync}, [&] {
    EXPECT_EQ(ReadFile("f"), kOld);
    EXPECT_EQ(ReadFile("subor.tmp"), kNew);
  });
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), kNew);

  WriteFile("f", kOld);
  RunOptions failing;
  failing.wrapper = StraceInjecting("fsync", "error=EIO");
  const RunResult failed = Run(kAnswers, failing);
  EXPECT_NE(failed.ExitCode(), 0);
  EXPECT_TRUE(EndsWithErrorLine(failed.out, failed.ExitCode()));
  EXPECT_EQ(ReadFile("f"), kOld);
}

// The copy is made private to the user: Wine gives a file the mode that
// its access control list allows, and a copy that inherited the directory's
// could be read by others while it is written.
TEST_F(WineReplace, TheCopyIsPrivateWhileItIsWritten) {
  WriteFile("f", kOld, 0644);
  mode_t copy_mode = 0777;
  const RunResult run = RunFrozen(kAnswers, {"fsync", SYS_fsync}, [&] {
    struct stat copy = {};
    ASSERT_EQ(stat(Path("subor.tmp").c_str(), &copy), 0);
    copy_mode = copy.st_mode & 0777;
  });
  EXPECT_EQ(copy_mode & 007, 0U) << "subor.tmp had mode " << std::oct << copy_mode;
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(ReadFile("f"), kNew);
}

// The server held right after the rename while another program saves over
// the name: the run finds that the name no longer holds its copy, and says
// so with 5.
TEST_F(WineReplace, ASaveRightAfterTheRenameIsReported) {
  WriteFile("f", kOld);
  WriteFile("in", kAnswers);
  StartServer("delay_exit=1000000:when=1");
  const pid_t run = Start("in");
  ASSERT_TRUE(WaitUntilCopying(run)) << "the run never wrote its copy";
  struct stat copy = {};
  ASSERT_EQ(stat(Path("subor.tmp").c_str(), &copy), 0);
  // The server has renamed the copy, and holds its answer back.
  struct stat named = {};
  for (int i = 0; i < 1000 && (stat(Path("f").c_str(), &named) != 0 || named.st_ino != copy.st_ino);
       ++i)
    usleep(2000);
  ASSERT_EQ(named.st_ino, copy.st_ino) << "the copy never took the name";
  WriteFile("f.new", "saved by an editor\n");
  ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
  EXPECT_EQ(ExitCodeOf(Wait(run)), 5);
  StopServer();
  EXPECT_EQ(ReadFile("f"), "saved by an editor\n");
}

}  // namespace
}  // namespace posun_test
