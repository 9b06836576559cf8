#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar::ui {

// The interface's own pages come through the host's URI scheme, from one origin; nothing else
// is served there.
inline constexpr const char* kInterfaceScheme = "pelmar";
inline constexpr const char* kInterfaceOrigin = "pelmar://app";
inline constexpr const char* kInterfaceStartUrl = "pelmar://app/index.html";

// "scheme://host[:port]" of an absolute URL, the scheme and host in lower case and a default
// port left out; empty for a URL without a host (about:blank, data:, mailto:).
std::string originOf(std::string_view url);

// Why `url` cannot be the interface's development server, or nothing when it can: an http URL
// on 127.0.0.1 or localhost, any port. The bridge is the host's whole power, so it is never
// given to a page from another machine.
std::optional<std::string> developmentUrlRefusal(std::string_view url);

}  // namespace pelmar::ui
