// Checks of posun.com's DOS side that a dialogue cannot reach: the break
// key, held and not, closed standard handles and a full heap. Each run reads
// the name of its check from standard input and reports on standard output
// and in its exit status; dos_test.py runs them under DOSBox.
#include <cstdint>
#include <string_view>

#include "dialogue/console.h"
#include "dosrt/dos.h"
#include "runerror/runerror.h"
#include "runerror/sysio-dos.h"
#include "runerror/sysio.h"
#include "shiftpass/shiftpass.h"

namespace {

using namespace posun;

// What DOS does when the break key is pressed during one of its calls.
void PressBreak() { asm volatile("int $0x23" : : : "memory"); }

// DOS's own INT 21h, while the hook below stands in front of it.
extern "C" std::uint16_t posun_check_old21[2];  // offset, segment
std::uint16_t posun_check_old21[2] = {0, 0};
extern "C" char posun_check_hook21[];

// What the hook does: answers the version call (30h) with a version of its
// own when given one, and the extended error (59h) of a call it failed with
// posun_check_extended; takes no byte of a write to a file when the disk is
// to be full, as DOS does then (no carry, AX = 0); notes each rename (56h), delete (41h) and disk
// reset (0Dh) in the log; at a rename, presses the break key, or fails the second with 5, as a full
// directory would, when asked; then on to DOS.
extern "C" std::uint8_t posun_check_fail_rename;
extern "C" std::uint8_t posun_check_break_at_rename;
extern "C" std::uint8_t posun_check_renames;
extern "C" std::uint8_t posun_check_log[16];
extern "C" std::uint8_t posun_check_logged;
extern "C" std::uint16_t posun_check_version;   // AX for 30h; 0: DOS's own
extern "C" std::uint16_t posun_check_extended;  // AX for 59h once it failed a call
extern "C" std::uint8_t posun_check_failed;
extern "C" std::uint8_t posun_check_disk_full;
extern "C" std::uint8_t posun_check_no_commit;      // 68h fails as DOS before 3.30 has it
extern "C" std::uint8_t posun_check_open_modes[8];  // AL of each open (3Dh)
extern "C" std::uint8_t posun_check_opened;
std::uint8_t posun_check_fail_rename = 0;
std::uint8_t posun_check_break_at_rename = 1;
std::uint8_t posun_check_renames = 0;
std::uint8_t posun_check_log[16] = {};
std::uint8_t posun_check_logged = 0;
std::uint16_t posun_check_version = 0;
std::uint16_t posun_check_extended = 5;
std::uint8_t posun_check_failed = 0;
std::uint8_t posun_check_disk_full = 0;
std::uint8_t posun_check_no_commit = 0;
std::uint8_t posun_check_open_modes[8] = {};
std::uint8_t posun_check_opened = 0;
asm(R"(
  .section .text.posun_check_hook21,"ax",@progbits
  .globl posun_check_hook21
posun_check_hook21:
  cmpb $0x30, %ah
  jne 5f
  cmpw $0, %cs:posun_check_version
  je 2f
  movw %cs:posun_check_version, %ax
  iretw
5:
  cmpb $0x59, %ah
  jne 6f
  cmpb $0, %cs:posun_check_failed
  je 2f
  movw %cs:posun_check_extended, %ax
  iretw
6:
  cmpb $0x40, %ah
  jne 7f
  cmpb $0, %cs:posun_check_disk_full
  je 2f
  cmpw $5, %bx
  jb 2f
  pushw %bp
  movw %sp, %bp
  andw $0xFFFE, 6(%bp)
  popw %bp
  xorw %ax, %ax
  iretw
7:
  cmpb $0x68, %ah
  jne 8f
  cmpb $0, %cs:posun_check_no_commit
  je 2f
  pushw %bp
  movw %sp, %bp
  orw $1, 6(%bp)
  popw %bp
  movw $1, %ax
  iretw
8:
  cmpb $0x3D, %ah
  jne 9f
  pushw %bx
  movzbw %cs:posun_check_opened, %bx
  cmpw $8, %bx
  jae 4f
  movb %al, %cs:posun_check_open_modes(%bx)
  incb %cs:posun_check_opened
  jmp 4f
9:
  cmpb $0x0D, %ah
  je 3f
  cmpb $0x41, %ah
  je 3f
  cmpb $0x56, %ah
  jne 2f
3:
  pushw %bx
  movzbw %cs:posun_check_logged, %bx
  cmpw $16, %bx
  jae 4f
  movb %ah, %cs:posun_check_log(%bx)
  incb %cs:posun_check_logged
4:
  popw %bx
  cmpb $0x56, %ah
  jne 2f
  cmpb $0, %cs:posun_check_break_at_rename
  je 2f
  cmpb $0, %cs:posun_check_fail_rename
  je 1f
  incb %cs:posun_check_renames
  cmpb $2, %cs:posun_check_renames
  jne 2f
  pushw %bp
  movw %sp, %bp
  orw $1, 6(%bp)
  popw %bp
  movb $1, %cs:posun_check_failed
  movw $5, %ax
  iretw
1:
  int $0x23
2:
  ljmpw *%cs:posun_check_old21
)");

// Reads and writes INT 21h's vector in the interrupt table at 0000:0084.
void GetDosVector(std::uint16_t& offset, std::uint16_t& segment) {
  asm volatile(
      "pushw %%es\n\t"
      "xorw %%bx, %%bx\n\t"
      "movw %%bx, %%es\n\t"
      "movw %%es:0x84, %0\n\t"
      "movw %%es:0x86, %1\n\t"
      "popw %%es"
      : "=r"(offset), "=r"(segment)
      :
      : "bx", "memory");
}

void SetDosVector(std::uint16_t offset, std::uint16_t segment) {
  asm volatile(
      "pushw %%es\n\t"
      "xorw %%bx, %%bx\n\t"
      "movw %%bx, %%es\n\t"
      "cli\n\t"
      "movw %0, %%es:0x84\n\t"
      "movw %1, %%es:0x86\n\t"
      "sti\n\t"
      "popw %%es"
      :
      : "r"(offset), "r"(segment)
      : "bx", "memory");
}

// Puts the hook in front of INT 21h.
void HookDos() {
  GetDosVector(posun_check_old21[0], posun_check_old21[1]);
  std::uint16_t code_segment = 0;
  asm("movw %%cs, %0" : "=r"(code_segment));
  SetDosVector(dos::Offset(posun_check_hook21), code_segment);
}

// Takes it away again, before the run ends: DOS restores no INT 21h vector.
void UnhookDos() {
  if (posun_check_old21[1] != 0) SetDosVector(posun_check_old21[0], posun_check_old21[1]);
  posun_check_old21[1] = 0;
}

// The console's closing, with the hook taken away first: every end of the
// run comes through here.
void CloseAll() {
  UnhookDos();
  CloseConsole();
}

// The handle that DOS gives the next file opened: NUL, opened anew.
std::uint16_t NextHandle() {
  static constexpr char kNul[] = "NUL";  // NOLINT(modernize-avoid-c-arrays)
  dos::Registers r{.ax = dos::kOpen | dos::kReadWrite, .dx = dos::Offset(kNul)};
  return dos::Call(r) ? r.ax : 0xFFFF;
}

// Shifts the file that the next input line names by 3 and replaces it with
// the hook in front of DOS.
void ShiftAndReplaceHooked() {
  const Text file = ReadLine();
  ShiftFile(file, 3);
  HookDos();
  ReplaceWithScratch(file);
  UnhookDos();
}

// The replacement, the hook failing the second rename or pressing the key
// at each. Returns 1: the run should have ended in the replacement.
int ReplaceHooked(bool fail_second_rename) {
  posun_check_fail_rename = fail_second_rename ? 1 : 0;
  ShiftAndReplaceHooked();
  WriteLine("not ended");
  return 1;
}

// The replacement, and then the calls of it that the hook noted, written in
// hexadecimal.
int ReplaceLogged() {
  posun_check_break_at_rename = 0;
  ShiftAndReplaceHooked();
  Text log;
  for (std::uint8_t i = 0; i < posun_check_logged; ++i) {
    if (i > 0) log += ' ';
    log += "0123456789ABCDEF"[posun_check_log[i] >> 4];
    log += "0123456789ABCDEF"[posun_check_log[i] & 0xF];
  }
  WriteLine(log);
  return 0;
}

// Starts the run's handlers anew under the DOS version that the next input
// line gives ("3.10"), and says so; an older DOS ends the run there.
int StartUnder() {
  const Text version = ReadLine();
  const std::size_t dot = version.find('.');
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i == dot) continue;
    std::uint16_t& part = i < dot ? major : minor;
    part = static_cast<std::uint16_t>(part * 10 + (version[i] - '0'));
  }
  posun_check_version = static_cast<std::uint16_t>(minor << 8 | major);
  HookDos();
  InstallSignalHandlers();
  UnhookDos();
  WriteLine("started");
  return 0;
}

// Puts the keys of the next input line into the BIOS keyboard buffer (INT
// 16h, 05h), for the program run next to read from the console as typed:
// "|" is Enter and "^C" Ctrl-C. The buffer holds 15 keys.
int TypeKeys() {
  const Text keys = ReadLine();
  // Keys that an earlier run left unread go first (01h: one is waiting).
  for (;;) {
    std::uint16_t ax = 0x0100;
    std::uint8_t none = 0;
    asm volatile("int $0x16\n\tsetz %1" : "+a"(ax), "=qm"(none) : : "memory", "cc");
    if (none != 0) break;
    ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint16_t key = static_cast<unsigned char>(keys[i]);
    if (keys[i] == '|') key = 0x1C0D;
    if (keys[i] == '^' && i + 1 < keys.size()) key = 0x2E00 | (keys[++i] & 0x1F);
    std::uint16_t ax = 0x0500;
    asm volatile("int $0x16" : "+a"(ax) : "c"(key) : "memory");
    if ((ax & 0xFF) != 0) return 1;  // the buffer is full
  }
  return 0;
}

int Check(std::string_view name) {
  if (name == "keys") return TypeKeys();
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
  if (name == "replace") {
    // The key pressed at each rename of the replacement waits until the
    // file has its new content and the backup is gone, then ends the run.
    return ReplaceHooked(false);
  }
  if (name == "rename-fails") {
    // When the copy cannot take the name, the file goes back under it.
    return ReplaceHooked(true);
  }
  if (name == "rename-fails-device") {
    // The same, where DOS folded a drive that is not ready (extended error
    // 21) into 5: the code tells the device error, 152.
    posun_check_extended = 21;
    return ReplaceHooked(true);
  }
  if (name == "disk-full") {
    // A disk without room: the copy cannot be written, so the run ends
    // with 101 in the pass, the file as it was and no backup made.
    const Text file = ReadLine();
    posun_check_disk_full = 1;
    HookDos();
    ShiftFile(file, 3);
    UnhookDos();
    WriteLine("not ended");
    return 1;
  }
  if (name == "no-commit") {
    // A DOS before 3.30 has no commit call: the copy is written out by its
    // close, and the run goes on.
    posun_check_no_commit = 1;
    posun_check_break_at_rename = 0;
    const Text file = ReadLine();
    HookDos();
    ShiftFile(file, 3);
    ReplaceWithScratch(file);
    UnhookDos();
    WriteLine("replaced");
    return 0;
  }
  if (name == "deny-write") {
    // The named file is opened to read and write, shut to other writers
    // where SHARE is loaded (3D22h), which DOSBox cannot show.
    posun_check_break_at_rename = 0;
    HookDos();
    ShiftFile(ReadLine(), 3);
    UnhookDos();
    int shut = 0;
    for (std::uint8_t i = 0; i < posun_check_opened; ++i)
      shut += posun_check_open_modes[i] == (dos::kReadWrite | dos::kDenyWrite) ? 1 : 0;
    WriteLine(shut == 1 ? "shut to writers" : "open to writers");
    return 0;
  }
  if (name == "order") {
    // Each step of the replacement is on the disk before the next begins.
    return ReplaceLogged();
  }
  if (name == "heap") {
    // A request that the heap cannot meet ends the run with 8, DOS's
    // "insufficient memory", in the error line.
    for (;;) {
      void* volatile block = ::operator new(1024);
      (void)block;
    }
  }
  if (name == "memory") {
    // The run gives back what it does not use of its block: DOS has memory
    // to give another program (48h).
    dos::Registers allocate{.ax = 0x4800, .bx = 0x40};
    WriteLine(dos::Call(allocate) ? "memory given back" : "memory held");
    return 0;
  }
  if (name == "version") {
    // DOS 3.10 or later, or the run ends with 1 before it does anything.
    return StartUnder();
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
    DosHandleTraits::Close(0);
    ResetConsole();
    OpenConsole();
    const std::uint16_t opened = IoError();
    (void)ReadLine();
    const std::uint16_t read = IoError();
    SetIoError(0);
    const bool nul = InputIsTerminal();  // a device, as NUL is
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
    DosHandleTraits::Close(1);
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
  SetOutputFlusher(CloseAll);
  InstallSignalHandlers();
  OpenConsole();
  const Text name = ReadLine();
  CheckIo(Module{90});
  const int status = Check(name);
  CloseAll();
  EndProcess(status);
}
