// The pass over a file of many blocks, which two workers copy at once while
// a third task writes the finished part out to the disk: whatever fails,
// and wherever, the scratch file holds exactly the shifted bytes before the
// first failure, and the named file its old content.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The blocks of a file below 32 MiB, a 256th of which is smaller.
constexpr std::size_t kSmallestBlock = std::size_t{128} << 10;

class Workers : public PosunTest {
 protected:
  // A text file of size bytes, written as the named file f.
  std::string MakeText(std::size_t size) {
    std::string text = Repeated("The Quick Brown Fox, 0123: jumps over the lazy dog!\n", size);
    text.resize(size);
    WriteFile("f", text);
    return text;
  }

  // Runs the program under strace, with fault as the injection for call in
  // each thread: "error=EIO:when=2" fails every thread's second call of it.
  RunResult RunWithFault(const std::string& input, const std::string& call,
                         const std::string& fault) {
    RunOptions options;
    options.wrapper = StraceInjecting(call, fault);
    return Run(input, options);
  }
};

TEST_F(Workers, FileOfManyBlocksIsCopiedWithItsHoles) {
  // Data regions that start and end inside blocks, over many blocks each.
  const std::string first = Repeated("Hello, World! ", 3 * kMiB + 5);
  const std::string second = Repeated("abcXYZ\n", 5 * kMiB + 100);
  constexpr std::size_t kSecond = 8 * kMiB - 100;
  constexpr std::size_t kSize = 40 * kMiB;
  const std::string path = Path("f");
  {
    std::ofstream out(path, std::ios::binary);
    out << first;
    out.seekp(static_cast<std::streamoff>(kSecond));
    out << second;
  }
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kSize)), 0);
  std::string old = first;
  old.resize(kSecond, '\0');
  old += second;
  old.resize(kSize, '\0');
  ASSERT_EQ(ReadFile("f"), old);

  ASSERT_EQ(Run(kAnswers).ExitCode(), 0);
  EXPECT_TRUE(ReadFile("f") == Shifted(old, 3));
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_LT(after.st_blocks * 512, 12 * static_cast<off_t>(kMiB)) << "the holes stay holes";
}

TEST_F(Workers, LetterThatOverflowsStopsThePassThere) {
  // Only the one letter moves, and 32767 places overflow on any letter.
  std::string old(8 * kMiB, '7');
  constexpr std::size_t kLetter = 5 * kMiB + 7;
  old[kLetter] = 'q';
  WriteFile("f", old);
  const RunResult run = Run("f\n32767\nz\n\n");
  EXPECT_EQ(run.ExitCode(), 215);
  EXPECT_TRUE(EndsWithError(run.out, kPrompts, 215));
  EXPECT_TRUE(ReadFile("f") == old) << "f keeps its old content";
  EXPECT_TRUE(ReadFile("subor.tmp") == old.substr(0, kLetter))
      << "the blocks after it are cut back";
}

// The flusher fails on its first window of 16 MiB, while the workers have
// written on beyond it: all that they wrote goes.
TEST_F(Workers, FailedFlushCutsBackWhatTheWorkersWroteBeyondIt) {
  POSUN_NEEDS_STRACE();
  const struct {
    const char* fault;
    int code;
  } cases[] = {
      {"error=EIO:when=1", 160},
      {"error=ENOSPC:when=1", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string old = MakeText(40 * kMiB);
    const RunResult run = RunWithFault(kAnswers, kSyncRangeCall.name, c.fault);
    EXPECT_EQ(run.ExitCode(), c.code);
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, c.code));
    EXPECT_TRUE(ReadFile("f") == old) << "f keeps its old content";
    EXPECT_EQ(ReadFile("subor.tmp").size(), 0U);
  }
}

// Each thread's third read or write fails (the main thread, which is one of
// the workers, may have read before the pass): the lowest failure wins, and
// the copy is exactly the blocks before it.
TEST_F(Workers, FailedBlockLeavesTheBlocksBeforeIt) {
  POSUN_NEEDS_STRACE();
  const struct {
    const char* call;
    const char* fault;
    int code;
  } cases[] = {
      {"pread64", "error=EIO:when=3", 161},
      {"pwrite64", "error=EIO:when=3", 160},
      {"pwrite64", "error=ENOSPC:when=3", 101},
      // Both workers' second writes, held until both are there, fail together.
      {"pwrite64", "error=EIO:delay_enter=1000000:when=2", 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.fault);
    const std::string old = MakeText(12 * kMiB);
    const RunResult run = RunWithFault(kAnswers, c.call, c.fault);
    EXPECT_EQ(run.ExitCode(), c.code);
    EXPECT_TRUE(EndsWithError(run.out, kPrompts, c.code));
    EXPECT_TRUE(ReadFile("f") == old) << "f keeps its old content";
    const std::string scratch = ReadFile("subor.tmp");
    EXPECT_LE(scratch.size(), 5 * kSmallestBlock) << "no worker went on past its third block";
    EXPECT_EQ(scratch.size() % kSmallestBlock, 0U) << "whole blocks";
    EXPECT_TRUE(scratch == Shifted(old, 3).substr(0, scratch.size()));
  }
}

TEST_F(Workers, AWriterStopsThePassAtTheNextBlock) {
  POSUN_NEEDS_STRACE();
  // A file of three blocks, which one thread copies: another program opens
  // it to write during the first block's write.
  const std::string old = MakeText(3 * kSmallestBlock);
  const std::string written = "Retreat at dawn\n";
  pid_t writer = -1;
  const RunResult run = RunFrozen(kAnswers, {"pwrite64", SYS_pwrite64},
                                  [&] { writer = StartWriter(Path("f"), written); });
  EXPECT_EQ(ExitCodeOf(Wait(writer)), 0);
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_TRUE(ReadFile("f") == written + old.substr(written.size()));
  EXPECT_TRUE(ReadFile("subor.tmp") == Shifted(old, 3).substr(0, kSmallestBlock))
      << "the copy ends where the pass learned of the writer";
}

TEST_F(Workers, ThreadsThatCannotStartLeaveTheirWorkToTheRun) {
  POSUN_NEEDS_STRACE();
  for (const char* fault : {"error=EAGAIN:when=1", "error=EAGAIN:when=2"}) {
    SCOPED_TRACE(fault);
    const std::string old = MakeText(12 * kMiB);
    const RunResult run = RunWithFault(kAnswers, "clone3", fault);
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.out, kPrompts + kDone);
    EXPECT_TRUE(ReadFile("f") == Shifted(old, 3));
  }
}

}  // namespace
}  // namespace posun_test
