#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace pelmar::core {

// One inbound of a core's configuration: where the core takes connections.
struct CoreInbound {
  std::string type;       // "mixed", "http", "socks", "tun", ...
  std::string listen;     // empty where the configuration names no address
  std::int64_t port = 0;  // 0 where it names no port
  bool operator==(const CoreInbound&) const = default;
};

// The inbounds of the JSON configuration at `path`, in their order. A configuration that
// cannot be read, is no JSON, or has no inbounds gives none: that is no error, a core may be
// run with any file. The file is read as every file the host reads: a regular file of bounded
// size, opened without blocking.
std::vector<CoreInbound> readCoreInbounds(platform::FileManager& files, const std::string& path);

// The core's controller (its Clash-style API): where it listens and the secret it wants as
// "Authorization: Bearer SECRET" ("" for none).
struct CoreController {
  std::string url;  // "http://HOST:PORT", HOST a loopback address or "localhost"
  std::string secret;
  bool operator==(const CoreController&) const = default;
};

// The URL of a controller that listens on `address` ("HOST:PORT", as
// experimental.clash_api.external_controller names it). A wildcard host ("", "0.0.0.0",
// "[::]") is reached on the loopback address of its family. Nothing for an address that is
// malformed or not on loopback (127.0.0.0/8, "localhost", ::1): the host talks to no other.
std::optional<std::string> loopbackControllerUrl(std::string_view address);

// The controller of the JSON configuration at `path`, read as readCoreInbounds reads it.
// Nothing when the file cannot be read, names no controller, names one that is not on
// loopback, or gives a secret that cannot travel in a header (a control character, or not a
// string): a core may run without a controller, and that is no error.
std::optional<CoreController> readCoreController(platform::FileManager& files,
                                                 const std::string& path);

// The same, from configuration text already read.
std::optional<CoreController> coreControllerOf(std::string_view configText);

}  // namespace pelmar::core
