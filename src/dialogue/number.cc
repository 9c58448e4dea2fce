#include "dialogue/number.h"

namespace posun {
namespace {

int DigitValue(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  return value < static_cast<int>(base) ? value : -1;
}

}  // namespace

std::optional<std::int32_t> ParseNumber(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  unsigned base = 10;
  if (!token.empty() && token[0] == '$') {
    base = 16;
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;

  // The magnitude is limited to 2^31 for decimal and 2^32 - 1 for hex, so the
  // accumulator never overflows.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFU : (negative ? 0x80000000U : 0x7FFFFFFFU);
  std::uint64_t magnitude = 0;
  for (char c : token) {
    int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  // A hexadecimal value is a 32-bit pattern: "-" negates the pattern, and a
  // pattern with the top bit set reads as negative.
  auto pattern = static_cast<std::uint32_t>(magnitude);
  if (negative) pattern = 0U - pattern;
  return static_cast<std::int32_t>(pattern);
}

}  // namespace posun
