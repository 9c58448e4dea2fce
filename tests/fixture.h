// Runs the built program in a fresh temporary directory and inspects the
// files it leaves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "plainfiles.h"

#include <functional>
#include <string>
#include <vector>

namespace posun_test {

/// The three prompts as they stand on the screen, and the closing message.
inline const std::string kPrompts =
    "Zada meno suboru : Ake je posunutie : Mam zakodovat, odkodovat (stlac z,o) : ";
inline const std::string kDone = "Subor zakodovany.\r\n";
/// The answers that encode the file "f" by 3, a text for it and that text
/// encoded.
inline const std::string kAnswers = "f\n3\nz\n\n";
inline const std::string kText = "Attack at dawn!\n";
inline const std::string kEncoded = "Dwwdfn dw gdzq!\n";  // shifted by 3

/// Standard output closed, for PosunTest::Start.
inline constexpr int kClosedOutput = -2;

/// The unprivileged user that the tests run the program as, when root.
inline constexpr uid_t kNobody = 65534;

struct RunOptions {
  bool unprivileged = false;  ///< as root, run as nobody
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t open_files_limit = RLIM_INFINITY;
  std::vector<std::string> wrapper;  ///< a command that runs the program, such as strace
  std::string cwd;                   ///< a subdirectory to run in
  /// For RunFrozen and NthCall: a fault injected besides, such as
  /// "renameat2:error=EINVAL". On the call that RunFrozen holds, it applies to
  /// the held occurrence only.
  std::string inject;
  /// For RunFrozen: further calls for strace to trace, such as "fchmod,fsync".
  std::string traced;
  /// For RunFrozen: when given, strace sees only the calls on this path, and
  /// Freeze's count counts only those.
  std::string only_path;
};

/// A moment of the run to hold it at: the entry of the nth call (counted
/// from the program's start, as strace's when= does) of the system call
/// `call`, whose number is `number`.
struct Freeze {
  std::string call;
  long number;
  int nth = 1;
};

struct RunResult {
  std::string out;    ///< standard output, byte for byte
  int status = 0;     ///< as waitpid gives it
  std::string trace;  ///< for RunFrozen: what strace traced
  /// The exit status, or -1 when the run did not exit normally.
  [[nodiscard]] int ExitCode() const;
};

/// The exit status in a status as waitpid gives it, or -1 when the process
/// did not exit normally.
int ExitCodeOf(int status);

/// Returns true when out ends with one error line for code.
::testing::AssertionResult EndsWithErrorLine(const std::string& out, int code);

/// Returns true when out is output followed by one error line for code.
::testing::AssertionResult EndsWithError(const std::string& out, const std::string& output,
                                         int code);

class PosunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Runs the program in the directory with input as its standard input.
  RunResult Run(const std::string& input, const RunOptions& options = {});

  /// Runs the program as Run does, holding it for a second at the moment
  /// freeze names, in whichever of its threads gets there, and calls act while
  /// it is held there. The test fails, and act is not called, when the run
  /// never gets there.
  RunResult RunFrozen(const std::string& input, const Freeze& freeze,
                      const std::function<void()>& act, RunOptions options = {});

  /// Returns which call of `call` (counted as Freeze counts) is the
  /// occurrence-th whose traced line holds needle, in a run with input; 0
  /// when there is none. The run changes the files as any run does.
  int NthCall(const std::string& input, const std::string& call, const std::string& needle,
              int occurrence = 1, const RunOptions& options = {});

  /// Starts the program in the directory with standard input from the file
  /// in_name there (closed when empty) and standard output to out_fd
  /// (/dev/null when -1, closed when kClosedOutput), and returns at once with
  /// its process id.
  /// The program runs in the subdirectory cwd when one is given.
  [[nodiscard]] pid_t Start(const std::string& in_name, int out_fd = -1,
                            const std::string& cwd = "") const;

  /// Waits until the program pid has written to the scratch file in the
  /// subdirectory cwd, so that its pass is under way; returns false when the
  /// program ended first. Leaves the program to Wait.
  [[nodiscard]] bool WaitUntilCopying(pid_t pid, const std::string& cwd = "") const;

  /// Waits for the process pid and returns its status as waitpid gives it.
  static int Wait(pid_t pid);

  /// The absolute path of name inside the directory.
  [[nodiscard]] std::string Path(const std::string& name) const;
  void WriteFile(const std::string& name, const std::string& content, mode_t mode = 0644);
  [[nodiscard]] std::string ReadFile(const std::string& name) const;
  [[nodiscard]] bool Exists(const std::string& name) const;
  /// The names in the directory, sorted.
  [[nodiscard]] std::string Listing() const;
  /// Hands the directory and all in it to the unprivileged user (as root).
  void GiveToUnprivileged() const;

  std::string dir_;
  /// The program that RunFrozen holds, while its act runs.
  pid_t frozen_program_ = -1;
};

/// A wrapper that runs the program under strace, every thread traced, with
/// inject (such as "error=EIO:when=2") for each of its calls of `call`, and
/// the fault `also` (such as "renameat2:error=EINVAL") besides; strace writes
/// the traced calls, and those of `traced` (such as "fchmod"), to the file
/// trace.
std::vector<std::string> StraceInjecting(const std::string& call, const std::string& inject,
                                         const std::string& trace = "/dev/null",
                                         const std::string& also = "",
                                         const std::string& traced = "");

/// Starts a process that opens path to write and writes text at its start,
/// as another program would; it waits while the run's lease is broken.
/// Returns its process id.
pid_t StartWriter(const std::string& path, const std::string& text);

/// Starts a process that appends text to path, as a shell's >> does; it
/// waits while the run's lease is broken. Returns its process id.
pid_t StartAppender(const std::string& path, const std::string& text);

/// Runs command quietly, its output thrown away; returns true when it exits
/// with 0.
bool Succeeds(std::vector<std::string> command);

/// The threads of process pid, by their ids; empty once it is gone.
std::vector<pid_t> ThreadsOf(pid_t pid);

/// The first child of process pid, or -1 while it has none.
pid_t ChildOf(pid_t pid);

/// What process pid is doing: the number of the system call it is held in,
/// with its arguments, as /proc shows it.
std::string SystemCallOf(pid_t pid);

/// True when the tests run as root and so drop to nobody for access checks.
bool RunningAsRoot();

/// True when strace is installed and may trace here.
bool HaveStrace();

/// Skips a test that freezes the run, where strace cannot.
#define POSUN_NEEDS_STRACE()       \
  if (!::posun_test::HaveStrace()) \
  GTEST_SKIP() << "strace is not installed or cannot trace here (qemu-user has no ptrace)"

/// True when the program under test is the Windows build, run under Wine.
constexpr bool UnderWine() { return POSUN_WINE != 0; }

/// Skips a test that needs what only Linux has, saying what, under Wine.
#define POSUN_NEEDS_LINUX(what) \
  if (::posun_test::UnderWine()) GTEST_SKIP() << "needs Linux: " << (what)

/// A fresh directory below TMPDIR (or /tmp), or below base when it is given.
std::string MakeTempDir(const std::string& base = "");

}  // namespace posun_test
