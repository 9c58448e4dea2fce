// The line editor plug-in: libedit's emacs bindings, the keys a shell user
// expects, and Tab completing file names. No history is kept and no
// settings file is read. Lines are handed over byte for byte as typed: the
// editor works on characters, so each byte that is no character of the
// terminal's character set travels through it as a character of its own.
#include <dirent.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "dialogue/editor_abi.h"

namespace {

EditLine* editor = nullptr;
std::string prompt_text;
bool complete_paths = false;
std::string last_tab;   // the line at the last Tab that could add nothing
std::string line_read;  // the last line, as bytes

extern "C" char* Prompt(EditLine* /*editor*/) { return prompt_text.data(); }

// A byte that is no character of the terminal's set stands for itself as one
// of these, which no character set gives a byte sequence of. So does a zero
// byte, which the editor would drop, so that a typed NUL reaches the name.
constexpr wchar_t kRawByte = 0xDC00;

bool IsRawByte(wchar_t c) {
  return c == kRawByte || (c >= kRawByte + 0x80 && c <= kRawByte + 0xFF);
}

// Takes the first character off bytes, which must not be empty: a
// character of the terminal's set, or one raw byte. Returns false when
// bytes may be the start of a character that more bytes would complete.
bool TakeCharacter(std::string& bytes, bool complete, wchar_t& c) {
  std::mbstate_t state = {};
  const std::size_t n = std::mbrtowc(&c, bytes.data(), bytes.size(), &state);
  if (n == static_cast<std::size_t>(-2) && !complete) return false;
  if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
    c = kRawByte + static_cast<unsigned char>(bytes[0]);
    bytes.erase(0, 1);
    return true;
  }
  bytes.erase(0, std::max<std::size_t>(n, 1));
  if (c == L'\0') c = kRawByte;
  return true;
}

// The characters of bytes, as the editor holds them.
std::wstring Decode(std::string bytes) {
  std::wstring text;
  for (wchar_t c = 0; !bytes.empty() && TakeCharacter(bytes, true, c);) text.push_back(c);
  return text;
}

// The bytes of the characters in [begin, end), raw bytes as they came.
std::string Encode(const wchar_t* begin, const wchar_t* end) {
  std::string bytes;
  for (const wchar_t* p = begin; p < end; ++p) {
    if (IsRawByte(*p)) {
      bytes.push_back(static_cast<char>(*p - kRawByte));
      continue;
    }
    std::array<char, MB_LEN_MAX> encoded;
    std::mbstate_t state = {};
    const std::size_t n = std::wcrtomb(encoded.data(), *p, &state);
    if (n != static_cast<std::size_t>(-1)) bytes.append(encoded.data(), n);
  }
  return bytes;
}

std::string unread;  // bytes read that make no whole character yet

// Set when the run goes on after a stop (Ctrl-Z and fg), in which the shell
// had the terminal and set its own mode.
volatile std::sig_atomic_t continued = 0;

extern "C" void OnContinue(int /*signal*/) { continued = 1; }

// Takes the terminal back after a stop: the editor's mode again, and the
// prompt with the line typed so far drawn anew.
void TakeTerminalBack() {
  continued = 0;
  (void)el_set(editor, EL_PREP_TERM, 0);
  (void)el_set(editor, EL_PREP_TERM, 1);
  (void)el_set(editor, EL_REFRESH);
}

// Reads the next character for the editor from the terminal; returns 1,
// 0 at the end of input, or -1 with errno on failure.
extern "C" int ReadCharacter(EditLine* /*editor*/, wchar_t* c) {
  for (;;) {
    if (!unread.empty() && TakeCharacter(unread, false, *c)) return 1;
    if (continued != 0) TakeTerminalBack();
    char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) {
      unread.push_back(byte);
      continue;
    }
    if (got == 0) return !unread.empty() && TakeCharacter(unread, true, *c) ? 1 : 0;
    if (errno == EINTR) continue;
    pollfd ready = {STDIN_FILENO, POLLIN, 0};
    if (errno != EAGAIN || poll(&ready, 1, -1) < 0) return -1;
  }
}

// A name as the listing shows it: control characters as ^X, and what the
// terminal could not show as "?", so that no name can move the cursor,
// clear the screen or set the window's title.
std::string Shown(const std::string& name) {
  std::string shown;
  for (const wchar_t c : Decode(name)) {
    constexpr wchar_t kSpace = 0x20;
    constexpr wchar_t kDelete = 0x7F;
    if (c < kSpace || c == kDelete) {
      shown += '^';
      shown += static_cast<char>(c ^ 0x40);
    } else if (IsRawByte(c) || std::iswprint(static_cast<wint_t>(c)) == 0) {
      shown += '?';
    } else {
      shown += Encode(&c, &c + 1);
    }
  }
  return shown;
}

struct Match {
  std::string name;
  bool directory;
};

bool IsDirectory(const std::string& dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info;
  return stat((dir + "/" + entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in dir that start with prefix, sorted; names that start with a
// dot only when the prefix does.
std::vector<Match> Matches(const std::string& dir, const std::string& prefix) {
  std::vector<Match> matches;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return matches;
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name[0] == '.' && (prefix.empty() || prefix[0] != '.')) continue;
    matches.push_back({name, IsDirectory(dir, *entry)});
  }
  closedir(stream);
  std::sort(matches.begin(), matches.end(),
            [](const Match& a, const Match& b) { return a.name < b.name; });
  return matches;
}

std::string CommonPrefix(const std::vector<Match>& matches) {
  std::string common = matches.front().name;
  for (const Match& match : matches) {
    const auto end =
        std::mismatch(common.begin(), common.end(), match.name.begin(), match.name.end());
    common.erase(end.first, common.end());
  }
  return common;
}

int TerminalWidth() {
  winsize size = {};
  constexpr int kDefaultWidth = 80;
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col
                                                                         : kDefaultWidth;
}

// Lists the names in columns below the line; the editor then shows the
// prompt and the line again.
void List(const std::vector<Match>& matches) {
  std::vector<std::string> cells;
  std::size_t widest = 0;
  for (const Match& match : matches) {
    cells.push_back(Shown(match.name) + (match.directory ? "/" : ""));
    widest = std::max(widest, cells.back().size());
  }
  const std::size_t column = widest + 2;
  const std::size_t per_line = std::max<std::size_t>(1, TerminalWidth() / column);
  std::string text = "\r\n";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    std::string cell = cells[i];
    const bool last_in_line = (i + 1) % per_line == 0 || i + 1 == matches.size();
    if (!last_in_line) cell.resize(column, ' ');
    text += cell;
    if (last_in_line) text += "\r\n";
  }
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

// Tab. At the file name prompt it completes the name before the cursor from
// the file system: one match completes whole, with "/" behind a directory
// and nothing behind a file; several complete as far as they agree, and a
// second Tab lists them. At the other prompts it is an ordinary key.
extern "C" unsigned char Complete(EditLine* edit, int /*key*/) {
  if (!complete_paths) return el_winsertstr(edit, L"\t") == 0 ? CC_REFRESH : CC_ERROR;
  const LineInfoW* line = el_wline(edit);
  const std::string typed = Encode(line->buffer, line->cursor);
  const std::size_t slash = typed.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string prefix = typed.substr(dir.size());
  const std::vector<Match> matches = Matches(dir.empty() ? "." : dir, prefix);
  if (matches.empty()) return CC_REFRESH_BEEP;

  std::string more = CommonPrefix(matches).substr(prefix.size());
  // A line end would end the line that holds the name: completion stops
  // before it, and the next Tab lists the name as it is.
  const std::size_t line_end = more.find_first_of("\r\n");
  const bool cut = line_end != std::string::npos;
  if (cut) more.erase(line_end);
  const bool unique = matches.size() == 1 && !cut;
  if (unique && matches.front().directory) more += "/";
  const std::string after = Encode(line->cursor, line->lastchar);
  if (!more.empty()) {
    // Still ambiguous: the next Tab lists.
    last_tab = unique ? "" : typed + more + '\0' + after;
    return el_winsertstr(edit, Decode(more).c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  if (unique) return CC_NORM;
  const std::string now = typed + '\0' + after;
  if (now != last_tab) {
    last_tab = now;
    return CC_REFRESH_BEEP;
  }
  List(matches);
  return CC_REDISPLAY;
}

struct Binding {
  const char* keys;
  const char* command;
};

// Keys as in the shell, on top of the emacs bindings: Ctrl-U deletes back to
// the start, Ctrl-W the word before the cursor, and Home, End and Delete in
// each of the forms terminals send them.
constexpr auto kBindings = std::to_array<Binding>({
    {"^I", "posun-complete"},
    {"^U", "vi-kill-line-prev"},
    {"^W", "ed-delete-prev-word"},
    {"\\e[D", "ed-prev-char"},
    {"\\eOD", "ed-prev-char"},
    {"\\e[C", "ed-next-char"},
    {"\\eOC", "ed-next-char"},
    {"\\e[H", "ed-move-to-beg"},
    {"\\eOH", "ed-move-to-beg"},
    {"\\e[1~", "ed-move-to-beg"},
    {"\\e[7~", "ed-move-to-beg"},
    {"\\e[F", "ed-move-to-end"},
    {"\\eOF", "ed-move-to-end"},
    {"\\e[4~", "ed-move-to-end"},
    {"\\e[8~", "ed-move-to-end"},
    {"\\e[3~", "ed-delete-next-char"},
});

}  // namespace

extern "C" int PosunEditorOpen() {
  // Typed bytes are read as the terminal's character set.
  (void)std::setlocale(LC_CTYPE, "");
  editor = el_init("posun", stdin, stdout, stderr);
  if (editor == nullptr) return -1;
  // Without SA_RESTART, so that a read waiting at the stop returns.
  struct sigaction on_continue = {};
  on_continue.sa_handler = OnContinue;
  sigemptyset(&on_continue.sa_mask);
  if (sigaction(SIGCONT, &on_continue, nullptr) != 0) return -1;
  if (el_set(editor, EL_EDITOR, "emacs") != 0 || el_set(editor, EL_PROMPT, Prompt) != 0 ||
      el_set(editor, EL_GETCFN, ReadCharacter) != 0 ||
      el_set(editor, EL_ADDFN, "posun-complete", "Complete a file name", Complete) != 0) {
    errno = EINVAL;
    return -1;
  }
  for (const Binding& binding : kBindings)
    if (el_set(editor, EL_BIND, binding.keys, binding.command, nullptr) != 0) {
      errno = EINVAL;
      return -1;
    }
  return 0;
}

extern "C" const char* PosunEditorRead(const char* prompt, int paths, int* length) {
  prompt_text = prompt;
  complete_paths = paths != 0;
  last_tab.clear();
  // The terminal goes into editing mode before the prompt is shown, so that
  // keys typed once it stands are not echoed by the terminal as well.
  if (el_set(editor, EL_PREP_TERM, 1) != 0) {
    *length = -1;
    errno = EIO;
    return nullptr;
  }
  int count = 0;
  const wchar_t* line = el_wgets(editor, &count);
  if (line == nullptr) {
    *length = std::min(count, 0);
    return nullptr;
  }
  line_read = Encode(line, line + count);
  *length = static_cast<int>(line_read.size());
  return line_read.c_str();
}
