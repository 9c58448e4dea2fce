// Windows' error numbers as run-time error codes, row by row; and the
// interrupt key at a fake console, whose standard streams are pipes and
// whose key presses are calls of the control handler from another thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runerror/runerror.h"
#include "runerror/sysio-win32.h"
#include "runerror/sysio.h"
#include "shiftpass/files.h"
#include "shiftpass/shiftpass.h"

namespace posun {
namespace {

struct Row {
  DWORD err;
  int code;
};

const Row kRows[] = {
    // The program's numbers as they are.
    {ERROR_FILE_NOT_FOUND, 2},
    {ERROR_PATH_NOT_FOUND, 3},
    {ERROR_TOO_MANY_OPEN_FILES, 4},
    {ERROR_ACCESS_DENIED, 5},
    {ERROR_INVALID_HANDLE, 6},
    {ERROR_NOT_SAME_DEVICE, 17},
    // A name that no path can have, as a name too long on POSIX.
    {ERROR_BAD_PATHNAME, 3},  // 161 of its own
    {ERROR_FILENAME_EXCED_RANGE, 3},
    // Another program holds the file, or the disk is full.
    {ERROR_SHARING_VIOLATION, 5},
    {ERROR_LOCK_VIOLATION, 5},
    {ERROR_HANDLE_DISK_FULL, 101},
    {ERROR_DISK_FULL, 101},
    {1295, 101},  // a quota (ERROR_DISK_QUOTA_EXCEEDED)
    // The scratch name taken again in a gap, and a share that refuses.
    {ERROR_FILE_EXISTS, 5},
    {ERROR_NETWORK_ACCESS_DENIED, 5},
    // Device errors, write-protect to general failure.
    {ERROR_WRITE_PROTECT, 150},
    {ERROR_NOT_READY, 152},
    {ERROR_CRC, 154},
    {ERROR_GEN_FAILURE, 162},
    // Others below 256 keep their number.
    {ERROR_INVALID_FUNCTION, 1},
    {ERROR_NOT_ENOUGH_MEMORY, 8},
    {ERROR_INVALID_PARAMETER, 87},
    {ERROR_DIR_NOT_EMPTY, 145},
    {ERROR_ALREADY_EXISTS, 183},
    {ERROR_NO_DATA, 232},  // the reader of a pipe went away
    {ERROR_PIPE_NOT_CONNECTED, 233},
    // Those whose number reads as one of the program's own codes, or whose
    // low 8 bits would, give 199.
    {ERROR_TOO_MANY_SEMAPHORES, 199},         // 100, a short read
    {ERROR_EXCL_SEM_ALREADY_OWNED, 199},      // 101, a full disk
    {ERROR_SEM_USER_LIMIT, 199},              // 106, not a number
    {ERROR_SYSTEM_TRACE, 199},                // 150, a read-only disk
    {ERROR_DIRECTORY, 199},                   // 267, would read as 11
    {ERROR_OPERATION_ABORTED, 199},           // 995, as 227
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT, 199},  // 1176, as 152
    {256, 199},                               // as 0, a success
    {4352, 199},                              // as 0 too
    {201, 199},
    {215, 199},
    {255, 199},               // the interrupt's status
    {ERROR_SEM_IS_SET, 102},  // next to them, their own
    {ERROR_MORE_DATA, 234},
};

TEST(SystemErrorCode, EachRowOfTheTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("Windows error " + std::to_string(row.err));
    EXPECT_EQ(SystemErrorCode(static_cast<int>(row.err), IoKind::kWrite), row.code);
  }
}

// A device's failure beyond the classic range gives the I/O error of what
// the call was doing, as EIO does on POSIX.
// Wine gives the end of a pipe as a read of nothing; Windows fails the read
// with ERROR_BROKEN_PIPE once the writer has closed it.
TEST(StandardInput, AClosedPipeOrTheFilesEndEndsTheInput) {
  const struct {
    DWORD err;
    bool ended;
  } rows[] = {{ERROR_BROKEN_PIPE, true},    {ERROR_HANDLE_EOF, true},
              {ERROR_ACCESS_DENIED, false}, {ERROR_INVALID_HANDLE, false},
              {ERROR_NO_DATA, false},       {ERROR_OPERATION_ABORTED, false}};
  for (const auto& row : rows) EXPECT_EQ(InputEnded(row.err), row.ended) << row.err;
}

TEST(SystemErrorCode, DeviceFailuresByWhatTheCallDid) {
  const DWORD device_failures[] = {ERROR_IO_DEVICE, ERROR_DEVICE_NOT_CONNECTED,
                                   483 /* ERROR_DEVICE_HARDWARE_ERROR */, ERROR_FILE_CORRUPT,
                                   ERROR_DISK_CORRUPT};
  for (const DWORD err : device_failures) {
    SCOPED_TRACE("Windows error " + std::to_string(err));
    EXPECT_EQ(SystemErrorCode(static_cast<int>(err), IoKind::kWrite), 160);
    EXPECT_EQ(SystemErrorCode(static_cast<int>(err), IoKind::kRead), 161);
    EXPECT_EQ(SystemErrorCode(static_cast<int>(err), IoKind::kOther), 162);
  }
}

// The end of the run, which the tests take as an exception.
struct Interrupted {};
void OnInterrupt() { throw Interrupted{}; }

class FakeConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_in_ = GetStdHandle(STD_INPUT_HANDLE);
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    constexpr DWORD kPipeSize = 4096;
    ASSERT_NE(CreatePipe(&in_read_, &in_write_, nullptr, kPipeSize), 0);
    ASSERT_NE(CreatePipe(&out_read_, &out_write_, nullptr, kPipeSize), 0);
    ASSERT_NE(SetStdHandle(STD_INPUT_HANDLE, in_read_), 0);
    ASSERT_NE(SetStdHandle(STD_OUTPUT_HANDLE, out_write_), 0);
    SetIoError(0);
    ASSERT_TRUE(CatchInterrupt(OnInterrupt));
    main_ = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
    ASSERT_NE(main_, nullptr);
  }
  void TearDown() override {
    // A key of this test must not reach the next one's reads and writes.
    done_.store(true);
    for (std::thread& thread : threads_) thread.join();
    SetStdHandle(STD_INPUT_HANDLE, saved_in_);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    for (HANDLE h : {in_read_, in_write_, out_read_, out_write_, main_}) CloseHandle(h);
    SetIoError(0);
  }

  // Presses a key of the console, control_event, after ms on a thread of
  // the console's own.
  void PressLater(DWORD control_event, DWORD ms) {
    std::thread press([control_event, ms] {
      Sleep(ms);
      OnConsoleControl(control_event);
    });
    // The handler never returns from a closed console.
    if (control_event == CTRL_CLOSE_EVENT)
      press.detach();
    else
      threads_.push_back(std::move(press));
  }

  // Cuts the main thread's wait on a standard stream short after ms, as
  // the console does to a read when the interrupt key is pressed, and
  // presses the key lag ms later.
  void CutShortLater(DWORD ms, bool then_press, DWORD lag = 200) {
    threads_.emplace_back([=, this] {
      Sleep(ms);
      while (CancelSynchronousIo(main_) == 0) {
        if (done_.load()) return;
        Sleep(5);
      }
      if (!then_press) return;
      Sleep(lag);
      OnConsoleControl(CTRL_C_EVENT);
    });
  }

  HANDLE saved_in_ = nullptr, saved_out_ = nullptr;
  HANDLE in_read_ = nullptr, in_write_ = nullptr, out_read_ = nullptr, out_write_ = nullptr;
  HANDLE main_ = nullptr;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
};

TEST_F(FakeConsole, TheKeyFreesAReadThatWaits) {
  for (DWORD key : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    SCOPED_TRACE("control event " + std::to_string(key));
    ASSERT_TRUE(CatchInterrupt(OnInterrupt));
    PressLater(key, 100);
    char buffer[16];
    EXPECT_THROW((void)ReadInput(buffer, sizeof buffer), Interrupted);
    EXPECT_EQ(IoError(), 0);
  }
}

// The console cuts the read short, with nothing read, before it calls the
// handler: the read waits for it rather than take it as the end of input.
TEST_F(FakeConsole, AReadCutShortWaitsForTheKey) {
  CutShortLater(100, true);
  char buffer[16];
  EXPECT_THROW((void)ReadInput(buffer, sizeof buffer), Interrupted);
}

TEST_F(FakeConsole, AReadCutShortWithoutTheKeyFails) {
  CutShortLater(100, false);
  char buffer[16];
  EXPECT_EQ(ReadInput(buffer, sizeof buffer), 0U);
  EXPECT_EQ(IoError(), 199) << "cut short, no end of input";
}

// Nobody reads the output: the key still ends the run.
TEST_F(FakeConsole, TheKeyFreesAWriteToAFullPipe) {
  const std::vector<char> text(16 << 20, 'x');  // more than any pipe holds
  PressLater(CTRL_C_EVENT, 100);
  EXPECT_THROW(WriteOutput(text.data(), text.size()), Interrupted);
}

// Held, as during the replacement: the key waits for the release, and
// output written meanwhile still goes out.
TEST_F(FakeConsole, TheKeyWaitsWhileTheInterruptIsHeld) {
  ASSERT_TRUE(HoldInterrupt());
  EXPECT_EQ(OnConsoleControl(CTRL_C_EVENT), TRUE);
  EXPECT_NO_THROW(EndRunIfInterrupted());
  EXPECT_NO_THROW(WriteOutput("ok", 2));
  char got[2] = {};
  DWORD n = 0;
  ASSERT_NE(ReadFile(out_read_, got, 2, &n, nullptr), 0);
  EXPECT_EQ(std::string(got, n), "ok");
  EXPECT_THROW(ReleaseInterrupt(), Interrupted);
}

// A key pressed before the replacement begins, while the copy was flushed
// (which on Windows writes out the whole copy, and can take seconds), ends
// the run with the file as it was, not once it is rewritten.
TEST_F(FakeConsole, TheKeyBeforeTheReplacementKeepsTheFile) {
  wchar_t temp[MAX_PATH] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0U);
  const std::wstring dir =
      std::wstring(temp) + L"posun-key-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_NE(CreateDirectoryW(dir.c_str(), nullptr), 0);
  wchar_t saved[MAX_PATH] = {};
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0U);
  ASSERT_NE(SetCurrentDirectoryW(dir.c_str()), 0);
  const HANDLE file =
      CreateFileW(L"f", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_NE(WriteFile(file, "abc", 3, &n, nullptr), 0);
  CloseHandle(file);

  ShiftFile("f", 1);
  EXPECT_EQ(OnConsoleControl(CTRL_C_EVENT), TRUE);
  EXPECT_THROW(ReplaceWithScratch("f"), Interrupted);
  CloseFiles();

  char got[8] = {};
  const HANDLE now =
      CreateFileW(L"f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(now, INVALID_HANDLE_VALUE);
  ASSERT_NE(ReadFile(now, got, sizeof got, &n, nullptr), 0);
  CloseHandle(now);
  EXPECT_EQ(std::string(got, n), "abc");
  DeleteFileW(L"f");
  DeleteFileW(L"subor.tmp");
  SetCurrentDirectoryW(saved);
  RemoveDirectoryW(dir.c_str());
}

TEST_F(FakeConsole, OtherEventsAreLeftToOthers) {
  EXPECT_EQ(OnConsoleControl(0x1234), FALSE);
  EXPECT_NO_THROW(EndRunIfInterrupted());
}

}  // namespace
}  // namespace posun
