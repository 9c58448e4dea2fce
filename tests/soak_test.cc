// Long runs: the program killed at random moments, and the program in a loop
// against another program that appends to the file or saves it anew. They
// take a minute together, so they carry the label "slow".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>

#include "fixture.h"

namespace posun_test {
namespace {

class Soak : public PosunTest {};

TEST_F(Soak, KilledAtRandomMomentsTheFileIsOldOrNew) {
  const std::string old_text = Repeated("Pack my box with five dozen liquor jugs.\n", 64U << 20);
  WriteFile("f", old_text);
  WriteFile("answers", "f\n13\nz\n\n");  // shift 13 twice is the identity
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run("f\n13\nz\n\n").ExitCode(), 0);
  const auto pass_time = std::chrono::steady_clock::now() - start;
  const std::string new_text = ReadFile("f");
  ASSERT_NE(new_text, old_text);

  std::mt19937 random(20261221);
  int killed = 0;
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = Start("answers");
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(pass_time).count() * 6 / 5);
    usleep(static_cast<useconds_t>(moment(random)));
    kill(pid, SIGKILL);
    const int status = Wait(pid);
    killed += WIFSIGNALED(status) ? 1 : 0;
    const std::string now = ReadFile("f");
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size();
  }
  std::printf("killed %d of 50 runs before they ended\n", killed);
  EXPECT_GT(killed, 0);
}

constexpr auto kSoakTime = std::chrono::seconds(20);

// On a disk file system where the build lies on one, as the files of most
// users do.
class DiskSoak : public PosunTest {
 protected:
  void SetUp() override {
    char here[4096];
    dir_ = MakeTempDir(getcwd(here, sizeof here) != nullptr ? here : "");
  }

  // Runs the program on f, shift 26 (which changes no byte), again and again
  // for kSoakTime; returns how many runs succeeded and how many were refused
  // with 5. Any other outcome fails the test.
  std::pair<int, int> RunInALoop() {
    std::pair<int, int> outcomes;
    const auto end = std::chrono::steady_clock::now() + kSoakTime;
    while (std::chrono::steady_clock::now() < end) {
      const int code = Run("f\n26\nz\n\n").ExitCode();
      EXPECT_TRUE(code == 0 || code == 5) << code;
      ++(code == 0 ? outcomes.first : outcomes.second);
    }
    return outcomes;
  }
};

// Runs step(n) for n = 1, 2, ... every period in a child process until it
// is told to stop; the child's exit status is what the last step returned.
pid_t StartLoop(std::chrono::milliseconds period, const std::function<int(int)>& step) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  static volatile std::sig_atomic_t stop = 0;
  (void)signal(SIGTERM, [](int) { stop = 1; });
  int result = 0;
  for (int n = 1; stop == 0 && result == 0; ++n) {
    result = step(n);
    usleep(static_cast<useconds_t>(period.count() * 1000));
  }
  _exit(result);
}

std::string Line(int n) { return "line " + std::to_string(n) + "\n"; }

// A logger appends a line every 2 to 5 ms while runs come one after another,
// in turn from the file's own directory and from another one. A run that
// another program's change stops may leave a subor.tmp marked to be kept
// (the sticky bit), which holds the lines written into the copy while it
// stood under the name; the user would look at it and remove it, as this
// test does. Every line must be in the file or in such a leftover.
TEST_F(DiskSoak, AnAppenderLosesNoLine) {
  WriteFile("f", "");
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  const std::string path = Path("f");
  // A shell's >>: one open, one write and one close per line; it counts its
  // lines in a file of its own.
  const pid_t appender = StartLoop(std::chrono::milliseconds(2), [&](int n) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const std::string line = Line(n);
    const bool ok =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    WriteFile("count", std::to_string(n));
    usleep(static_cast<useconds_t>(n % 4 * 1000));  // 2 to 5 ms in all
    return ok ? 0 : 1;
  });
  int succeeded = 0;
  int refused = 0;
  int kept = 0;
  std::string rescued;  // the lines of the leftovers kept
  const auto end = std::chrono::steady_clock::now() + kSoakTime;
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    const bool elsewhere = round % 2 == 1;
    RunOptions options;
    if (elsewhere) options.cwd = "cwd";
    const int code = Run((elsewhere ? path : "f") + "\n26\nz\n\n", options).ExitCode();
    EXPECT_TRUE(code == 0 || code == 5) << code;
    ++(code == 0 ? succeeded : refused);
    const std::string scratch = Path(elsewhere ? "cwd/subor.tmp" : "subor.tmp");
    struct stat left = {};
    if (stat(scratch.c_str(), &left) == 0 && (left.st_mode & S_ISVTX) != 0) {
      ++kept;
      rescued += ReadPath(scratch);
      ASSERT_EQ(unlink(scratch.c_str()), 0);
    }
  }
  kill(appender, SIGTERM);
  EXPECT_EQ(ExitCodeOf(Wait(appender)), 0);
  const int lines = std::stoi(ReadFile("count"));
  // Each text begins with a line end, so that a line is found whole.
  std::string now(1, '\n');
  now += ReadFile("f");
  rescued.insert(0, 1, '\n');
  int in_file = 0;
  int only_kept = 0;
  std::string lost;
  for (int n = 1; n <= lines; ++n) {
    std::string line(1, '\n');
    line += Line(n);
    if (now.find(line) != std::string::npos)
      ++in_file;
    else if (rescued.find(line) != std::string::npos)
      ++only_kept;
    else
      lost += Line(n);
  }
  std::printf(
      "appender: %d lines appended, %d in the file, %d only in %d kept leftovers; posun: %d "
      "runs succeeded, %d refused\n",
      lines, in_file, only_kept, kept, succeeded, refused);
  EXPECT_EQ(lost, "") << "lines lost";
  EXPECT_GT(succeeded, 0);
}

TEST_F(DiskSoak, AnEditorThatSavesByRenameLosesNoSave) {
  WriteFile("f", "version 0\n");
  const std::string path = Path("f");
  // Each save writes a new file and renames it over f, first checking that
  // f still holds the version saved last; a different one is a lost save.
  const pid_t editor = StartLoop(std::chrono::milliseconds(3), [&](int n) {
    if (ReadPath(path) != "version " + std::to_string(n - 1) + "\n") return 1;
    const std::string saved = path + ".new";
    WriteFile("f.new", "version " + std::to_string(n) + "\n");
    return rename(saved.c_str(), path.c_str()) == 0 ? 0 : 2;
  });
  const auto [succeeded, refused] = RunInALoop();
  kill(editor, SIGTERM);
  const int status = ExitCodeOf(Wait(editor));
  std::printf("editor: %s; posun: %d runs succeeded, %d refused\n",
              status == 0 ? "no save lost" : "a save was lost", succeeded, refused);
  EXPECT_EQ(status, 0) << "1: f held an older version than the last save";
  EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace posun_test
