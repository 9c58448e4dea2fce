// The number syntax of the shift answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace posun {

/// Returns the value of a token: an optional sign, then decimal digits or "$"
/// and hexadecimal digits, in 32 bits. Returns nullopt for any other token, or
/// a decimal value outside int32, or a hexadecimal one over 32 bits.
std::optional<std::int32_t> ParseNumber(std::string_view token);

}  // namespace posun
