// Answers from a file or a pipe, as their first bytes tell their form.
#include "runerror/answers-win32.h"

#include <gtest/gtest.h>

#include <string>

namespace posun {
namespace {

// What the decoder hands on for input, fed whole and fed byte by byte, as a
// pipe may deliver it.
std::pair<std::string, std::string> Decoded(const std::string& input) {
  std::string whole;
  AnswerDecoder at_once;
  EXPECT_TRUE(at_once.Feed(input, whole));
  at_once.End(whole);
  std::string bytewise;
  AnswerDecoder one_by_one;
  for (const char byte : input) EXPECT_TRUE(one_by_one.Feed(std::string(1, byte), bytewise));
  one_by_one.End(bytewise);
  return {whole, bytewise};
}

TEST(AnswerDecoder, TheFirstBytesTellTheForm) {
  const struct {
    const char* what;
    std::string input;
    std::string decoded;
  } cases[] = {
      {"plain bytes", "f\r\n3\r\nz\r\n", "f\r\n3\r\nz\r\n"},
      {"UTF-8 with its mark",
       "\xEF\xBB\xBF"
       "f\r\n3\r\n",
       "f\r\n3\r\n"},
      {"UTF-16LE with its mark",
       std::string("\xFF\xFE"
                   "f\0\r\0\n\0",
                   8),
       "f\r\n"},
      {"UTF-16BE with its mark", std::string("\xFE\xFF\x01\x7E\0\r\0\n", 8), "\xC5\xBE\r\n"},
      {"a character beyond the BMP in UTF-16LE", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6),
       "\xF0\x9F\x98\x80"},
      {"only the start of a mark", "\xEF", "\xEF"},
      {"the start of a mark, then other bytes", "\xEF\xBBx", "\xEF\xBBx"},
      {"a mark after the start", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [whole, bytewise] = Decoded(c.input);
    EXPECT_EQ(whole, c.decoded);
    EXPECT_EQ(bytewise, c.decoded);
  }
}

}  // namespace
}  // namespace posun
