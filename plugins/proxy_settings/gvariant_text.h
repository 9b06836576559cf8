#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The GVariant text form of the few value types the proxy settings use, both ways: what is
// handed to `gsettings set` and what `gsettings get` and `list-recursively` print.
namespace pelmar::plugins::gvariant {

// A string in single quotes; the quote, the backslash and control characters are escaped, so
// any text stays one string value.
std::string quoteString(std::string_view text);

// An array of strings. The empty one carries its type ("@as []"): the parser cannot guess it.
std::string quoteStringArray(const std::vector<std::string>& items);

// A printed string, single- or double-quoted with backslash escapes; nothing for anything else.
std::optional<std::string> parseString(std::string_view text);

// A printed array of strings, "@as []" included; nothing for anything else.
std::optional<std::vector<std::string>> parseStringArray(std::string_view text);

// A printed integer; nothing for anything else.
std::optional<std::int64_t> parseInt(std::string_view text);

}  // namespace pelmar::plugins::gvariant
