#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pelmar::ui {

// The policy every page of the interface's scheme is served with: everything from the
// interface's own folder, and connections (fetch, XHR, WebSocket, EventSource) to this machine's
// loopback on any port besides, where an interface reaches its core's controller. WebKit's
// policy grammar has no IPv6 address (it ignores a "[::1]" source), so a controller on ::1 is
// reached as localhost, which resolves to it. Forms and <base> stay on the folder too (neither
// falls back to default-src). The scheme is registered secure, and WebKit counts loopback
// addresses as secure too, so the page's http and ws connections there are no mixed content. A
// stricter policy that the bundle's own index.html sets applies on top (a page obeys every
// policy it is given); the bridge needs nothing of it, since injected scripts are exempt.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; "
    "base-uri 'self'; form-action 'self'";

// The largest file the scheme serves: far beyond any interface's script or image.
inline constexpr std::size_t kMaxAssetBytes = 32u << 20;

// The file a request for `uriPath` (the URL's path, still percent-encoded) names, relative to
// the interface's folder: "index.html" for "/" (and "x/index.html" for "/x/"). Nothing when the
// path cannot name a file inside the folder: a decoded "..", NUL or backslash, or a broken
// escape.
std::optional<std::string> assetPathFor(std::string_view uriPath);

// The MIME type by the file name's extension; application/octet-stream when unknown.
std::string mimeTypeFor(std::string_view fileName);

struct Asset {
  std::string bytes;
  std::string mimeType;
};

// The interface's file for `uriPath` from `folder`. Nothing outside the folder is ever read:
// besides what assetPathFor refuses, a link that leads out of the folder counts as missing.
// A missing file, or anything that is no regular file within kMaxAssetBytes, is an error.
platform::Result<Asset> readAsset(const std::string& folder, std::string_view uriPath);

}  // namespace pelmar::ui
