#include "dialogue/editor-posix.h"
#include "dialogue/editor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "dialogue/editor_abi.h"
#include "runerror/sysio-posix.h"
#include "runerror/sysio.h"

namespace posun {
namespace {

PosunEditorReadFn read_line = nullptr;
struct termios found_mode;
volatile bool mode_saved = false;

// The plug-in lies in the private library directory it is installed to, or
// in the build's own directory for the program built there; nowhere else,
// so that nobody can put one beside a copy of the program.
std::string PluginPath() {
  const std::string build_program = POSUN_BUILD_PROGRAM;
  if (build_program.empty()) return POSUN_INSTALLED_PLUGIN;
  std::array<char, PATH_MAX> program;
  const ssize_t n = readlink("/proc/self/exe", program.data(), program.size());
  const bool built_here =
      n > 0 && std::string(program.data(), static_cast<std::size_t>(n)) == build_program;
  return built_here ? POSUN_BUILD_PLUGIN : POSUN_INSTALLED_PLUGIN;
}

// True when only root or this user could have put info's file there, or
// could replace it: owned by one of them, and writable by no one else, or
// sticky so that others cannot replace what is not theirs.
bool Trusted(const struct stat& info) {
  const bool owner_trusted = info.st_uid == 0 || info.st_uid == geteuid();
  const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
  return owner_trusted && (!others_write || sticky);
}

// Loads the plug-in file that was checked, through its descriptor.
void* LoadPlugin() {
  const int fd = OpenTrusted(PluginPath());
  if (fd < 0) return nullptr;
  void* plugin = dlopen(DescriptorPath(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  (void)close(fd);  // the library stays mapped
  return plugin;
}

// A signal that ends the run at a prompt first gives the terminal its mode
// back; the handler is reset, so that the signal then ends the run as it
// would have.
extern "C" void OnEndingSignal(int signal) {
  RestoreTerminal();
  (void)raise(signal);
}

bool CatchEndingSignals() {
  struct sigaction action = {};
  action.sa_handler = OnEndingSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  return std::ranges::all_of(std::array{SIGTERM, SIGHUP, SIGQUIT}, [&action](int signal) {
    return sigaction(signal, &action, nullptr) == 0;
  });
}

}  // namespace

int OpenTrusted(const std::string& path) {
  if (!path.starts_with('/')) return -1;
  // Walked down from the root one name at a time, each looked at through
  // its own descriptor: a symbolic link anywhere is not followed but refused.
  Descriptor at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!at.valid() || fstat(at.get(), &info) < 0 || !Trusted(info)) return -1;
  for (std::size_t begin = 1;;) {
    const std::size_t end = path.find('/', begin);
    const std::string name = path.substr(begin, end - begin);
    if (end == std::string::npos) {
      Descriptor file(openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const bool trusted =
          file.valid() && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && Trusted(info);
      return trusted ? file.Release() : -1;
    }
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return -1;
    at = Descriptor(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid() || fstat(at.get(), &info) < 0 || !Trusted(info)) return -1;
  }
}

bool OpenEditor() {
  if (tcgetattr(STDIN_FILENO, &found_mode) < 0) return false;
  mode_saved = true;
  if (!CatchEndingSignals()) {
    FailIo(errno, IoKind::kOther);
    return false;
  }
  void* plugin = LoadPlugin();
  if (plugin == nullptr) return false;
  auto open = reinterpret_cast<PosunEditorOpenFn>(dlsym(plugin, "PosunEditorOpen"));
  read_line = reinterpret_cast<PosunEditorReadFn>(dlsym(plugin, "PosunEditorRead"));
  return open != nullptr && read_line != nullptr && open() == 0;
}

bool EditLine(std::string_view prompt, bool complete_paths, std::string& line) {
  int length = 0;
  const std::string shown(prompt);
  const char* text = read_line(shown.c_str(), complete_paths ? 1 : 0, &length);
  if (text == nullptr) {
    if (length < 0) FailIo(errno, IoKind::kRead);
    return false;
  }
  line.assign(text, static_cast<std::size_t>(length));
  return true;
}

void RestoreTerminal() {
  // The run is ending: nothing is left to report a failure to.
  if (mode_saved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &found_mode);
}

}  // namespace posun
