// The moments around the replacement where others act: the file's owner
// reaching for a root run's copy, a signal while the copy takes the name,
// and another program changing the file's metadata. Each is frozen at the
// call where it matters.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

// A file capability, cap_net_raw+ep, as the kernel stores it (revision 2):
// five 32-bit words, little-endian on every architecture.
std::string NetRawCapability() {
  constexpr std::uint32_t kRevision2Effective = 0x02000001;
  constexpr std::uint32_t kNetRaw = 1U << 13;
  const std::array<std::uint32_t, 5> words = {kRevision2Effective, kNetRaw, 0, 0, 0};
  std::string bytes;
  for (const std::uint32_t word : words)
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(word >> shift & 0xFF);
  return bytes;
}

struct stat StatOf(const std::string& path) {
  struct stat info = {};
  if (lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "lstat " << path;
  return info;
}

// A process of the unprivileged user's that has opened a file to write, or
// tried to, and writes through it only when let go.
struct HeldWriter {
  pid_t pid = -1;
  int go = -1;  // closed to let it write
};

// Starts a HeldWriter on path and returns once its open has returned. Let
// go, it writes "EVIL" 4 KiB in and ends: 0 when it wrote, 1 when the open
// was refused, 2 when the write was.
HeldWriter OpenAsNobody(const std::string& path) {
  std::array<int, 2> go{};
  std::array<int, 2> opened{};
  if (pipe(go.data()) < 0 || pipe(opened.data()) < 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(opened[0]);
    if (setgroups(0, nullptr) < 0 || setgid(kNobody) < 0 || setuid(kNobody) < 0) _exit(3);
    const int fd = open(path.c_str(), O_WRONLY);
    close(opened[1]);
    char byte = 0;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (fd < 0) _exit(1);
    _exit(pwrite(fd, "EVIL", 4, 4096) == 4 && close(fd) == 0 ? 0 : 2);
  }
  close(go[0]);
  close(opened[1]);
  char byte = 0;
  while (read(opened[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(opened[0]);
  return {pid, go[1]};
}

// Which fcntl call, counted from the program's start, is the last before
// the plain rename, in the trace at path.
int LastFcntlBeforeRename(const std::string& path) {
  std::ifstream in(path);
  int count = 0;
  int last = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(kFcntlCall.name) + "(", 0) == 0) last = ++count;
    if (line.rfind("renameat(", 0) == 0) break;
  }
  unlink(path.c_str());
  return last;
}

class Handover : public PosunTest {};

TEST_F(Handover, OwnerCanNeitherWriteRootsCopyNorGetAPrivilegeOntoTheirBytes) {
  POSUN_NEEDS_STRACE();
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root running on another user's file";
  struct Case {
    const char* when;
    Freeze freeze;
    int writer;     // what the owner's attempt gives
    int exit_code;  // what the run gives
  };
  const Case cases[] = {
      // Root's own and private while the pass writes it.
      {"during the pass", {"pwrite64", SYS_pwrite64}, 1, 0},
      // The owner's now, leased: the open breaks the lease.
      {"once it is the owner's", {"fsync", SYS_fsync}, 0, 5},
      // Leased while it gets its capability: the open breaks the lease.
      {"while it gets its attributes", {"fsetxattr", SYS_fsetxattr}, 0, 5},
  };
  // A directory that others may enter, so that only the copy's own mode
  // and owner keep the owner out.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    unlink(Path("subor.tmp").c_str());
    WriteFile("f", kText, 0755);
    ASSERT_EQ(chown(Path("f").c_str(), kNobody, 0), 0);
    ASSERT_EQ(chmod(Path("f").c_str(), 02755), 0) << "set-group-ID, a group nobody is not in";
    const std::string capability = NetRawCapability();
    ASSERT_EQ(
        setxattr(Path("f").c_str(), "security.capability", capability.data(), capability.size(), 0),
        0);
    HeldWriter writer;
    const RunResult run =
        RunFrozen(kAnswers, c.freeze, [&] { writer = OpenAsNobody(Path("subor.tmp")); });
    // The owner writes only once the run has ended: a copy that was opened
    // to write must not have been put in place, written or not.
    close(writer.go);
    EXPECT_EQ(ExitCodeOf(Wait(writer.pid)), c.writer);
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    EXPECT_EQ(ReadFile("f"), c.exit_code == 0 ? kEncoded : kText) << "nobody's bytes never land";
    EXPECT_EQ(Attribute(Path("f"), "security.capability"), capability);
    EXPECT_EQ(StatOf(Path("f")).st_mode & 07777, 02755U);
    EXPECT_EQ(StatOf(Path("f")).st_uid, kNobody);
    if (c.exit_code != 0) {
      EXPECT_FALSE(Exists("subor.tmp")) << "the copy that was written into is removed";
    }
  }
}

TEST_F(Handover, WithoutALeaseOnTheCopyItDoesNotChangeHands) {
  POSUN_NEEDS_STRACE();
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root running on another user's file";
  // A file system without leases, played by the copy's lease failing as it
  // then does: nothing would show the new owner writing into the copy, so
  // another user's file is refused; the run's own goes on.
  struct Case {
    uid_t owner;
    int exit_code;
  };
  for (const Case c : {Case{kNobody, 5}, Case{0, 0}}) {
    SCOPED_TRACE(c.owner);
    WriteFile("f", kText);
    const int lease = NthCall(kAnswers, kFcntlCall.name, "F_SETLEASE, F_RDLCK", 2);
    ASSERT_GT(lease, 0) << "no lease taken on the copy";
    WriteFile("f", kText);
    ASSERT_EQ(chown(Path("f").c_str(), c.owner, c.owner), 0);
    RunOptions options;
    options.wrapper = StraceInjecting(kFcntlCall.name, "error=EINVAL:when=" + std::to_string(lease),
                                      dir_ + ".trace");
    const RunResult run = Run(kAnswers, options);
    unlink((dir_ + ".trace").c_str());
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    EXPECT_EQ(ReadFile("f"), c.exit_code == 0 ? kEncoded : kText);
    if (c.exit_code != 0) {
      EXPECT_EQ(StatOf(Path("subor.tmp")).st_uid, 0U) << "the copy left behind is root's";
      EXPECT_EQ(StatOf(Path("subor.tmp")).st_mode & 07777, 0600U);
      unlink(Path("subor.tmp").c_str());
    }
  }
}

TEST_F(Handover, ASignalNeverSplitsTheReplacement) {
  POSUN_NEEDS_STRACE();
  struct Case {
    const char* what;
    int signal;
    Freeze freeze;
    bool replaced;  // the file holds its new content
    int exit_code;  // -1: ended by the signal
  };
  const Case cases[] = {
      // Before the replacement begins: the run ends there, the file as it was.
      {"Ctrl-C at the copy's sync", SIGINT, {"fsync", SYS_fsync}, false, 255},
      {"SIGTERM at the copy's sync", SIGTERM, {"fsync", SYS_fsync}, false, -1},
      // At the exchange: acted on once the new file has its mode.
      {"Ctrl-C at the exchange", SIGINT, {"renameat2", SYS_renameat2}, true, 255},
      {"SIGTERM at the exchange", SIGTERM, {"renameat2", SYS_renameat2}, true, -1},
      {"SIGHUP at the exchange", SIGHUP, {"renameat2", SYS_renameat2}, true, -1},
      {"SIGQUIT at the exchange", SIGQUIT, {"renameat2", SYS_renameat2}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Path("subor.tmp").c_str());
    WriteFile("f", kText, 0644);
    const RunResult run = RunFrozen(kAnswers, c.freeze, [&] { kill(frozen_program_, c.signal); });
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    EXPECT_EQ(ReadFile("f"), c.replaced ? kEncoded : kText);
    EXPECT_EQ(Mode(Path("f")), 0644U) << "never left at the copy's private mode";
  }
}

// Where a change of the file's metadata is made, as the run stands.
enum class Moment {
  kExchange,    // at the exchange
  kNarrowing,   // at the last look before the old file's mode is narrowed
  kNoExchange,  // at the first look after an exchange that the file system refuses
  kRename,      // at the last look before the plain rename that follows
};

TEST_F(Handover, MetadataChangedRightBeforeTheExchangeIsKept) {
  POSUN_NEEDS_STRACE();
  using Path = const std::string&;
  struct Case {
    const char* what;
    Moment moment;
    // Run from another directory, where the run narrows the old file's
    // mode and watches for changes; in the file's own it compares values.
    bool elsewhere;
    bool needs_root;
    std::function<void(Path)> change;
    std::function<bool(Path)> kept;
  };
  const auto chmod_600 = [](Path f) { ASSERT_EQ(chmod(f.c_str(), 0600), 0); };
  const auto is_600 = [](Path f) { return Mode(f) == 0600U; };
  const auto chmod_640 = [](Path f) { ASSERT_EQ(chmod(f.c_str(), 0640), 0); };
  const auto is_640 = [](Path f) { return Mode(f) == 0640U; };
  const auto setfattr = [](Path f) { ASSERT_EQ(setxattr(f.c_str(), "user.mark", "new", 3, 0), 0); };
  const auto is_new = [](Path f) { return Attribute(f, "user.mark") == "new"; };
  const Case cases[] = {
      {"chmod 600", Moment::kExchange, false, false, chmod_600, is_600},
      {"chmod 640", Moment::kExchange, false, false, chmod_640, is_640},
      {"chown", Moment::kExchange, false, true,
       [](Path f) { ASSERT_EQ(chown(f.c_str(), kNobody, -1), 0); },
       [](Path f) { return StatOf(f).st_uid == kNobody; }},
      {"chgrp", Moment::kExchange, false, true,
       [](Path f) { ASSERT_EQ(chown(f.c_str(), -1, kNobody), 0); },
       [](Path f) { return StatOf(f).st_gid == kNobody; }},
      {"setfattr", Moment::kExchange, false, false, setfattr, is_new},
      // The run has narrowed the file to 0600 by then: the same mode again.
      {"chmod 600 from elsewhere", Moment::kExchange, true, false, chmod_600, is_600},
      {"setfattr from elsewhere", Moment::kExchange, true, false, setfattr, is_new},
      {"chmod 640 before the narrowing", Moment::kNarrowing, true, false, chmod_640, is_640},
      {"chmod 640 where no exchange can be had", Moment::kNoExchange, true, false, chmod_640,
       is_640},
      {"chmod 640 before a plain rename", Moment::kRename, true, false, chmod_640, is_640},
  };
  const std::string no_exchange = "renameat2:error=EINVAL";
  ASSERT_EQ(mkdir(PosunTest::Path("cwd").c_str(), 0700), 0);
  const std::string answers = PosunTest::Path("f") + "\n3\nz\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !RunningAsRoot()) continue;
    const auto prepare = [this] {
      unlink(PosunTest::Path("subor.tmp").c_str());
      unlink(PosunTest::Path("cwd/subor.tmp").c_str());
      WriteFile("f", kText, 0644);
      return setxattr(PosunTest::Path("f").c_str(), "user.mark", "old", 3, 0) == 0;
    };
    if (!prepare()) GTEST_SKIP() << "no user attributes here";
    Freeze freeze = {"renameat2", SYS_renameat2};
    RunOptions options;
    if (c.elsewhere) options.cwd = "cwd";
    // The looks at the watch's news: one before the narrowing, two that
    // take the run's own, then the first after the exchange, or after an
    // exchange that is refused.
    if (c.moment == Moment::kNoExchange) {
      options.inject = no_exchange;
      freeze = {"rt_sigtimedwait", SYS_rt_sigtimedwait, 4};
    } else if (c.moment == Moment::kNarrowing) {
      freeze = {"rt_sigtimedwait", SYS_rt_sigtimedwait, 1};
    } else if (c.moment == Moment::kRename) {
      options.inject = no_exchange;
      const std::string trace = dir_ + ".calls";
      RunOptions traced = options;
      traced.wrapper = {"strace", "-o", trace, "-e", "inject=" + no_exchange};
      ASSERT_EQ(Run(answers, traced).ExitCode(), 0);
      freeze = {kFcntlCall.name, kFcntlCall.number, LastFcntlBeforeRename(trace)};
    }
    ASSERT_GT(freeze.nth, 0);
    ASSERT_TRUE(prepare());
    const RunResult run = RunFrozen(
        answers, freeze, [&] { c.change(PosunTest::Path("f")); }, options);
    EXPECT_EQ(run.ExitCode(), 5) << run.out;
    EXPECT_EQ(ReadFile("f"), kText);
    EXPECT_TRUE(c.kept(PosunTest::Path("f"))) << "the change stands as it was made";
  }
}

TEST_F(Handover, AnotherFilesChangeIsNoChangeOfTheFile) {
  POSUN_NEEDS_STRACE();
  // An editor saving another file of the directory at the exchange, as it
  // sets the new file's mode.
  WriteFile("f", kText, 0644);
  WriteFile("g", "another file\n", 0644);
  const RunResult run = RunFrozen(kAnswers, {"renameat2", SYS_renameat2},
                                  [this] { ASSERT_EQ(chmod(Path("g").c_str(), 0600), 0); });
  EXPECT_EQ(run.ExitCode(), 0) << run.out;
  EXPECT_EQ(ReadFile("f"), kEncoded);
  EXPECT_EQ(Mode(Path("f")), 0644U);
}

}  // namespace
}  // namespace posun_test
