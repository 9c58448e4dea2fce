#include "shiftpass/shifttable.h"

#include <optional>

#include "shiftpass/cpu.h"

namespace posun {
namespace {

constexpr int kLetters = 26;

// Moves every ASCII letter of data by rotation (0..25) within its own case.
// Every step is byte arithmetic without branches, so that the compiler turns
// the loop into vector code.
[[gnu::always_inline]] inline void RotateLoop(std::uint8_t* data, std::size_t n,
                                              std::uint8_t rotation) {
  const auto wrap_from = static_cast<std::uint8_t>(kLetters - rotation);
  const auto wrapped = static_cast<std::uint8_t>(rotation - kLetters);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = data[i];
    // Letters of either case land on 0..25; every other byte lands above.
    const auto index = static_cast<std::uint8_t>((c | 0x20) - 'a');
    const std::uint8_t step = index >= wrap_from ? wrapped : rotation;
    const std::uint8_t letter = index < kLetters ? 0xFF : 0;
    data[i] = static_cast<std::uint8_t>(c + (step & letter));
  }
}

void RotateLetters(const ShiftTable& table, std::uint8_t* data, std::size_t n) {
  RotateLoop(data, n, table.rotation);
}

// The same loop in the processor's wider vectors, where the build has them
// (POSUN_WIDE_VECTORS); elsewhere it is the plain loop once more, never
// called.
POSUN_WIDE_VECTORS void RotateLettersWide(const ShiftTable& table, std::uint8_t* data,
                                          std::size_t n) {
  RotateLoop(data, n, table.rotation);
}

// Without vectors, as on DOS's 386, one load from the table per byte is
// several times faster than the arithmetic.
void MapBytes(const ShiftTable& table, std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) data[i] = table.image[data[i]];
}

// Chosen once, from what the system found out at start anyway, since asking
// the processor itself costs a noticeable part of a small file's run.
void (*const kRotate)(const ShiftTable&, std::uint8_t*,
                      std::size_t) = HaveWideVectors() ? RotateLettersWide
                                                       : (HaveVectors() ? RotateLetters : MapBytes);

// Returns the letter Shift places on from Ch within Low..High, cyclically, or
// nullopt where the program's checked Int16 arithmetic overflows on it.
std::optional<std::uint8_t> LetterShift(std::uint8_t Ch, Int16 Shift, std::uint8_t Low,
                                        std::uint8_t High) {
  const int Code = Ch + Shift;
  // The program counts in Int16 and steps by 26 towards Low..High. Ch + Shift
  // can exceed Int16, and so can Low - Code on the first step up, exactly when
  // Ch is Low and Shift is -32768; no other step can.
  if (Code > INT16_MAX) return std::nullopt;
  if (Ch == Low && Shift == INT16_MIN) return std::nullopt;
  const int span = High - Low + 1;
  return static_cast<std::uint8_t>(Low + ((Code - Low) % span + span) % span);
}

}  // namespace

ShiftTable BuildShiftTable(Int16 Shift) {
  ShiftTable table{};
  for (int b = 0; b < 256; ++b) {
    const auto Ch = static_cast<std::uint8_t>(b);
    std::optional<std::uint8_t> shifted = Ch;
    if (Ch >= 'a' && Ch <= 'z')
      shifted = LetterShift(Ch, Shift, 'a', 'z');
    else if (Ch >= 'A' && Ch <= 'Z')
      shifted = LetterShift(Ch, Shift, 'A', 'Z');
    table.overflows[b] = !shifted;
    table.image[b] = shifted.value_or(Ch);
    table.any_overflow = table.any_overflow || !shifted;
  }
  table.rotation = static_cast<std::uint8_t>((Shift % kLetters + kLetters) % kLetters);
  return table;
}

std::size_t TranslateBlock(const ShiftTable& table, std::uint8_t* data, std::size_t n) {
  std::size_t good = n;
  if (table.any_overflow) {
    for (std::size_t i = 0; i < n; ++i) {
      if (table.overflows[data[i]]) {
        good = i;
        break;
      }
    }
  }
  kRotate(table, data, good);
  return good;
}

}  // namespace posun
