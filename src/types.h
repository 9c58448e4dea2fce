// The types every module shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace posun {

/// A 16-bit signed integer; the program's arithmetic on it is checked.
using Int16 = std::int16_t;

/// A console answer or file name: a byte string of at most kTextMax bytes.
using Text = std::string;
inline constexpr std::size_t kTextMax = 255;

}  // namespace posun
