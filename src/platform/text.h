#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::platform {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Trims the characters in `set` from both ends.
std::string_view trim(std::string_view text, std::string_view set);

inline constexpr std::string_view kWhitespaceAndNewlines = " \t\n\r\v\f";
inline constexpr std::string_view kWhitespace = " \t";

// Splits at `separator`, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

std::string join(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace pelmar::platform
