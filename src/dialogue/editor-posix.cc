#include "dialogue/editor.h"

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "dialogue/editor_abi.h"
#include "runerror/sysio.h"

namespace posun {
namespace {

constexpr const char* kPluginName = "posun-lineedit.so";

PosunEditorReadFn read_line = nullptr;
struct termios found_mode;
volatile bool mode_saved = false;

// The directory the running program lies in, with its trailing "/".
std::string ProgramDirectory() {
  std::array<char, PATH_MAX> path;
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) == path.size()) return "";
  const std::string program(path.data(), static_cast<std::size_t>(n));
  return program.substr(0, program.rfind('/') + 1);
}

// The plug-in lies beside the program in the build, and in its own library
// directory once installed.
void* LoadPlugin() {
  const std::string dir = ProgramDirectory();
  if (dir.empty()) return nullptr;
  for (const std::string& path : {dir + kPluginName, dir + POSUN_PLUGIN_DIR + "/" + kPluginName}) {
    if (void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return plugin;
  }
  return nullptr;
}

}  // namespace

bool OpenEditor() {
  if (tcgetattr(STDIN_FILENO, &found_mode) < 0) return false;
  mode_saved = true;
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
