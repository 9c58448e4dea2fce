#include "shiftpass/shifttable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace posun {
namespace {

// The letter shift done the long way, one checked 16-bit step at a time:
// Code := Ch + Shift; while Code > High: Code := ((Code - High) + Low) - 1;
// while Code < Low: Code := (High - (Low - Code)) + 1. Returns nullopt on the
// first step whose true result leaves -32768..32767.
std::optional<std::uint8_t> StepByStep(int Ch, int Shift, int Low, int High) {
  bool overflow = false;
  auto step = [&overflow](int value) {
    if (value < INT16_MIN || value > INT16_MAX) overflow = true;
    return value;
  };
  int Code = step(Ch + Shift);
  if (overflow) return std::nullopt;
  while (Code > High) {
    Code = step(step(step(Code - High) + Low) - 1);
    if (overflow) return std::nullopt;
  }
  while (Code < Low) {
    Code = step(step(High - step(Low - Code)) + 1);
    if (overflow) return std::nullopt;
  }
  return static_cast<std::uint8_t>(Code);
}

// What one byte becomes: the lower-case rule, then the upper-case rule on the
// byte as the first left it.
std::optional<std::uint8_t> ReferenceByte(int b, int Shift) {
  std::optional<std::uint8_t> Ch = static_cast<std::uint8_t>(b);
  if (*Ch >= 'a' && *Ch <= 'z') Ch = StepByStep(*Ch, Shift, 'a', 'z');
  if (Ch && *Ch >= 'A' && *Ch <= 'Z') Ch = StepByStep(*Ch, Shift, 'A', 'Z');
  return Ch;
}

// Representative shifts: all near 0, both ends of the range where overflow
// starts, and a stride across the rest.
std::vector<int> Shifts() {
  std::vector<int> shifts;
  for (int s = -600; s <= 600; ++s) shifts.push_back(s);
  for (int s = INT16_MIN; s <= INT16_MIN + 130; ++s) shifts.push_back(s);
  for (int s = 32600; s <= INT16_MAX; ++s) shifts.push_back(s);
  for (int s = INT16_MIN; s <= INT16_MAX; s += 97) shifts.push_back(s);
  return shifts;
}

// What the pass makes of the single byte b at the shift: the byte, or
// nullopt where it stops in front of it.
std::optional<std::uint8_t> Translated(const ShiftTable& table, int b) {
  auto byte = static_cast<std::uint8_t>(b);
  if (TranslateBlock(table, &byte, 1) == 0) return std::nullopt;
  return byte;
}

// The byte b as the pass leaves it; unchanged where it stops in front of it.
std::uint8_t TranslatedByte(const ShiftTable& table, std::uint8_t b) {
  TranslateBlock(table, &b, 1);
  return b;
}

TEST(ShiftTable, MatchesTheStepByStepAlgorithmForEveryByte) {
  for (int shift : Shifts()) {
    const ShiftTable table = BuildShiftTable(static_cast<Int16>(shift));
    bool any = false;
    for (int b = 0; b < 256; ++b) {
      const std::optional<std::uint8_t> expected = ReferenceByte(b, shift);
      ASSERT_EQ(table.overflows[b], !expected) << "shift " << shift << " byte " << b;
      ASSERT_EQ(Translated(table, b), expected) << "shift " << shift << " byte " << b;
      if (expected) {
        ASSERT_EQ(table.image[b], *expected) << "shift " << shift << " byte " << b;
      }
      any = any || !expected;
    }
    ASSERT_EQ(table.any_overflow, any) << "shift " << shift;
  }
}

TEST(ShiftTable, OverflowStartsExactlyWhereTheArithmeticDoes) {
  struct Case {
    int shift;
    std::string overflowing;  // the letters that overflow, in byte order
  };
  const Case cases[] = {
      {32645, ""},
      {32646, "z"},
      {32647, "yz"},
      {32703, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {32702, "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {-32767, ""},
      {-32768, "Aa"},
  };
  for (const Case& c : cases) {
    const ShiftTable table = BuildShiftTable(static_cast<Int16>(c.shift));
    std::string overflowing;
    for (int b = 0; b < 256; ++b)
      if (table.overflows[b]) overflowing.push_back(static_cast<char>(b));
    EXPECT_EQ(overflowing, c.overflowing) << "shift " << c.shift;
  }
}

TEST(ShiftTable, ReadableExamples) {
  struct Case {
    int shift;
    std::string in, out;
  };
  const Case cases[] = {
      {3, "Hello, World! 123", "Khoor, Zruog! 123"},
      {-3, "Khoor, Zruog! 123", "Hello, World! 123"},
      {1, "zZ az", "aA ba"},
      {-1, "aA za", "zZ yz"},
      {27, "abc XYZ", "bcd YZA"},
      {26, "Same", "Same"},
      {-26, "Same", "Same"},
      {0, "Same", "Same"},
      {13, std::string("\r\n\t\0@[`{\xff\x80\xe1", 11),
       std::string("\r\n\t\0@[`{\xff\x80\xe1", 11)},
  };
  for (const Case& c : cases) {
    std::string data = c.in;
    const ShiftTable table = BuildShiftTable(static_cast<Int16>(c.shift));
    auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
    EXPECT_EQ(TranslateBlock(table, bytes, data.size()), data.size());
    EXPECT_EQ(data, c.out) << "shift " << c.shift;
  }
}

// The block transform must agree with the table at every shift, for blocks of
// every length around the vector width and at every alignment.
TEST(TranslateBlock, AgreesWithTheTableAtEveryShift) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> input(300);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  for (int b = 0; b < 256; ++b) input[b] = static_cast<std::uint8_t>(b);

  for (int shift = INT16_MIN; shift <= INT16_MAX; ++shift) {
    const ShiftTable table = BuildShiftTable(static_cast<Int16>(shift));
    std::vector<std::uint8_t> data = input;
    const std::size_t good = TranslateBlock(table, data.data(), data.size());
    std::size_t first_bad = input.size();
    for (std::size_t i = 0; i < input.size() && first_bad == input.size(); ++i)
      if (table.overflows[input[i]]) first_bad = i;
    ASSERT_EQ(good, first_bad) << "shift " << shift;
    for (std::size_t i = 0; i < input.size(); ++i) {
      const std::uint8_t expected = i < good ? TranslatedByte(table, input[i]) : input[i];
      ASSERT_EQ(data[i], expected) << "shift " << shift << " at " << i;
    }
  }
}

TEST(TranslateBlock, HandlesEveryLengthAndAlignment) {
  const ShiftTable table = BuildShiftTable(5);
  std::vector<std::uint8_t> input(200);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 60);
  for (std::size_t offset = 0; offset < 17; ++offset) {
    for (std::size_t length = 0; length + offset <= input.size(); ++length) {
      std::vector<std::uint8_t> data = input;
      ASSERT_EQ(TranslateBlock(table, data.data() + offset, length), length);
      for (std::size_t i = 0; i < data.size(); ++i) {
        const bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(data[i], inside ? TranslatedByte(table, input[i]) : input[i])
            << offset << "+" << length;
      }
    }
  }
}

TEST(TranslateBlock, StopsInFrontOfTheFirstOverflowingByte) {
  const ShiftTable table = BuildShiftTable(32646);
  std::string data = "abz yz";
  auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
  ASSERT_EQ(TranslateBlock(table, bytes, data.size()), 2U);
  EXPECT_EQ(data, "qrz yz");  // 32646 = 26 * 1255 + 16
}

}  // namespace
}  // namespace posun
