/*
 * Turns the path of a page's request into the bytes and MIME type of a file in the interface's
 * folder. The request path is first cleaned as plain text, without touching the disk, into a
 * relative path. That one result then drives both the read and the choice of type. No state is
 * kept between calls.
 */
#include "ui/interface_files.h"

#include <glib.h>

#include <array>
#include <cerrno>
#include <utility>

#include "system/system.h"

namespace pelmar::ui {

namespace {

// The path with its %XX escapes decoded; nothing for a broken escape (a "%" without two hex
// digits after it) or for a NUL, escaped or not, which no file name holds.
std::optional<std::string> percentDecoded(std::string_view text) {
  // An empty view may carry a null pointer, for which GLib returns null, and that would pass for a
  // broken escape.
  if (text.empty()) return std::string();
  g_autofree char* decoded =
      g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (decoded == nullptr) return std::nullopt;
  return std::string(decoded);
}

}  // namespace

std::optional<std::string> assetPathFor(std::string_view uriPath) {
  // The query and fragment go before decoding, so an escaped "?" stays in the name:
  // "/a%3Fb.js?v=1" gives "a?b.js".
  uriPath = uriPath.substr(0, uriPath.find_first_of("?#"));
  auto decoded = percentDecoded(uriPath);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string relative;
  std::size_t start = 0;
  // With "<=" an empty path still gets one pass; "/x//./y.js" is joined as "x/y.js".
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string_view segment = std::string_view(*decoded).substr(start, end - start);
    // Tested after decoding, so "%2e%2e" is refused too, as is "a/../b", which would stay inside.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!relative.empty()) relative += '/';
      relative += segment;
    }
    start = end + 1;
  }
  // Asked of the decoded path, because the joined one has lost its trailing slash: "/x/" becomes
  // "x/index.html", "/x" stays "x".
  const bool folder = decoded->empty() || decoded->back() == '/';
  if (folder) relative += relative.empty() ? "index.html" : "/index.html";
  return relative;
}

std::string mimeTypeFor(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  }};
  // Only the last segment counts, so the dot in "v1.2/readme" starts no extension.
  const std::size_t slash = fileName.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(base.substr(dot));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == extension) return std::string(type);
  }
  return "application/octet-stream";
}

platform::Result<Asset> readAsset(const std::string& folder, std::string_view uriPath) {
  auto relative = assetPathFor(uriPath);
  if (!relative) {
    return std::unexpected(platform::Error{platform::kPosixErrorDomain, EXDEV,
                                           "the path leaves the interface's folder", "open"});
  }
  auto bytes = system::readRegularFileBeneath(folder, *relative, kMaxAssetBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The type comes from the resolved name, so "/" is served as text/html.
  return Asset{std::move(*bytes), mimeTypeFor(*relative)};
}

}  // namespace pelmar::ui
