// Device names: Wine opens no device for some names that Windows does, so
// the decision is tested here, row by row.
#include "shiftpass/devices-win32.h"

#include <gtest/gtest.h>

#include <string>

namespace posun {
namespace {

TEST(IsReservedName, EachRow) {
  const struct {
    const wchar_t* base;
    bool device;
  } rows[] = {
      {L"NUL", true},         {L"nul", true},    {L"nul.txt", true},   {L"NUL .txt", true},
      {L"NUL  ", true},       {L"nul:x", true},  {L"CON", true},       {L"PRN.log", true},
      {L"AUX", true},         {L"CONIN$", true}, {L"conout$", true},   {L"COM1", true},
      {L"com9.txt", true},    {L"LPT3", true},   {L"COM\u00B9", true}, {L"LPT\u00B2", true},
      {L"COM\u00B3:x", true}, {L"COM0", false},  {L"COM10", false},    {L"LPT", false},
      {L"NULL", false},       {L"ANUL", false},  {L"CONSOLE", false},  {L"f.txt", false},
      {L"COM\u2074", false},  {L"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsReservedName(row.base), row.device)
        << std::string(row.base, row.base + std::wstring(row.base).size());
  }
}

}  // namespace
}  // namespace posun
