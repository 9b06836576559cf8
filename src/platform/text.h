#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::platform {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

inline constexpr std::string_view kReplacementCharacter = "\uFFFD";

// `bytes` with every byte that starts no well-formed sequence replaced by U+FFFD, one for each
// such byte; well-formed text comes back unchanged.
std::string repairUtf8(std::string_view bytes);

// Whether `text` holds a NUL character. A path, key or argument holding one would be cut short
// where it reaches a system call, so such a string is refused; text that is only shown keeps
// it.
inline bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Trims the characters in `set` from both ends.
std::string_view trim(std::string_view text, std::string_view set);

inline constexpr std::string_view kWhitespaceAndNewlines = " \t\n\r\v\f";
inline constexpr std::string_view kWhitespace = " \t";

// Splits at `separator`, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

std::string join(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace pelmar::platform
