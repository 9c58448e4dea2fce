/*
 * Runs ParseNumber over a table of tokens, each paired with the value it must give or with nullopt
 * where the token must be refused.
 */
#include "dialogue/number.h"

#include <gtest/gtest.h>

namespace posun {
namespace {

struct NumberCase {
  // Becomes a string_view by its length up to the first NUL, so it must not be null.
  const char* token;
  std::optional<std::int32_t> value;
};

constexpr std::nullopt_t kNotANumber = std::nullopt;

// "-$80000000" stays INT32_MIN because negating the pattern 80000000h in 32 bits gives the same
// pattern.
const NumberCase kCases[] = {
    {"7", 7},
    {"+7", 7},
    {"-7", -7},
    {"007", 7},
    {"$7", 7},
    {"-$1A", -26},
    {"$1a", 26},
    {"+$ff", 255},
    {"$FFFF", 65535},
    {"$FFFFFFFF", -1},
    {"-$FFFFFFFF", 1},
    {"$80000000", INT32_MIN},
    {"-$80000000", INT32_MIN},
    {"$0000000000000001", 1},  // leading zeros do not count towards 32 bits
    {"2147483647", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"00000000000000000000000000000042", 42},
    {"$100000000", kNotANumber},
    {"2147483648", kNotANumber},
    {"-2147483649", kNotANumber},
    {"99999999999999999999999999999999", kNotANumber},
    {"", kNotANumber},
    {"-", kNotANumber},
    {"+", kNotANumber},
    {"$", kNotANumber},
    {"-$", kNotANumber},
    {"7apples", kNotANumber},
    {"7.5", kNotANumber},
    {"$G", kNotANumber},
    {"1A", kNotANumber},
    {"--7", kNotANumber},
    {"+-7", kNotANumber},
    {"$-7", kNotANumber},
    {"7$", kNotANumber},
    {"0x1A", kNotANumber},
};

TEST(ParseNumber, FollowsTheTokenRules) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing token.
  for (const NumberCase& c : kCases)
    EXPECT_EQ(ParseNumber(c.token), c.value) << "token \"" << c.token << "\"";
}

}  // namespace
}  // namespace posun
