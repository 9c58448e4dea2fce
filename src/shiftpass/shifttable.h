// The letter shift, worked out once per run for every byte value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runerror/runerror.h"

namespace posun {

/// What one pass at a given shift does to each byte value.
struct ShiftTable {
  std::array<bool, 256> overflows;      ///< the arithmetic overflows on this value
  bool any_overflow;                    ///< some value overflows
  std::uint8_t rotation;                ///< the shift modulo 26, 0..25
  std::array<std::uint8_t, 256> image;  ///< what each value becomes, where none overflows
};

/// Returns the table for Shift: letters move through their own case, every
/// other byte stays.
ShiftTable BuildShiftTable(Int16 Shift);

/// Translates data in place up to the first byte that overflows and returns
/// how many bytes it translated: n when none overflows.
std::size_t TranslateBlock(const ShiftTable& table, std::uint8_t* data, std::size_t n);

}  // namespace posun
