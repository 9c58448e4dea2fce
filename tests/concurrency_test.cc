// Other runs and other programs act while a run is at work. The timing of
// each case varies from run to run, so the tests assert what must hold
// whatever the interleaving: a file holds its old content when its run
// failed and its own new content when it succeeded, and nothing that
// another program did is lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture.h"

namespace posun_test {
namespace {

// tmpfs, so that large files are written and read quickly.
class Concurrency : public PosunTest {
 protected:
  void SetUp() override { dir_ = MakeTempDir("/dev/shm"); }
};

TEST_F(Concurrency, TwoRunsInOneDirectoryKeepTheirOwnFiles) {
  const std::string old_a = Repeated("The quick brown fox jumps over the lazy dog.\n", 200U << 20);
  const std::string old_b = Repeated("Pack my box with five dozen liquor jugs!\n", 200U << 20);
  const std::string new_a = Shifted(old_a, 1);
  const std::string new_b = Shifted(old_b, 1);
  WriteFile("answers-a", "a\n1\nz\n\n");
  WriteFile("answers-b", "b\n1\nz\n\n");
  for (const int delay_ms : {0, 10, 50, 120}) {
    SCOPED_TRACE("second run after " + std::to_string(delay_ms) + " ms");
    unlink(Path("subor.tmp").c_str());
    WriteFile("a", old_a);
    WriteFile("b", old_b);
    const pid_t first = Start("answers-a");
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    const pid_t second = Start("answers-b");
    const int code_a = ExitCodeOf(Wait(first));
    const int code_b = ExitCodeOf(Wait(second));
    std::printf("delay %d ms: exit %d and %d\n", delay_ms, code_a, code_b);
    ASSERT_TRUE(code_a == 0 || code_a == 5) << code_a;
    ASSERT_TRUE(code_b == 0 || code_b == 5) << code_b;
    EXPECT_TRUE(ReadFile("a") == (code_a == 0 ? new_a : old_a));
    EXPECT_TRUE(ReadFile("b") == (code_b == 0 ? new_b : old_b));
  }
}

TEST_F(Concurrency, TwoRunsOnOneFileFromTwoDirectories) {
  const std::string old_text = Repeated("Sphinx of black quartz, judge my vow.\n", 64U << 20);
  ASSERT_EQ(mkdir(Path("x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("y").c_str(), 0755), 0);
  WriteFile("answers", Path("f") + "\n1\nz\n\n");
  for (const int delay_ms : {0, 5, 20, 50}) {
    SCOPED_TRACE("second run after " + std::to_string(delay_ms) + " ms");
    WriteFile("f", old_text);
    const pid_t first = Start("answers", -1, "x");
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    const pid_t second = Start("answers", -1, "y");
    const int codes[] = {ExitCodeOf(Wait(first)), ExitCodeOf(Wait(second))};
    int passes = 0;
    for (const int code : codes) {
      ASSERT_TRUE(code == 0 || code == 5) << code;
      passes += code == 0 ? 1 : 0;
    }
    std::printf("delay %d ms: %d of 2 runs succeeded\n", delay_ms, passes);
    EXPECT_TRUE(ReadFile("f") == Shifted(old_text, passes)) << "as many passes as successes";
  }
}

// Appends a line with one open per line, as a shell's >> does.
void AppendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  const ssize_t written = fd < 0 ? -1 : write(fd, line.data(), line.size());
  if (fd >= 0) close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(line.size())) << path;
}

TEST_F(Concurrency, ChangesByOtherProgramsDuringThePassAreKept) {
  const std::string old_text = Repeated("Jackdaws love my big sphinx of quartz.\n", 64U << 20);
  const std::string lines = "one more line\nand another\n";
  WriteFile("answers", "f\n3\nz\n\n");
  WriteFile("victim", "another user's secret\n", 0600);
  struct Case {
    const char* what;
    std::string expected;  // what f must hold in the end, whoever won
  };
  const Case cases[] = {
      {"an appender", old_text + lines},
      {"a save that replaces the file", "saved by another program\n"},
      {"a symbolic link swapped in", "another user's secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Path("subor.tmp").c_str());
    unlink(Path("f").c_str());  // never write through a link left by the last case
    WriteFile("f", old_text);
    const pid_t pid = Start("answers");
    const bool during = WaitUntilCopying(pid);
    const std::string what = c.what;
    if (what == "an appender") {
      AppendLine(Path("f"), "one more line\n");
      AppendLine(Path("f"), "and another\n");
    } else if (what == "a save that replaces the file") {
      WriteFile("f.new", "saved by another program\n");
      ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
    } else {
      ASSERT_EQ(symlink("victim", Path("f.new").c_str()), 0);
      ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
    }
    const int code = ExitCodeOf(Wait(pid));
    EXPECT_EQ(ReadFile("victim"), "another user's secret\n") << "never rewritten";
    if (!during) {
      std::printf("%s: the pass ended before the change\n", c.what);
      continue;
    }
    EXPECT_EQ(code, 5) << "the change is seen before the rename";
    EXPECT_TRUE(ReadFile("f") == c.expected) << "f holds what the other program left";
    // subor.tmp holds what was copied before the change was seen: the
    // shifted text, at most with the lines appended while it was read.
    const std::string copy = ReadFile("subor.tmp");
    EXPECT_TRUE(Shifted(old_text + lines, 3).compare(0, copy.size(), copy) == 0);
  }
}

}  // namespace
}  // namespace posun_test
