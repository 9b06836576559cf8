/*
 * Converts strings, string arrays and integers to or from GVariant text. Writing rests on
 * quoteString(), which escapes byte by byte. Reading strings rests on stringAt(), a scanner that
 * moves the caller's position forward and turns escapes into UTF-8. Each public parser trims the
 * text first and then requires that all of it was consumed, so trailing text gives nothing instead
 * of a partial value.
 */
#include "proxy_settings/gvariant_text.h"

#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace pelmar::plugins::gvariant {

namespace {

// Writes a lead byte with the highest bits, then six bits per following byte. For 0xE9 the second
// branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. There is no range check here: hexCode() has
// already refused surrogates and values above 0x10FFFF.
void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads `digits` hexadecimal digits at `pos` as a code point.
std::optional<char32_t> hexCode(std::string_view text, std::size_t& pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  const char* begin = text.data() + pos;
  const auto [end, error] = std::from_chars(begin, begin + digits, value, 16);
  // from_chars stops at the first character that is no hex digit and still reports success, so
  // without the check on end "00g1" would pass as 0.
  if (error != std::errc() || end != begin + digits || value > 0x10FFFF) return std::nullopt;
  // Surrogates are halves of a UTF-16 pair and have no valid UTF-8 form of their own.
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  pos += digits;
  return static_cast<char32_t>(value);
}

// A quoted string starting at `pos`; `pos` ends after its closing quote.
std::optional<std::string> stringAt(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos++];
  std::string out;
  while (pos < text.size()) {
    const char c = text[pos++];
    // Only the kind of quote that opened the string closes it; the other kind is plain text, as in
    // "it's".
    if (c == quote) return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= text.size()) return std::nullopt;
    const char escaped = text[pos++];
    switch (escaped) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      // The short form takes exactly four digits and the long one eight, so a digit after them is
      // ordinary text.
      case 'u':
      case 'U': {
        auto code = hexCode(text, pos, escaped == 'u' ? 4 : 8);
        if (!code) return std::nullopt;
        appendUtf8(out, *code);
        break;
      }
      default:
        out += escaped;  // the quotes and the backslash stand for themselves
    }
  }
  return std::nullopt;  // no closing quote
}

void skipSpaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
}

}  // namespace

std::string quoteString(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test for control characters; as unsigned values they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string quoteStringArray(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoteString(items[i]);
  }
  return out + "]";
}

std::optional<std::string> parseString(std::string_view text) {
  text = platform::trim(text, platform::kWhitespaceAndNewlines);
  std::size_t pos = 0;
  auto out = stringAt(text, pos);
  if (!out || pos != text.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parseStringArray(std::string_view text) {
  text = platform::trim(text, platform::kWhitespaceAndNewlines);
  if (text.starts_with("@as ")) text.remove_prefix(4);
  std::size_t pos = 0;
  if (text.empty() || text[pos++] != '[') return std::nullopt;
  std::vector<std::string> items;
  skipSpaces(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      skipSpaces(text, pos);
      auto item = stringAt(text, pos);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skipSpaces(text, pos);
      if (pos >= text.size()) return std::nullopt;
      const char next = text[pos++];
      if (next == ']') break;
      // After a comma the loop needs another string, so "['a',]" fails in stringAt() at the
      // bracket.
      if (next != ',') return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return items;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  text = platform::trim(text, platform::kWhitespaceAndNewlines);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits sets the error, and "12x" leaves end short of the text's end.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pelmar::plugins::gvariant
