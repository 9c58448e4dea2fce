// The standard streams, the break key and DOS's error numbers. DOS numbers
// its errors as the program does, so they are passed through; a device error
// that the critical-error handler failed is told by DOS's extended error.
#include "runerror/sysio.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "dosrt/dos.h"
#include "dosrt/memory.h"
#include "runerror/runerror.h"
#include "runerror/sysio-dos.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{8};
namespace {

constexpr std::uint16_t kStdin = 0;
constexpr std::uint16_t kStdout = 1;
constexpr std::uint16_t kStderr = 2;

constexpr int kFailedByHandler = 83;   // the critical-error handler said "fail"
constexpr int kFirstDeviceError = 19;  // extended errors 19..31: device errors 0..12
constexpr int kLastDeviceError = 31;
static_assert(kLastDeviceCode - kFirstDeviceCode == kLastDeviceError - kFirstDeviceError);
constexpr std::size_t kMaxTransfer = UINT16_MAX;
// DOS 3.10 has every call the run makes but the commit, which comes with 3.30
// and whose absence the run allows for; an older DOS is refused with DOS's
// "invalid function".
constexpr std::uint16_t kOldestMajor = 3;
constexpr std::uint16_t kOldestMinor = 10;
constexpr int kInvalidFunction = 1;
constexpr char kCtrlC = 3;  // the byte that DOSBox's console gives for the key

void (*interrupt_handler)() = nullptr;
int hold_depth = 0;              // HoldInterrupt without its ReleaseInterrupt
bool interrupt_pending = false;  // the key came while held

void OnBreak() {
  if (hold_depth > 0) {
    interrupt_pending = true;
    return;  // DOS carries on with the call it was in
  }
  interrupt_handler();
}

// DOS's extended error for the last failed call (59h).
int ExtendedError() {
  dos::Registers r{.ax = dos::kExtendedError};
  (void)dos::Call(r);
  return r.ax;
}

// A request that the heap cannot meet ends the run as a failed check does.
void OnOutOfMemory() { StopWithError(kNoMemory, kModule); }

// True when handle's device information has all of bits set.
bool HasDeviceBits(std::uint16_t handle, std::uint16_t bits) {
  std::uint16_t info = 0;
  std::uint16_t err = 0;
  return DeviceInfo(handle, info, err) && (info & bits) == bits;
}

bool IsDevice(std::uint16_t handle) { return HasDeviceBits(handle, dos::kIsDevice); }

// True when handle reads the console's keyboard.
bool IsConsoleInput(std::uint16_t handle) {
  return HasDeviceBits(handle, dos::kIsDevice | dos::kIsConsoleInput);
}

}  // namespace

void DosHandleTraits::Close(std::uint16_t handle) {
  dos::Registers r{.ax = dos::kClose, .bx = handle};
  (void)dos::Call(r);
}

std::uint16_t SystemErrorCode(int err, IoKind /*kind*/) {
  if (err >= kFirstDeviceError && err <= kLastDeviceError)
    return static_cast<std::uint16_t>(kFirstDeviceCode + err - kFirstDeviceError);
  return static_cast<std::uint16_t>(err & 0xFF);
}

void FailIo(int err, IoKind kind) {
  if (err == kFailedByHandler) err = ExtendedError();
  SetIoError(SystemErrorCode(err, kind));
}

int DosError(const dos::Registers& r) {
  const int extended = ExtendedError();
  return extended != 0 ? extended : r.ax;
}

void FailDos(const dos::Registers& r, IoKind kind) { FailIo(DosError(r), kind); }

void StopWithDosError(const dos::Registers& r, IoKind kind, Site where) {
  StopWithSystemError(DosError(r), kind, where);
}

bool DeviceInfo(std::uint16_t handle, std::uint16_t& info, std::uint16_t& err) {
  dos::Registers r{.ax = dos::kDeviceInfo, .bx = handle};
  if (!dos::Call(r)) {
    err = static_cast<std::uint16_t>(DosError(r));
    return false;
  }
  info = r.dx;
  return true;
}

void HoldStandardStreams(bool& in_closed, bool& out_closed) {
  // A closed standard handle is taken by NUL, so that no file the run opens
  // gets its number; the handles below it are open, so NUL gets it.
  static constexpr std::array<char, 4> kNul = {"NUL"};
  for (std::uint16_t handle : {kStdin, kStdout, kStderr}) {
    std::uint16_t info = 0;
    std::uint16_t err = 0;
    if (DeviceInfo(handle, info, err)) continue;
    if (err != kInvalidHandle) return FailIo(err, IoKind::kOther);
    dos::Registers open{.ax = dos::kOpen | dos::kReadWrite, .dx = dos::Offset(kNul.data())};
    if (!dos::Call(open)) return FailDos(open, IoKind::kOther);
    if (open.ax != handle) return SetIoError(kInvalidHandle);
    if (handle == kStdin) in_closed = true;
    if (handle == kStdout) out_closed = true;
  }
}

bool InputIsTerminal() { return IsDevice(kStdin); }

bool OutputIsTerminal() { return IsDevice(kStdout); }

std::size_t ReadInput(void* buffer, std::size_t n) {
  const std::size_t got = ReadSome(kStdin, buffer, n);
  // DOSBox's console raises no break at a read: Ctrl-C comes as the byte
  // 03h in the line. From the console it is the break key all the same;
  // from a file or a pipe it is a byte like any other.
  const char* const bytes = static_cast<const char*>(buffer);
  if (std::find(bytes, bytes + got, kCtrlC) != bytes + got && IsConsoleInput(kStdin)) OnBreak();
  return got;
}

void WriteOutput(const void* data, std::size_t n) { WriteAll(kStdout, data, n); }

std::size_t ReadSome(std::uint16_t handle, void* buffer, std::size_t n) {
  dos::Registers r{.ax = dos::kRead,
                   .bx = handle,
                   .cx = static_cast<std::uint16_t>(std::min(n, kMaxTransfer)),
                   .dx = dos::Offset(buffer)};
  if (dos::Call(r)) return r.ax;
  if (IoError() == 0) FailDos(r, IoKind::kRead);
  return 0;
}

std::size_t WriteAll(std::uint16_t handle, const void* data, std::size_t n) {
  const char* const start = static_cast<const char*>(data);
  const char* p = start;
  while (n > 0) {
    dos::Registers r{.ax = dos::kWrite,
                     .bx = handle,
                     .cx = static_cast<std::uint16_t>(std::min(n, kMaxTransfer)),
                     .dx = dos::Offset(p)};
    if (!dos::Call(r)) {
      if (IoError() == 0) FailDos(r, IoKind::kWrite);
      break;
    }
    if (r.ax == 0) {
      SetIoError(kWriteShort);
      break;
    }
    p += r.ax;
    n -= r.ax;
  }
  return static_cast<std::size_t>(p - start);
}

bool HoldInterrupt() {
  ++hold_depth;
  return true;
}

void ReleaseInterrupt() {
  if (--hold_depth > 0 || !interrupt_pending) return;
  interrupt_pending = false;
  interrupt_handler();
}

// The shell begins its prompt on a new line itself.
void EndInterruptedLine() {}

bool CatchInterrupt(void (*on_interrupt)()) {
  // The first thing a run does: no prompt comes before it.
  dos::Registers version{.ax = dos::kVersion};
  (void)dos::Call(version);
  const std::uint16_t major = version.ax & 0xFF;
  const std::uint16_t minor = version.ax >> 8;
  if (major < kOldestMajor || (major == kOldestMajor && minor < kOldestMinor)) {
    SetIoError(kInvalidFunction);
    return false;
  }
  std::uint16_t err = 0;
  if (!dos::ReleaseUnusedMemory(err)) {
    SetIoError(err);
    return false;
  }
  interrupt_handler = on_interrupt;
  dos::CatchBreak(OnBreak);
  dos::SetOutOfMemoryStop(OnOutOfMemory);
  return true;
}

}  // namespace posun
