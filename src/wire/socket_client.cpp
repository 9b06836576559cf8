#include "wire/socket_client.h"

#include <utility>

#include "os/system.h"
#include "platform/value_json.h"

namespace pelmar::wire {

platform::Result<SocketClient> SocketClient::connect(const std::string& path) {
  auto fd = platform::os::connectUnix(path);
  if (!fd) return std::unexpected(fd.error());
  return SocketClient(*fd);
}

SocketClient::SocketClient(SocketClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

SocketClient& SocketClient::operator=(SocketClient&& other) noexcept {
  if (this != &other) {
    platform::os::closeDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SocketClient::~SocketClient() {
  platform::os::closeDescriptor(fd_);
}

platform::Status SocketClient::send(const nlohmann::json& frame) {
  return sendRaw(platform::dumpJson(frame) + "\n");
}

platform::Status SocketClient::sendRaw(std::string_view bytes) {
  return platform::os::writeAll(fd_, bytes);
}

platform::Result<std::optional<nlohmann::json>> SocketClient::nextFrame(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      auto json = platform::parseJson(line);
      if (!json)
        return std::unexpected(platform::Error{kTransportErrorDomain, 0,
                                               "the host sent a line that is not JSON", "read"});
      return std::optional<nlohmann::json>(std::move(*json));
    }
    std::chrono::milliseconds left(-1);
    if (limit.count() >= 0) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::optional<nlohmann::json>{};
    }
    auto ready = platform::os::waitReadable(fd_, left);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::optional<nlohmann::json>{};
    char chunk[65536];
    auto n = platform::os::readSome(fd_, chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (!n->has_value()) continue;
    if (**n == 0) {
      return std::unexpected(
          platform::Error{kTransportErrorDomain, 0, "the host closed the connection", "read"});
    }
    buffer_.append(chunk, **n);
  }
}

}  // namespace pelmar::wire
