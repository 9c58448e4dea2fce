// Lists a file's named streams from its handle, so that the list is that
// file's whatever its name holds by then.
#include "shiftpass/streams-win32.h"

#include <cstring>
#include <string_view>

#include "runerror/runerror.h"
#include "runerror/sysio.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{10};

std::vector<std::wstring> NamedStreamsIn(const unsigned char* info, std::size_t bytes) {
  constexpr std::wstring_view kData = L":$DATA";
  constexpr std::wstring_view kUnnamed = L"::$DATA";
  const std::size_t head = offsetof(FILE_STREAM_INFO, StreamName);
  std::vector<std::wstring> names;
  for (std::size_t at = 0; at + head <= bytes;) {
    FILE_STREAM_INFO entry;
    std::memcpy(&entry, info + at, head);
    if (entry.StreamNameLength % sizeof(wchar_t) != 0 || entry.StreamNameLength > bytes - at - head)
      break;
    std::wstring name(entry.StreamNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), info + at + head, entry.StreamNameLength);
    if (name.ends_with(kData) && name != kUnnamed) names.push_back(std::move(name));
    if (entry.NextEntryOffset == 0) break;
    at += entry.NextEntryOffset;
  }
  return names;
}

std::vector<std::wstring> NamedStreamsOf(HANDLE file) {
  std::vector<unsigned char> info(4096);
  for (;;) {
    if (GetFileInformationByHandleEx(file, FileStreamInfo, info.data(),
                                     static_cast<DWORD>(info.size())) != 0)
      return NamedStreamsIn(info.data(), info.size());
    switch (GetLastError()) {
      case ERROR_MORE_DATA:
      case ERROR_INSUFFICIENT_BUFFER:
        info.resize(info.size() * 2);
        break;
      // A file system without streams (FAT, exFAT, Wine's) has no such list.
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_HANDLE_EOF:
        return {};
      default:
        StopWithSystemError(static_cast<int>(GetLastError()), IoKind::kRead, kModule);
    }
  }
}

}  // namespace posun
