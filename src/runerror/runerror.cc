#include "runerror/runerror.h"

#include <array>
#include <cstddef>

#include "runerror/sysio.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{1};
namespace {

// Each thread has its own, so that the tasks of the pass can fail apart
// (POSUN_PER_THREAD is thread_local where the system has threads).
POSUN_PER_THREAD std::uint16_t pending_io_error = 0;
void (*output_flusher)() = nullptr;

// Writes out pending console output, through the routine the console
// registered, and leaves the console as it was found.
void CloseConsoleOutput() {
  if (output_flusher != nullptr) output_flusher();
}

void OnInterrupt() {
  CloseConsoleOutput();
  EndInterruptedLine();
  EndProcess(kInterruptStatus);
}

// Appends the low `digits` digits of value in the given base.
char* PutNumber(char* out, unsigned value, unsigned base, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = "0123456789ABCDEF"[value % base];
    value /= base;
  }
  return out + digits;
}

char* PutText(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

// Room for the longest error line.
constexpr std::size_t kErrorLineMax = 40;
using ErrorLine = std::array<char, kErrorLineMax>;

// Formats the error line for code at where into out, CR LF included; returns
// its length. Async-signal-safe.
std::size_t FormatErrorLine(std::uint16_t code, Site where, ErrorLine& out) {
  char* p = PutText(out.data(), "Runtime error ");
  p = PutNumber(p, code % 256, 10, 3);
  p = PutText(p, " at ");
  p = PutNumber(p, where.module, 16, 4);
  *p++ = ':';
  p = PutNumber(p, where.line, 16, 4);
  p = PutText(p, ".\r\n");
  return static_cast<std::size_t>(p - out.data());
}

}  // namespace

void SetIoError(std::uint16_t code) { pending_io_error = code; }

std::uint16_t IoError() { return pending_io_error; }

void CheckIo(Site where) {
  if (pending_io_error != 0) StopWithError(pending_io_error, where);
}

Int16 CheckedMul(Int16 a, Int16 b, Site where) {
  Int16 product;
  if (__builtin_mul_overflow(a, b, &product)) StopWithError(kOverflow, where);
  return product;
}

Int16 RangeCheck(std::int32_t value, Site where) {
  if (value < INT16_MIN || value > INT16_MAX) StopWithError(kRangeError, where);
  return static_cast<Int16>(value);
}

void StopWithSystemError(int err, IoKind kind, Site where) {
  FailIo(err, kind);
  StopWithError(IoError(), where);
}

void StopWithError(std::uint16_t code, Site where) {
  CloseConsoleOutput();
  ErrorLine line;
  // Nothing is left to report a failure of this last write to.
  WriteOutput(line.data(), FormatErrorLine(code, where, line));
  EndProcess(code & 0xFF);
}

void EndProgram() {
  CloseConsoleOutput();
  CheckIo(kModule);
  EndProcess(0);
}

void SetOutputFlusher(void (*flush)()) { output_flusher = flush; }

void InstallSignalHandlers() {
  if (!CatchInterrupt(OnInterrupt)) CheckIo(kModule);
}

}  // namespace posun
