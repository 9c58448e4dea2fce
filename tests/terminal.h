// Runs the program at a terminal of its own, a pseudo-terminal, types at it
// and reads its screen.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"

namespace posun_test {

/// How long a terminal test waits for what it expects to see.
constexpr auto kPatience = std::chrono::seconds(10);

/// A test that runs the program at a new terminal.
class TerminalTest : public PosunTest {
 protected:
  // Starts the program (or another copy of it) at a new terminal, whose mode
  // it notes first, in the locale lang when one is given.
  void Start(const std::string& lang = "", const std::string& program = POSUN_BIN,
             const std::vector<std::string>& env = {}) {
    screen_.clear();
    exited_ = false;
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave, &found_mode_), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave) < 0 || chdir(dir_.c_str()) < 0) _exit(127);
      setenv("TERM", "xterm", 1);
      if (!lang.empty()) {
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        setenv("LANG", lang.c_str(), 1);
      }
      for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
      alarm(30);
      execl(program.c_str(), "posun", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(slave);
  }

  // True when the terminal is in the mode it was in before the program ran.
  [[nodiscard]] ::testing::AssertionResult ModeAsFound() const {
    struct termios now = {};
    if (tcgetattr(master_, &now) < 0) return ::testing::AssertionFailure() << "tcgetattr";
    if (now.c_iflag == found_mode_.c_iflag && now.c_oflag == found_mode_.c_oflag &&
        now.c_cflag == found_mode_.c_cflag && now.c_lflag == found_mode_.c_lflag &&
        std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(found_mode_.c_cc)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "lflag " << std::hex << now.c_lflag << " was " << found_mode_.c_lflag;
  }

  // Ends a finished run's terminal, so that the next Start makes a new one.
  void CloseTerminal() {
    close(master_);
    master_ = -1;
  }

  void TearDown() override {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    PosunTest::TearDown();
  }

  // Reads the screen until it shows text; returns false after kPatience.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (screen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd poll_fd = {master_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the program closed the terminal
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Returns the exit status, or -1 when the program is still running after a
  // short wait; -2 when it did not exit normally, with the signal that
  // ended it in *signal.
  int ExitStatus(std::chrono::milliseconds wait, int* signal = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string screen_;
  struct termios found_mode_ = {};
};

}  // namespace posun_test
