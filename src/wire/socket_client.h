#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error.h"

typedef struct _GSocket GSocket;

namespace pelmar::wire {

// The interface's end of the host's socket: JSON frames, one per line. Blocking; for command
// line tools and tests.
class SocketClient {
 public:
  static platform::Result<SocketClient> connect(const std::string& path);

  SocketClient(SocketClient&& other) noexcept;
  SocketClient& operator=(SocketClient&& other) noexcept;
  ~SocketClient();

  platform::Status send(const nlohmann::json& frame);
  // Sends raw bytes as they are, for tests of malformed frames.
  platform::Status sendRaw(std::string_view bytes);

  // The next frame, waiting up to `limit` (a negative limit waits without end). Nothing on
  // time-out; an error when the host closed the connection or sent a line that is not JSON.
  platform::Result<std::optional<nlohmann::json>> nextFrame(std::chrono::milliseconds limit);

 private:
  explicit SocketClient(GSocket* socket) : socket_(socket) {}

  GSocket* socket_ = nullptr;
  std::string buffer_;
};

inline constexpr const char* kTransportErrorDomain = "transport";

}  // namespace pelmar::wire
