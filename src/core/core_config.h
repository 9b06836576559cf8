#pragma once

#include <cstdint>
#include <string>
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

}  // namespace pelmar::core
