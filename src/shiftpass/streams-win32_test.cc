// The list of a file's named streams, read from entries laid out as the
// system lays them out.
#include "shiftpass/streams-win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace posun {
namespace {

// Entries for names, each at an offset aligned to 8 as the system aligns
// them; the last one's NextEntryOffset is 0.
std::vector<unsigned char> Entries(const std::vector<std::wstring>& names) {
  const std::size_t head = offsetof(FILE_STREAM_INFO, StreamName);
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t at = out.size();
    const std::size_t bytes = names[i].size() * sizeof(wchar_t);
    const std::size_t next = (head + bytes + 7) / 8 * 8;
    out.resize(at + next);
    FILE_STREAM_INFO entry{};
    entry.NextEntryOffset = i + 1 < names.size() ? static_cast<DWORD>(next) : 0;
    entry.StreamNameLength = static_cast<DWORD>(bytes);
    entry.StreamSize.QuadPart = 5;
    std::memcpy(out.data() + at, &entry, head);
    std::memcpy(out.data() + at + head, names[i].data(), bytes);
  }
  return out;
}

TEST(NamedStreams, TheFilesOwnDataIsNotAmongThem) {
  const struct {
    std::vector<std::wstring> listed;
    std::vector<std::wstring> named;
  } cases[] = {
      {{L"::$DATA"}, {}},
      {{L"::$DATA", L":Zone.Identifier:$DATA"}, {L":Zone.Identifier:$DATA"}},
      {{L":a:$DATA", L"::$DATA", L":\u017eltý:$DATA"}, {L":a:$DATA", L":\u017eltý:$DATA"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<unsigned char> info = Entries(c.listed);
    EXPECT_EQ(NamedStreamsIn(info.data(), info.size()), c.named);
  }
}

TEST(NamedStreams, AnEntryPastTheEndIsNotRead) {
  const std::vector<unsigned char> info = Entries({L":a:$DATA", L":bb:$DATA"});
  const std::size_t second = offsetof(FILE_STREAM_INFO, StreamName) + 8 * sizeof(wchar_t);
  // Cut inside the second entry's head, and then inside its name.
  for (const std::size_t cut : {second + 10, second + 28}) {
    EXPECT_EQ(NamedStreamsIn(info.data(), cut), std::vector<std::wstring>{L":a:$DATA"});
  }
}

}  // namespace
}  // namespace posun
