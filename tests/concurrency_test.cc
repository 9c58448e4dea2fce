// Two runs at once on large files, in one directory or on one file. The
// timing varies from run to run, so the tests assert what must hold whatever
// the interleaving: a file holds its old content when its run failed and its
// own new content when it succeeded. The frozen races of safety_test.cc show
// each lock at work; these show the locks hold up under real runs.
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

}  // namespace
}  // namespace posun_test
