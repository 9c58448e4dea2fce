// The answers that posun reads on Windows, handed on in UTF-8: from the
// console in UTF-16, and from a file or a pipe in the form that their first
// bytes tell.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace posun {

/// Appends units, UTF-16, to out in UTF-8. A high surrogate at the end is
/// held in high_half for the next call, which puts it before its units, so
/// that a character split between two reads stays whole; a lone surrogate
/// becomes U+FFFD. Returns false where the system cannot convert.
bool AppendUtf8(std::wstring_view units, wchar_t& high_half, std::string& out);

/// Decodes answers from a file or a pipe as their bytes arrive. A UTF-8
/// byte-order mark at the start is dropped (Notepad, PowerShell 5.1's
/// Set-Content -Encoding UTF8); a UTF-16 one, little- or big-endian
/// (PowerShell 5.1's ">" and Out-File), makes the whole input UTF-16, handed
/// on as UTF-8; any other bytes pass as they are.
class AnswerDecoder {
 public:
  /// Appends to out what bytes, the next ones read, decode to; nothing while
  /// the first bytes could still begin a byte-order mark. Returns false where
  /// the system cannot convert.
  bool Feed(std::string_view bytes, std::string& out);

  /// The input has ended: appends the first bytes held back, if any.
  void End(std::string& out);

  /// True once the input is known to be plain bytes and nothing is held
  /// back, so that reads may go straight to the caller.
  [[nodiscard]] bool Plain() const { return form_ == Form::kBytes; }

 private:
  enum class Form { kUnknown, kBytes, kUtf16Le, kUtf16Be };
  bool FeedUtf16(std::string_view bytes, std::string& out);

  Form form_ = Form::kUnknown;
  std::string head_;      // the first bytes, until they tell the form
  std::string odd_byte_;  // UTF-16: the first byte of a unit that a read split
  wchar_t high_half_ = 0;
};

}  // namespace posun
