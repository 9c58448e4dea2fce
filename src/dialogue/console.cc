#include "dialogue/console.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>

#include "dialogue/editor.h"
#include "dialogue/number.h"
#include "runerror/runerror.h"
#include "runerror/sysio.h"

namespace posun {
namespace {

constexpr char kEndOfInput = 26;  // marks the end of console input; never consumed
constexpr std::size_t kTokenMax = 32;

// Output. The interrupt handler may write the buffer out at any moment, so a
// byte is stored before the length that covers it is published.
constexpr std::size_t kOutSize = 128;
std::array<char, kOutSize> out_buffer;
volatile std::sig_atomic_t out_length = 0;

// Input.
constexpr std::size_t kInSize = 4096;
std::array<char, kInSize> in_buffer;

// What the console knows besides the buffers' bytes, reset as one value.
struct State {
  int out_is_terminal = -1;  // unknown until first asked
  bool out_closed = false;   // standard output was closed at start
  std::size_t in_pos = 0;
  std::size_t in_length = 0;
  bool in_ended = false;
  bool skip_line_feed = false;  // a CR ended the last line; an LF behind it belongs to it
  bool in_closed = false;       // standard input was closed at start
  // The line editor, at a terminal: it shows the prompt, the unfinished
  // output line, and hands over whole edited lines.
  bool editor_active = false;
  bool complete_names = false;  // Tab completes file names
  std::string edited;           // the last edited line
  std::size_t edited_pos = 0;   // how much of it the input has taken
};
State state;

bool OutIsTerminal() {
  if (state.out_is_terminal < 0) state.out_is_terminal = OutputIsTerminal() ? 1 : 0;
  return state.out_is_terminal == 1;
}

// Fills the input buffer with the next part of an edited line, first reading
// one with the unfinished output line as its prompt. Returns 0 at the end of
// input or after a failure.
std::size_t ReadEdited() {
  if (state.edited_pos == state.edited.size()) {
    const std::string prompt(out_buffer.data(), static_cast<std::size_t>(out_length));
    out_length = 0;
    state.edited_pos = 0;
    if (!EditLine(prompt, state.complete_names, state.edited)) {
      state.edited.clear();
      return 0;
    }
    // A line end typed into a file name (Ctrl-V Enter) would cut the name
    // there and answer the next prompt with the rest: the name names no
    // file.
    const std::size_t line_end = state.edited.find_first_of("\r\n");
    if (state.complete_names && line_end != std::string::npos &&
        line_end + 1 < state.edited.size()) {
      state.edited.clear();
      SetIoError(kPathNotFound);
      return 0;
    }
  }
  const std::size_t n = std::min(state.edited.size() - state.edited_pos, in_buffer.size());
  state.edited.copy(in_buffer.data(), n, state.edited_pos);
  state.edited_pos += n;
  return n;
}

// Returns the next input byte without taking it, or -1 at the end of input or
// after a failed read.
int Peek() {
  for (;;) {
    if (state.in_pos == state.in_length) {
      if (state.in_ended || IoError() != 0) return -1;
      if (state.in_closed) {
        SetIoError(kInvalidHandle);
        return -1;
      }
      state.in_pos = 0;
      state.in_length =
          state.editor_active ? ReadEdited() : ReadInput(in_buffer.data(), in_buffer.size());
      if (state.in_length == 0) {
        state.in_ended = true;
        return -1;
      }
    }
    char c = in_buffer[state.in_pos];
    if (state.skip_line_feed) {
      state.skip_line_feed = false;
      if (c == '\n') {
        ++state.in_pos;
        continue;
      }
    }
    return static_cast<unsigned char>(c);
  }
}

void Take() { ++state.in_pos; }

bool EndsLine(int c) { return c < 0 || c == '\r' || c == '\n' || c == kEndOfInput; }

}  // namespace

void OpenConsole() {
  HoldStandardStreams(state.in_closed, state.out_closed);
  if (IoError() == 0 && OutIsTerminal() && InputIsTerminal()) state.editor_active = OpenEditor();
}

void CompleteFileNames(bool on) { state.complete_names = on; }

void CloseConsole() {
  WriteBufferedOutput();
  RestoreTerminal();
}

void WriteBufferedOutput() {
  // Keep the interrupt handler from writing the same bytes a second time.
  if (!HoldInterrupt()) return;
  const auto length = static_cast<std::size_t>(out_length);
  out_length = 0;
  if (state.out_closed && length > 0)
    SetIoError(kInvalidHandle);
  else
    WriteOutput(out_buffer.data(), length);
  ReleaseInterrupt();
}

void Write(std::string_view text) {
  for (char c : text) {
    if (static_cast<std::size_t>(out_length) == kOutSize) {
      WriteBufferedOutput();
      if (IoError() != 0) return;
    }
    out_buffer[out_length] = c;
    std::atomic_signal_fence(std::memory_order_release);
    out_length = out_length + 1;
  }
  // With the line editor an unfinished line waits: it is the next prompt.
  const bool line_ended = out_length > 0 && out_buffer[out_length - 1] == '\n';
  if (OutIsTerminal() && (!state.editor_active || line_ended)) WriteBufferedOutput();
}

void WriteLine(std::string_view text) {
  Write(text);
  if (IoError() == 0) Write("\r\n");
}

void ResetConsole() {
  out_length = 0;
  state = State{};
}

Text ReadLine(std::size_t max) {
  Text line;
  for (int c = Peek(); !EndsLine(c); c = Peek()) {
    if (line.size() < max) line.push_back(static_cast<char>(c));
    Take();
  }
  SkipLine();
  return line;
}

void SkipLine() {
  if (IoError() != 0) return;
  for (int c = Peek(); c >= 0 && c != kEndOfInput; c = Peek()) {
    Take();
    if (c == '\n') return;
    if (c == '\r') {
      state.skip_line_feed = true;
      return;
    }
  }
}

std::int32_t ReadNumber() {
  int c = Peek();
  while (c >= 0 && c != kEndOfInput && c <= ' ') {
    Take();
    c = Peek();
  }
  std::string token;
  // Bytes of a longer run beyond the token stay for the line skip.
  while (c > ' ') {
    token.push_back(static_cast<char>(c));
    Take();
    if (token.size() == kTokenMax) break;
    c = Peek();
  }
  if (token.empty()) return 0;
  std::optional<std::int32_t> value = ParseNumber(token);
  if (!value) {
    SetIoError(kBadNumber);
    return 0;
  }
  return *value;
}

}  // namespace posun
