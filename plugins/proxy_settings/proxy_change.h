#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel.h"

namespace pelmar::plugins::proxy {

// Where the host points the desktop's proxies.
struct ProxyAddress {
  std::string host;
  std::int64_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// What `enable` asks for, checked: a host of letters, digits, '.', '-' and ':', a port from 1 to
// 65535, and bypass entries of printable ASCII without spaces.
struct ProxyRequest {
  std::string host;
  std::int64_t port = 0;
  // Nothing: the desktop's current list stays.
  std::optional<std::vector<std::string>> bypass;
};

// Nothing when a change was made and kept; otherwise the reply's error.
using ChangeOutcome = std::optional<platform::ChannelError>;

inline platform::ChannelError proxyError(const char* code, std::string message) {
  return platform::ChannelError{code, std::move(message), std::nullopt};
}

// The desktop keeps no change: a setting that is locked, refused or not read back as written,
// or a settings file or tool that failed.
inline platform::ChannelError proxyFailed(std::string message) {
  return proxyError("PROXY_FAILED", std::move(message));
}

}  // namespace pelmar::plugins::proxy
