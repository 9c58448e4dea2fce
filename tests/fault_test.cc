// A failure at any moment leaves the named file holding its old content or
// its complete new content: faults injected into every system call the
// program makes, and a real full disk.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

// Text of a little over eight blocks, so that the pass reads and writes
// many, in a file small enough to be copied on one thread, so that each run
// makes the same calls.
std::string OldText() {
  std::string text;
  for (int i = 0; text.size() < (1U << 20) + 1000; ++i)
    text += "Line " + std::to_string(i) + ": The Quick Brown Fox, jumps over the lazy dog!\n";
  return text;
}

// Where a call of a clean run lies: before the copy is exchanged with the
// file; between the exchange and the checks of what it brought out, whose
// failure exchanges back; or after them, when the file holds its new content.
enum class Phase { kBefore, kExchanged, kCommitted };

struct Call {
  std::string key;  // the call's name, and for ioctl and fcntl its request
  Phase phase;
  bool commit;  // the removal of the old file, or its hand-off: no failure changes a thing
};

struct CallCount {
  int before_main = 0;        // calls made while the program is being loaded
  std::vector<Call> in_main;  // calls made by the program itself
};

// Every system call the program makes once it runs, with the code that an
// injected EIO must end the run with: an I/O error is numbered by what the
// call was doing. An injected ENOSPC always gives 101, the full disk.
const std::map<std::string, int> kProgramCalls = {
    {"clone", 0},  // the child that frees the old file: without it, the run does
    {"close", 162},
    {"faccessat2", 162},
    {"fchmod", 162},
    {"fchown", 162},
    {"fcntl:F_GETLEASE", 162},
    {"fcntl:F_NOTIFY", 162},
    {"fcntl:F_SETOWN_EX", 162},
    {"fcntl:F_SETSIG", 162},
    {"fcntl:F_SETLEASE", 162},
    {"fgetxattr", 162},
    {"flistxattr", 162},
    {"flock", 162},
    {"fstatfs", 162},
    {"fremovexattr", 162},
    {"fsetxattr", 162},
    {"fsync", 160},
    {"ftruncate", 160},
    {"ioctl:FS_IOC_FSGETXATTR", 162},
    {"ioctl:FS_IOC_FSSETXATTR", 162},
    {"ioctl:FS_IOC_GETFLAGS", 162},
    {"ioctl:FS_IOC_SETFLAGS", 162},
    {"ioctl:TCGETS", 0},  // the terminal check: a failure reads as no terminal
    // libattr reads its policy for copies; where it cannot, it keeps its own.
    {"openat:xattr.conf", 0},
    {"newfstatat:xattr.conf", 0},
    {"read:xattr.conf", 0},
    {"close:xattr.conf", 0},
    {"lseek", 161},
    {"newfstatat", 162},
    {"openat", 162},
    {"pipe2", 162},
    {"poll", 162},
    {"pread64", 161},
    {"pwrite64", 160},
    {"read", 161},
    {"readlink", 162},
    {"renameat", 162},
    {"renameat2", 162},
    {"rt_sigaction", 162},
    {"rt_sigprocmask", 162},
    {"rt_sigtimedwait", 162},
    {"unlink", 162},
    {"write", 160},
};
// The sanitizers' runtime adds sigaltstack and its allocator's mmap;
// exit_group, geteuid, getpid and gettid cannot fail.
const std::set<std::string> kRuntimeCalls = {"exit_group", "geteuid", "getpid",
                                             "gettid",     "mmap",    "sigaltstack"};

// The key of a traced call such as "ioctl(0, TCGETS, ...) = 0". conf is the
// descriptor of libattr's configuration file while it is open, else -1.
std::string CallKey(const std::string& line, int& conf) {
  const std::string call = line.substr(0, line.find('('));
  std::string name = X86Name(call);
  if (name == "ioctl" || name == "fcntl") {
    const std::size_t from = line.find(", ") + 2;
    return X86Name(name + ":" + line.substr(from, line.find_first_of(",)", from) - from));
  }
  if (line.find("\"/etc/xattr.conf\"") != std::string::npos) {
    conf = std::stoi(line.substr(line.rfind("= ") + 2));
    return name + ":xattr.conf";
  }
  if (conf >= 0 && line.rfind(call + "(" + std::to_string(conf) + ",", 0) == 0)
    return name + ":xattr.conf";
  if (conf >= 0 && line.rfind(call + "(" + std::to_string(conf) + ")", 0) == 0) {
    conf = -1;
    return name + ":xattr.conf";
  }
  return name;
}

int ExpectedCode(const std::string& call, int err) {
  return err == ENOSPC ? 101 : kProgramCalls.at(call);
}

class Fault : public PosunTest {
 protected:
  void SetUp() override {
    PosunTest::SetUp();
    POSUN_NEEDS_STRACE();
    text_ = OldText();
    old_ = WithHoles(text_);
    Prepare();
    ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
    new_ = ReadFile("f");
    ASSERT_NE(new_, old_);
  }

  // The named file with its old content, and a scratch file left over from
  // an earlier run, so that its removal is among the calls. The file has an
  // extended attribute, so that copying attributes is too; holes in the
  // middle and at the end, so that seeking for data and setting the size
  // are; and as root it is nobody's, so that giving the copy its owner is.
  void Prepare() {
    const std::size_t half = text_.size() / 2;
    // Made anew, as a killed run may leave the copy, private, in its place.
    unlink(Path("f").c_str());
    unlink(Path("subor.tmp").c_str());
    {
      std::ofstream out(Path("f"), std::ios::binary | std::ios::trunc);
      out.write(text_.data(), static_cast<std::streamsize>(half));
      out.seekp(static_cast<std::streamoff>(half + kHole));
      out.write(text_.data() + half, static_cast<std::streamsize>(text_.size() - half));
    }
    ASSERT_EQ(truncate(Path("f").c_str(), static_cast<off_t>(text_.size() + 2 * kHole)), 0);
    if (RunningAsRoot()) {
      ASSERT_EQ(chown(Path("f").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(setxattr(Path("f").c_str(), "user.posun", "kept", 4, 0), 0);
    WriteFile("subor.tmp", "left over");
  }

  // The file's bytes as Prepare writes them.
  [[nodiscard]] static std::string WithHoles(const std::string& text) {
    const std::size_t half = text.size() / 2;
    return text.substr(0, half) + std::string(kHole, '\0') + text.substr(half) +
           std::string(kHole, '\0');
  }

  static constexpr std::size_t kHole = 256U << 10;

  // Counts the program's calls of each kind in one clean run; the program's
  // own calls start with the interrupt handler's installation.
  std::map<std::string, CallCount> CountCalls() {
    Prepare();
    const std::string trace = dir_ + ".trace";
    RunOptions options;
    options.wrapper = {"strace", "-o", trace};
    EXPECT_EQ(Run(kAnswers, options).ExitCode(), 0);
    std::map<std::string, CallCount> counts;
    std::ifstream in(trace);
    bool in_main = false;
    Phase phase = Phase::kBefore;
    int conf = -1;
    bool handing_off = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("rt_sigaction(SIGINT", 0) == 0) in_main = true;
      const std::size_t paren = line.find('(');
      if (paren == std::string::npos || line[0] == '+') continue;
      const std::string call = line.substr(0, paren);
      CallCount& count = counts[call];
      if (!in_main) {
        ++count.before_main;
        continue;
      }
      const std::string key = CallKey(line, conf);
      // Once the old file is removed, until the closing message holds the
      // interrupt, the run hands its freeing to a child; none of that can
      // fail the run.
      const std::string x86 = X86Name(call);
      if (phase == Phase::kCommitted && x86 == "unlink") handing_off = true;
      if (x86 == "rt_sigprocmask" || x86 == "write") handing_off = false;
      count.in_main.push_back({key, phase, handing_off});
      if (x86 == "renameat2" && phase == Phase::kBefore) phase = Phase::kExchanged;
      if (key == "fcntl:F_GETLEASE" && phase == Phase::kExchanged) phase = Phase::kCommitted;
    }
    unlink(trace.c_str());
    return counts;
  }

  RunResult RunWithFault(const std::string& call, int nth, const std::string& fault) {
    Prepare();
    RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e",
                       "inject=" + call + ":" + fault + ":when=" + std::to_string(nth)};
    return Run(kAnswers, options);
  }

  // Until the rename the file keeps its old bytes; after it, the new ones.
  ::testing::AssertionResult FileIs(bool renamed) {
    const std::string now = ReadFile("f");
    if (now == (renamed ? new_ : old_)) return ::testing::AssertionSuccess();
    if (now == old_ || now == new_)
      return ::testing::AssertionFailure()
             << "f holds its " << (renamed ? "old" : "new") << " bytes";
    return ::testing::AssertionFailure() << "f holds " << now.size() << " other bytes";
  }

  std::string text_;  // the file's text, without its holes
  std::string old_, new_;
};

TEST_F(Fault, EverySystemCallOfTheRun) {
  const std::map<std::string, CallCount> counts = CountCalls();
  ASSERT_GT(counts.at("pwrite64").in_main.size(), 8U) << "the pass writes block by block";
  std::set<std::string> made;
  for (const auto& [call, count] : counts)
    for (const Call& instance : count.in_main)
      if (!kRuntimeCalls.contains(X86Name(call))) made.insert(instance.key);
  for (const std::string& key : made)
    ASSERT_TRUE(kProgramCalls.contains(key)) << key << " needs its expected outcome here";
  for (const char* key : {"flock", "fcntl:F_SETLEASE", "fcntl:F_GETLEASE", "ioctl:FS_IOC_GETFLAGS",
                          "lseek", "ftruncate", "fchown", "fsetxattr", "renameat2", "unlink"}) {
    if (RunningAsRoot() || std::string(key) != "fchown") {
      ASSERT_TRUE(made.contains(key)) << key << " is not among the calls";
    }
  }
  int points = 0;
  for (const auto& [call, count] : counts) {
    if (kRuntimeCalls.contains(X86Name(call))) continue;
    for (std::size_t k = 0; k < count.in_main.size(); ++k) {
      const Call& instance = count.in_main[k];
      const int nth = count.before_main + static_cast<int>(k) + 1;
      for (const std::string fault : {"signal=SIGKILL", "error=EIO", "error=ENOSPC"}) {
        SCOPED_TRACE(instance.key + " #" + std::to_string(k + 1) + " " + fault);
        ++points;
        const RunResult run = RunWithFault(call, nth, fault);
        const bool killed = fault == "signal=SIGKILL";
        // A failure that the run gets past: the terminal check reads as no
        // terminal, and the old file's removal is left to the next run.
        const bool harmless = kProgramCalls.at(instance.key) == 0 || instance.commit;
        // A kill leaves the exchange as it is; a failure before the commit
        // exchanges back.
        const bool renamed = instance.phase == Phase::kCommitted || instance.commit ||
                             (killed ? instance.phase == Phase::kExchanged : harmless);
        EXPECT_TRUE(FileIs(renamed));
        if (killed) {
          EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
          continue;
        }
        ASSERT_TRUE(WIFEXITED(run.status)) << "died of signal " << WTERMSIG(run.status);
        if (harmless) {
          EXPECT_EQ(run.ExitCode(), 0) << run.out;
          continue;
        }
        const int err = fault == "error=EIO" ? EIO : ENOSPC;
        EXPECT_EQ(run.ExitCode(), ExpectedCode(instance.key, err));
        EXPECT_TRUE(EndsWithErrorLine(run.out, ExpectedCode(instance.key, err)));
      }
    }
  }
  std::printf("fault points tried: %d\n", points);
}

// qemu-user answers the file flag ioctls with ENOSYS, and a sandbox may
// refuse them with EPERM: the file then has no flags to copy, as where its
// file system keeps none, and the run goes on.
TEST_F(Fault, FlagIoctlsThatAreNotOfferedAreDoneWithout) {
  for (const char* error : {"error=ENOSYS", "error=EPERM"}) {
    SCOPED_TRACE(error);
    Prepare();
    RunOptions options;
    options.wrapper = StraceInjecting("ioctl", error);
    const RunResult run = Run(kAnswers, options);
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_TRUE(FileIs(true));
    EXPECT_EQ(Attribute(Path("f"), "user.posun"), "kept");
  }
}

TEST_F(Fault, FullDiskAtTheFirstScratchWrite) {
  const std::map<std::string, CallCount> counts = CountCalls();
  const RunResult run =
      RunWithFault("pwrite64", counts.at("pwrite64").before_main + 1, "error=ENOSPC");
  EXPECT_EQ(run.ExitCode(), 101);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 101));
  EXPECT_EQ(ReadFile("f"), old_);
  EXPECT_EQ(ReadFile("subor.tmp"), "");
}

TEST_F(Fault, CopyIsSyncedBeforeTheExchangeAndItsDirectoryAfter) {
  // From another directory, that one holds the old file under the scratch
  // name after the exchange, and is synced too.
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "run from another directory" : "run in the file's directory");
    Prepare();
    const std::string trace = dir_ + ".trace";
    RunOptions options;
    // -y shows the path of each descriptor synced.
    options.wrapper = {"strace", "-y", "-o", trace, "-e", "trace=fsync,renameat2"};
    if (elsewhere) options.cwd = "cwd";
    const std::string input = elsewhere ? Path("f") + "\n3\nz\n\n" : kAnswers;
    ASSERT_EQ(Run(input, options).ExitCode(), 0);
    std::ifstream in(trace);
    const std::string copy = "<" + Path(elsewhere ? "cwd/subor.tmp" : "subor.tmp") + ">";
    bool exchanged = false;
    bool copy_synced = false;
    bool directory_synced = false;
    bool cwd_synced = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("renameat2(", 0) == 0) exchanged = true;
      if (line.rfind("fsync(", 0) != 0 || !line.ends_with("= 0")) continue;
      const std::string path = line.substr(line.find('<'), line.find(">)") - line.find('<') + 1);
      if (!exchanged && path == copy) copy_synced = true;
      if (exchanged && path == "<" + dir_ + ">") directory_synced = true;
      if (exchanged && path == "<" + Path("cwd") + ">") cwd_synced = true;
    }
    unlink(trace.c_str());
    unlink(Path("cwd/subor.tmp").c_str());
    ASSERT_TRUE(exchanged);
    EXPECT_TRUE(copy_synced) << "the copy's data is durable before it takes the name";
    EXPECT_TRUE(directory_synced) << "the exchange is made durable";
    EXPECT_EQ(cwd_synced, elsewhere) << "the old file's stay under the scratch name too";
  }
}

class RealDisk : public PosunTest {};

TEST_F(RealDisk, FullTmpfsKeepsTheFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mount_point = Path("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  // Fits once, not twice.
  const std::string text = Repeated("abcdefghijklmnopqrstuvwxyz\n", 700U << 10);
  std::ofstream(mount_point + "/f", std::ios::binary) << text;
  const std::string outer = dir_;
  dir_ = mount_point;
  const RunResult run = Run("f\n1\nz\n\n");
  const std::string left = ReadFile("f");
  const std::string scratch = ReadFile("subor.tmp");
  dir_ = outer;
  umount(mount_point.c_str());
  EXPECT_EQ(run.ExitCode(), 101);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 101));
  EXPECT_EQ(left, text);
  const std::string shifted = Shifted(text, 1);
  ASSERT_GT(scratch.size(), 0U);
  ASSERT_LT(scratch.size(), text.size());
  EXPECT_EQ(scratch, shifted.substr(0, scratch.size())) << "a prefix of the shifted content";
}

}  // namespace
}  // namespace posun_test
