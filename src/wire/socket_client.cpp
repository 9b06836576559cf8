/*
 * A blocking client that exchanges newline-ended JSON frames with the host. connect yields an
 * object that owns one socket, send writes a whole line, and nextFrame cuts lines out of a buffer
 * that it refills from the socket. Bytes beyond the returned line stay in that buffer for the next
 * call, so it moves together with the socket. A moved-from client has no socket and can only be
 * destroyed or assigned to.
 */
#include "wire/socket_client.h"

#include <algorithm>
#include <utility>

#include "platform/value_json.h"
#include "wire/gio_support.h"

namespace pelmar::wire {

platform::Result<SocketClient> SocketClient::connect(const std::string& path) {
  auto address = unixSocketAddress(path);
  if (!address) return std::unexpected(address.error());
  g_autoptr(GSocketAddress) owned = *address;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  if (socket == nullptr) return std::unexpected(errorFromGio(error, "socket", path));
  // GIO's sockets never block in the kernel, so a host whose backlog is full refuses at once
  // (EAGAIN) where a blocking connect would wait for it to take the connection. Waiting here
  // keeps that: a busy host is still reached, only a little later than it frees a slot.
  for (gulong pause = 1000; !g_socket_connect(socket, owned, nullptr, &error);
       pause = std::min<gulong>(pause * 2, 50000)) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      return std::unexpected(errorFromGio(error, "connect", path));
    }
    // GLib expects an empty error before the next call may set it.
    g_clear_error(&error);
    g_usleep(pause);
  }
  // Stealing the pointer keeps the automatic cleanup from releasing the socket that the client now
  // owns.
  return SocketClient(static_cast<GSocket*>(g_steal_pointer(&socket)));
}

SocketClient::SocketClient(SocketClient&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), buffer_(std::move(other.buffer_)) {}

SocketClient& SocketClient::operator=(SocketClient&& other) noexcept {
  // Without this test, assigning a client to itself would release its own socket.
  if (this != &other) {
    g_clear_object(&socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SocketClient::~SocketClient() {
  g_clear_object(&socket_);
}

platform::Status SocketClient::send(const nlohmann::json& frame) {
  return sendRaw(platform::dumpJson(frame) + "\n");
}

platform::Status SocketClient::sendRaw(std::string_view bytes) {
  // The socket blocks, so each send takes what it can and waits for room for the rest.
  while (!bytes.empty()) {
    g_autoptr(GError) error = nullptr;
    const gssize taken = g_socket_send(socket_, bytes.data(), bytes.size(), nullptr, &error);
    if (taken < 0) return std::unexpected(errorFromGio(error, "send", "send"));
    bytes.remove_prefix(static_cast<std::size_t>(taken));
  }
  return platform::ok();
}

// The limit covers the whole frame, not each read: the deadline is fixed once and every pass waits
// only for what is left. A part of a line that has arrived by a time-out stays in the buffer, and
// a later call completes it.
platform::Result<std::optional<nlohmann::json>> SocketClient::nextFrame(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes before the socket, since one read may bring several lines: with two frames
    // waiting, the second call returns without any read.
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // The line is removed before it is parsed, so a line that is not JSON is used up and the
      // next call goes on after it.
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
      // The cast cuts towards zero, so less than a millisecond past the deadline counts as 0, and
      // the wait below becomes one last look without blocking.
      if (left.count() < 0) return std::optional<nlohmann::json>{};
    }
    g_autoptr(GError) error = nullptr;
    // GIO counts in microseconds and takes -1 as no limit, so 250 ms becomes 250000 while -1 must
    // not be scaled.
    const gint64 leftMicroseconds = left.count() < 0 ? -1 : left.count() * 1000;
    if (!g_socket_condition_timed_wait(socket_, G_IO_IN, leftMicroseconds, nullptr, &error)) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return std::optional<nlohmann::json>{};
      }
      return std::unexpected(errorFromGio(error, "poll", "poll"));
    }
    char chunk[65536];
    const gssize n = g_socket_receive(socket_, chunk, sizeof chunk, nullptr, &error);
    if (n < 0) return std::unexpected(errorFromGio(error, "read", "read"));
    // Zero bytes from a stream socket mean that the peer has ended it.
    if (n == 0) {
      return std::unexpected(
          platform::Error{kTransportErrorDomain, 0, "the host closed the connection", "read"});
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace pelmar::wire
