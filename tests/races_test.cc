// Each look that the run takes at the file, the scratch name or a lease
// sees a change that another program makes right before it: the run is held
// there, the change is made, and the outcome is the one that keeps every
// program's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixture.h"
#include "syscalls.h"

namespace posun_test {
namespace {

const std::string kSaved = "saved by an editor\n";
const std::string kWritten = "Retreat at dawn\n";  // as long as kText
const std::string kOther = "another file\n";

// What another program does while the run is held.
enum class Act {
  kNothing,
  kAppend,        // appends a line to f
  kSave,          // saves f by renaming a new file over it
  kSwapLeftover,  // renames a file of its own over subor.tmp
  kWriter,        // opens f to write, and writes kWritten at its start
};

// A call of the run: the occurrence-th whose trace holds needle.
struct Look {
  const char* call;
  long number;
  const char* needle;
  int occurrence;
};

class Race : public PosunTest {
 protected:
  // The nth of look's call in a run with input and options, as Freeze counts.
  int Nth(const std::string& input, const Look& look, const RunOptions& options) {
    WriteFile("f", kText);
    const int nth = NthCall(input, look.call, look.needle, look.occurrence, options);
    Reset();
    return nth;
  }

  void Reset() {
    unlink(Path("subor.tmp").c_str());
    unlink(Path("cwd/subor.tmp").c_str());
    WriteFile("f", kText);
  }
};

TEST_F(Race, EachLookSeesTheChangeMadeRightBeforeIt) {
  POSUN_NEEDS_STRACE();
  constexpr Look kExchange = {"renameat2", SYS_renameat2, "RENAME_EXCHANGE", 1};
  constexpr Look kExchangeBack = {"renameat2", SYS_renameat2, "RENAME_EXCHANGE", 2};
  // The third look at the scratch name is the first after the exchange.
  constexpr Look kScratchAfterExchange = {kStatCall.name, kStatCall.number, "\"subor.tmp\"", 3};
  const std::string no_exchange = "renameat2:error=EINVAL";
  struct Case {
    const char* what;
    Look freeze;
    std::string inject;  // a fault besides, as RunOptions takes it
    Look fault_at;       // with a fault of "error=EIO" here, when call is set
    bool elsewhere;      // run from another directory
    bool leftover;       // an old subor.tmp is there
    Act act;
    int exit_code;
    std::string file;        // what f holds in the end
    const char* scratch;     // ... and subor.tmp, or nullptr when there is none
    const char* never_made;  // a call the run must not make, if any
  };
  // clang-format off
  const Case cases[] = {
      {"an append right before the lease is taken is in the copy",
       {kFcntlCall.name, kFcntlCall.number, "F_SETLEASE", 1}, "", {}, false, false, Act::kAppend, 0,
       kEncoded + "S.V.\n", nullptr, nullptr},
      {"a file saved over the name while it is opened is refused",
       {kStatCall.name, kStatCall.number, "\"f\", ", 1}, "", {}, false, false, Act::kSave, 5, kSaved,
       nullptr, nullptr},
      {"a leftover swapped for another file once it is locked stays",
       {"flock", SYS_flock, "LOCK_EX", 2}, "", {}, false, true, Act::kSwapLeftover, 5, kText,
       "another file\n", nullptr},
      {"a writer at the exchange stops the run before the copy gets its permissions", kExchange,
       "", {}, false, false, Act::kWriter, 5, kWritten, "Dwwdfn dw gdzq!\n", "fchmod"},
      {"a save during the exchange back stays under the name", kExchangeBack, "",
       kScratchAfterExchange, false, false, Act::kSave, 162, kSaved, "Attack at dawn!\n",
       nullptr},
      {"the old file gets its mode back when a look after the exchange fails", kExchangeBack, "",
       kScratchAfterExchange, true, false, Act::kNothing, 162, kText, "Dwwdfn dw gdzq!\n",
       nullptr},
      {"a save right after a plain rename is reported",
       {kStatCall.name, kStatCall.number, "\"f\", ", 3}, no_exchange, {}, false, false, Act::kSave,
       5, kSaved, nullptr, nullptr},
      {"a writer right before a plain rename keeps the file", kExchange, no_exchange, {}, false,
       false, Act::kWriter, 5, kWritten, "Dwwdfn dw gdzq!\n", nullptr},
  };
  // clang-format on
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.inject = c.inject;
    std::string input = kAnswers;
    if (c.elsewhere) {
      options.cwd = "cwd";
      input = Path("f") + "\n3\nz\n\n";
    }
    const std::string scratch = c.elsewhere ? "cwd/subor.tmp" : "subor.tmp";
    if (c.fault_at.call != nullptr) {
      const int nth = Nth(input, c.fault_at, options);
      ASSERT_GT(nth, 0);
      options.inject = std::string(c.fault_at.call) + ":error=EIO:when=" + std::to_string(nth);
    }
    const int nth = Nth(input, c.freeze, options);
    ASSERT_GT(nth, 0);
    if (c.leftover) WriteFile(scratch, "old junk\n");
    if (c.never_made != nullptr) options.traced = c.never_made;
    pid_t writer = -1;
    const RunResult run = RunFrozen(
        input, {c.freeze.call, c.freeze.number, nth},
        [&] {
          switch (c.act) {
            case Act::kNothing:
              break;
            case Act::kAppend: {
              const int fd = open(Path("f").c_str(), O_WRONLY | O_APPEND);
              ASSERT_GE(fd, 0);
              ASSERT_EQ(write(fd, "P.S.\n", 5), 5);
              ASSERT_EQ(close(fd), 0);
              break;
            }
            case Act::kSave:
              WriteFile("f.new", kSaved);
              ASSERT_EQ(rename(Path("f.new").c_str(), Path("f").c_str()), 0);
              break;
            case Act::kSwapLeftover:
              WriteFile("other", kOther);
              ASSERT_EQ(rename(Path("other").c_str(), Path(scratch).c_str()), 0);
              break;
            case Act::kWriter:
              writer = StartWriter(Path("f"), kWritten);
              break;
          }
        },
        options);
    if (writer > 0) {
      EXPECT_EQ(ExitCodeOf(Wait(writer)), 0) << "the writer";
    }
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    EXPECT_EQ(ReadFile("f"), c.file);
    EXPECT_EQ(Mode(Path("f")), 0644U);
    if (c.scratch == nullptr) {
      EXPECT_FALSE(Exists(scratch)) << "it holds " << ReadFile(scratch);
    } else {
      EXPECT_EQ(ReadFile(scratch), c.scratch);
    }
    if (c.never_made != nullptr) {
      EXPECT_EQ(run.trace.find(std::string(c.never_made) + "("), std::string::npos) << run.trace;
    }
    Reset();
  }
}

// A line that another program appends at any step of the replacement ends
// up in the file or in a subor.tmp that the run marks to be kept (the sticky
// bit), which the next run refuses with 5 rather than remove.
TEST_F(Race, EveryAppendedLineIsKept) {
  POSUN_NEEDS_STRACE();
  constexpr Look kExchange = {"renameat2", SYS_renameat2, "RENAME_EXCHANGE", 1};
  constexpr Look kScratchAfterExchange = {kStatCall.name, kStatCall.number, "\"subor.tmp\"", 3};
  constexpr Look kCopySync = {"fsync", SYS_fsync, "fsync(", 2};
  constexpr Look kDirectorySync = {"fsync", SYS_fsync, "fsync(", 3};
  // Where the run leaves the lines: what f and subor.tmp hold (nullptr when
  // there is none), and whether subor.tmp is marked to be kept.
  struct Outcome {
    std::string file;
    const char* scratch;
    bool kept;
  };
  struct Case {
    const char* what;
    Look freeze;
    bool elsewhere;          // run from another directory
    const char* to_file;     // appended to f, if anything
    const char* to_scratch;  // appended to subor.tmp (the old file, by then), if anything
    const char* changed;     // a file whose mode another program changes after, if any
    bool copy_unleased;      // the file system gives the copy no lease
    int exit_code;
    std::vector<Outcome> outcomes;  // one of these, as the appenders' timing falls
  };
  const std::string late = "A late line\n";
  // clang-format off
  const Case cases[] = {
      {"before the exchange: into the old file, which stays", kExchange, false, "P.S.\n",
       nullptr, nullptr, false, 5, {{kText + "P.S.\n", "Dwwdfn dw gdzq!\n", false}}},
      {"into the copy, which a change in the directory exchanges back", kScratchAfterExchange, true,
       "P.S.\n", nullptr, "g", false, 5, {{kText, "Dwwdfn dw gdzq!\nP.S.\n", true}}},
      {"into a copy that no lease watches, exchanged back", kScratchAfterExchange, true, "P.S.\n",
       nullptr, "g", true, 5, {{kText, "Dwwdfn dw gdzq!\nP.S.\n", true}}},
      {"into the copy, which a change of the old file exchanges back", kScratchAfterExchange,
       false, "P.S.\n", nullptr, "subor.tmp", false, 5,
       {{kText, "Dwwdfn dw gdzq!\nP.S.\n", true}}},
      {"into the copy in place, at its sync", kCopySync, true, "P.S.\n", nullptr, nullptr, false, 0,
       {{kEncoded + "P.S.\n", nullptr, false}}},
      {"into the old file only, opened late: it is put back", kDirectorySync, false, nullptr,
       "A late line\n", nullptr, false, 5, {{kText + late, "Dwwdfn dw gdzq!\n", false}}},
      {"into the copy in place and into the old file, opened late", kDirectorySync, false,
       "P.S.\n", "A late line\n", nullptr, false, 5,
       {{kEncoded + "P.S.\n", "Attack at dawn!\nA late line\n", true},
        {kText + late, "Dwwdfn dw gdzq!\nP.S.\n", true}}},
  };
  // clang-format on
  ASSERT_EQ(mkdir(Path("cwd").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    std::string input = kAnswers;
    if (c.elsewhere) {
      options.cwd = "cwd";
      input = Path("f") + "\n3\nz\n\n";
    }
    const std::string scratch = c.elsewhere ? "cwd/subor.tmp" : "subor.tmp";
    WriteFile("g", "");
    if (c.copy_unleased) {
      const int lease = Nth(input, {kFcntlCall.name, kFcntlCall.number, "F_SETLEASE", 2}, options);
      ASSERT_GT(lease, 0);
      options.inject = std::string(kFcntlCall.name) + ":error=EINVAL:when=" + std::to_string(lease);
    }
    const int nth = Nth(input, c.freeze, options);
    ASSERT_GT(nth, 0);
    std::vector<pid_t> appenders;
    const RunResult run = RunFrozen(
        input, {c.freeze.call, c.freeze.number, nth},
        [&] {
          // The late one as a program that found the name before the
          // exchange would. Each waits in its open while the run is held.
          if (c.to_scratch != nullptr)
            appenders.push_back(StartAppender(Path(scratch), c.to_scratch));
          if (c.to_file != nullptr) appenders.push_back(StartAppender(Path("f"), c.to_file));
          usleep(200000);  // until they wait in their opens
          if (c.changed != nullptr) {
            ASSERT_EQ(chmod(Path(c.changed).c_str(), 0640), 0);
          }
        },
        options);
    for (const pid_t appender : appenders) {
      EXPECT_EQ(ExitCodeOf(Wait(appender)), 0) << "an appender";
    }
    EXPECT_EQ(run.ExitCode(), c.exit_code) << run.out;
    struct stat left = {};
    const bool scratch_left = stat(Path(scratch).c_str(), &left) == 0;
    const Outcome now = {ReadFile("f"), scratch_left ? "" : nullptr,
                         scratch_left && (left.st_mode & S_ISVTX) != 0};
    const std::string scratch_text = scratch_left ? ReadFile(scratch) : "";
    const bool expected = std::any_of(c.outcomes.begin(), c.outcomes.end(), [&](const Outcome& o) {
      return o.file == now.file && (o.scratch == nullptr) == !scratch_left &&
             (o.scratch == nullptr || o.scratch == scratch_text) && o.kept == now.kept;
    });
    EXPECT_TRUE(expected) << "f holds \"" << now.file << "\"; subor.tmp "
                          << (scratch_left ? "\"" + scratch_text + "\"" : "is gone")
                          << (now.kept ? ", marked to be kept" : "");
    if (scratch_left) {
      // What another program wrote stays until the user has looked at it.
      const RunResult next = Run(input, options);
      EXPECT_EQ(next.ExitCode(), now.kept ? 5 : 0) << next.out;
      if (now.kept) {
        EXPECT_EQ(ReadFile(scratch), scratch_text) << "after the next run";
      }
    }
    Reset();
  }
}

TEST_F(Race, AWriterIsLetGoAtOnce) {
  POSUN_NEEDS_STRACE();
  // The flusher, one of the pass's threads, is held at its first window
  // while the others go on: a program that opens the file to write then
  // breaks the lease, and the run gives it up at once, not when it ends.
  WriteFile("f", Repeated("The Quick Brown Fox, 0123: jumps over the lazy dog!\n", 20 << 20));
  pid_t writer = -1;
  bool let_go = false;
  const RunResult run = RunFrozen(kAnswers, {kSyncRangeCall.name, kSyncRangeCall.number}, [&] {
    writer = StartWriter(Path("f"), kWritten);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!let_go && std::chrono::steady_clock::now() < deadline) {
      siginfo_t ended = {};
      let_go = waitid(P_PID, static_cast<id_t>(writer), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == writer;
      usleep(1000);
    }
  });
  EXPECT_EQ(ExitCodeOf(Wait(writer)), 0);
  EXPECT_TRUE(let_go) << "the writer waited until the run let go of the file";
  EXPECT_EQ(run.ExitCode(), 5);
  EXPECT_EQ(ReadFile("f").substr(0, kWritten.size()), kWritten);
}

}  // namespace
}  // namespace posun_test
