// The dialogue at a real terminal, through a pseudo-terminal.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "fixture.h"

namespace posun_test {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

class Terminal : public PosunTest {
 protected:
  void Start() {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) < 0) _exit(127);
      alarm(30);
      execl(POSUN_BIN, "posun", static_cast<char*>(nullptr));
      _exit(127);
    }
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
  // short wait; -2 when it did not exit normally.
  int ExitStatus(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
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
};

TEST_F(Terminal, EachPromptStandsBeforeTheProgramReads) {
  WriteFile("f", "Hello");
  Start();
  ASSERT_TRUE(WaitFor("Zada meno suboru : ")) << screen_;
  Type("f\n");
  ASSERT_TRUE(WaitFor("Ake je posunutie : ")) << screen_;
  Type("3\n");
  ASSERT_TRUE(WaitFor("Mam zakodovat, odkodovat (stlac z,o) : ")) << screen_;
  Type("z\n");
  // The terminal turns each line feed into CR LF, so the program's CR LF
  // arrives as CR CR LF.
  ASSERT_TRUE(WaitFor("Subor zakodovany.\r\r\n")) << screen_;
  EXPECT_EQ(ReadFile("f"), "Khoor");
  EXPECT_EQ(ExitStatus(std::chrono::milliseconds(200)), -1) << "it waits for Enter";
  Type("\n");
  EXPECT_EQ(ExitStatus(kPatience), 0);
  WaitFor("zakodovany.\r\r\n\r\n");
  EXPECT_EQ(screen_,
            "Zada meno suboru : f\r\nAke je posunutie : 3\r\n"
            "Mam zakodovat, odkodovat (stlac z,o) : z\r\nSubor zakodovany.\r\r\n\r\n");
}

TEST_F(Terminal, EmptyLinesAtTheShiftPromptKeepItWaiting) {
  WriteFile("f", "abc");
  Start();
  ASSERT_TRUE(WaitFor("Zada meno suboru : "));
  Type("f\n");
  ASSERT_TRUE(WaitFor("Ake je posunutie : "));
  Type("\n\n");
  ASSERT_TRUE(WaitFor("\r\n\r\n"));
  EXPECT_EQ(ExitStatus(std::chrono::milliseconds(200)), -1);
  EXPECT_EQ(screen_.find("Mam"), std::string::npos) << "no new prompt";
  Type("1\n");
  ASSERT_TRUE(WaitFor("Mam zakodovat, odkodovat (stlac z,o) : "));
  Type("z\n\n");
  EXPECT_EQ(ExitStatus(kPatience), 0);
  EXPECT_EQ(ReadFile("f"), "bcd");
}

TEST_F(Terminal, CtrlCEndsWith255AndPrintsNothing) {
  WriteFile("f", "abc");
  for (int answered = 0; answered < 4; ++answered) {
    SCOPED_TRACE(answered);
    screen_.clear();
    exited_ = false;
    Start();
    const char* answers[] = {"f\n", "1\n", "z\n"};
    const char* prompts[] = {"suboru : ", "posunutie : ", "z,o) : ", "zakodovany.\r\r\n"};
    for (int i = 0; i <= answered; ++i) {
      ASSERT_TRUE(WaitFor(prompts[i])) << screen_;
      if (i < answered) Type(answers[i]);
    }
    const std::size_t before = screen_.size();
    Type("\x03");
    EXPECT_EQ(ExitStatus(kPatience), 255);
    WaitFor("never shown");
    const std::string after = screen_.substr(before);
    EXPECT_TRUE(after.empty() || after == "^C") << "printed \"" << after << "\"";
    EXPECT_EQ(ReadFile("f"), answered == 3 ? "bcd" : "abc");
    close(master_);
    master_ = -1;
    unlink(Path("f").c_str());
    WriteFile("f", "abc");
  }
}

}  // namespace
}  // namespace posun_test
