#pragma once

#include <string>

#include "platform/error.h"

namespace pelmar::wire {

// $XDG_RUNTIME_DIR/pelmar/ui.sock, or /tmp/pelmar-<uid>/ui.sock when XDG_RUNTIME_DIR is unset
// or not absolute.
std::string defaultSocketPath();

// Makes sure the socket's directory is ours alone: created with mode 0700 when missing;
// otherwise it must be a real directory (no link) owned by this user, and its mode is brought
// back to 0700. Another user's directory is refused, never used.
platform::Status preparePrivateDirectory(const std::string& directory);

enum class SocketState {
  Absent,      // nothing at the path
  Live,        // a host is listening there
  Stale,       // a socket file that nobody listens on (a host that crashed)
  NotASocket,  // something else is in the way
};

SocketState probeSocket(const std::string& path);

}  // namespace pelmar::wire
