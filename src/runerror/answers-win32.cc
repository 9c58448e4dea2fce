#include "runerror/answers-win32.h"

#include <utility>

namespace posun {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

}  // namespace

bool AppendUtf8(std::wstring_view units, wchar_t& high_half, std::string& out) {
  std::wstring wide;
  if (high_half != 0) wide.push_back(std::exchange(high_half, 0));
  wide.append(units);
  if (!wide.empty() && IS_HIGH_SURROGATE(wide.back())) {
    high_half = wide.back();
    wide.pop_back();
  }
  if (wide.empty()) return true;
  const int n = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  const std::size_t had = out.size();
  out.resize(had + static_cast<std::size_t>(bytes));
  return WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data() + had, bytes, nullptr,
                             nullptr) == bytes;
}

bool AnswerDecoder::Feed(std::string_view bytes, std::string& out) {
  switch (form_) {
    case Form::kBytes:
      out.append(bytes);
      return true;
    case Form::kUtf16Le:
    case Form::kUtf16Be:
      return FeedUtf16(bytes, out);
    case Form::kUnknown:
      break;
  }
  head_.append(bytes);
  for (const std::string_view mark : {kUtf8Mark, kUtf16LeMark, kUtf16BeMark})
    if (head_.size() < mark.size() && mark.starts_with(head_)) return true;  // wait for more
  std::string head = std::move(head_);
  head_.clear();
  if (head.starts_with(kUtf8Mark)) {
    form_ = Form::kBytes;
    out.append(head, kUtf8Mark.size());
    return true;
  }
  if (head.starts_with(kUtf16LeMark) || head.starts_with(kUtf16BeMark)) {
    form_ = head.starts_with(kUtf16LeMark) ? Form::kUtf16Le : Form::kUtf16Be;
    return FeedUtf16(std::string_view(head).substr(2), out);
  }
  form_ = Form::kBytes;
  out.append(head);
  return true;
}

void AnswerDecoder::End(std::string& out) {
  if (form_ == Form::kUnknown) out.append(head_);
  head_.clear();
  form_ = Form::kBytes;
}

bool AnswerDecoder::FeedUtf16(std::string_view bytes, std::string& out) {
  const std::string all = odd_byte_ + std::string(bytes);
  odd_byte_.assign(all, all.size() - all.size() % 2);
  std::wstring units(all.size() / 2, L'\0');
  const bool little = form_ == Form::kUtf16Le;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto first = static_cast<unsigned char>(all[2 * i]);
    const auto second = static_cast<unsigned char>(all[2 * i + 1]);
    units[i] = static_cast<wchar_t>(little ? first | second << 8 : first << 8 | second);
  }
  return AppendUtf8(units, high_half_, out);
}

}  // namespace posun
