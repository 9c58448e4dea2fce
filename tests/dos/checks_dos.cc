// Checks of posun.com's DOS side that a dialogue cannot reach: the break
// key, held and not, and closed standard handles. Each run reads the name of
// its check from standard input and reports on standard output and in its
// exit status; dos_test.py runs them under DOSBox.
#include <cstdint>
#include <string_view>

#include "dialogue/console.h"
#include "dosrt/dos.h"
#include "runerror/runerror.h"
#include "runerror/sysio-dos.h"
#include "runerror/sysio.h"

namespace {

using namespace posun;

// What DOS does when the break key is pressed during one of its calls.
void PressBreak() { asm volatile("int $0x23" : : : "memory"); }

void CloseHandle(std::uint16_t handle) {
  dos::Registers r{.ax = dos::kClose, .bx = handle};
  (void)dos::Call(r);
}

// The handle that DOS gives the next file opened: NUL, opened anew.
std::uint16_t NextHandle() {
  static constexpr char kNul[] = "NUL";  // NOLINT(modernize-avoid-c-arrays)
  dos::Registers r{.ax = dos::kOpen | dos::kReadWrite, .dx = dos::Offset(kNul)};
  return dos::Call(r) ? r.ax : 0xFFFF;
}

int Check(std::string_view name) {
  if (name == "break") {
    // Ends the run with 255, the buffered output written out first.
    Write("before the key");
    PressBreak();
    WriteLine(" and after it");
    return 1;
  }
  if (name == "held") {
    // Held, the key waits for the release, then ends the run.
    Write("held");
    if (!HoldInterrupt()) return 2;
    PressBreak();
    Write(", still running");
    ReleaseInterrupt();
    WriteLine(", and after the release");
    return 1;
  }
  if (name == "codes") {
    // DOS's numbers pass through; its device errors 19..31 become 150..162,
    // also when the critical-error handler failed the call (83) and only the
    // extended error tells which.
    struct Row {
      int err;
      std::uint16_t code;
    };
    bool right = true;
    for (const Row row :
         {Row{2, 2}, Row{3, 3}, Row{5, 5}, Row{17, 17}, Row{18, 18}, Row{32, 32}, Row{80, 80},
          Row{19, 150}, Row{21, 152}, Row{29, 160}, Row{30, 161}, Row{31, 162}})
      right = right && SystemErrorCode(row.err, IoKind::kOther) == row.code;
    static constexpr char kMissing[] = "MISSING.TXT";  // NOLINT(modernize-avoid-c-arrays)
    dos::Registers open{.ax = dos::kOpen, .dx = dos::Offset(kMissing)};
    right = right && !dos::Call(open);
    FailIo(83, IoKind::kOther);
    right = right && IoError() == kNotFound;
    SetIoError(0);
    WriteLine(right ? "codes ok" : "codes wrong");
    return 0;
  }
  if (name == "closed-in") {
    // A closed standard input is taken by NUL and reads as closed: 6.
    CloseHandle(0);
    ResetConsole();
    OpenConsole();
    const std::uint16_t opened = IoError();
    (void)ReadLine();
    const std::uint16_t read = IoError();
    SetIoError(0);
    std::uint16_t info = 0;
    std::uint16_t err = 0;
    const bool nul = DeviceInfo(0, info, err) && (info & dos::kIsDevice) != 0;
    const std::uint16_t next = NextHandle();
    WriteLine(opened == 0 && read == kInvalidHandle && nul && next > 4 ? "closed-in ok"
                                                                       : "closed-in wrong");
    WriteBufferedOutput();
    return 0;
  }
  if (name == "closed-out") {
    // A closed standard output is taken by NUL; writing to it fails with 6.
    // With nowhere to report, the status tells: 6, or 1 when a file took
    // the handle.
    WriteBufferedOutput();
    CloseHandle(1);
    ResetConsole();
    OpenConsole();
    if (IoError() != 0) return 2;
    if (NextHandle() <= 4) return 1;
    Write("lost");
    WriteBufferedOutput();
    return IoError();
  }
  WriteLine("no such check");
  return 3;
}

}  // namespace

int main() {
  SetOutputFlusher(CloseConsole);
  InstallSignalHandlers();
  OpenConsole();
  const Text name = ReadLine();
  CheckIo(Module{90});
  const int status = Check(name);
  CloseConsole();
  EndProcess(status);
}
