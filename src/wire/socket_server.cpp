/*
 * Serves the channels of one messenger to local peers over a Unix socket, driven by the main
 * context. The listening watch accepts peers, each peer's lines become messenger calls, and
 * replies return on the same connection under the call's id. Calls that the messenger sends
 * outwards go to every connection. The server's map owns the connections while callbacks hold weak
 * references, so a peer may vanish at any point, even with calls unanswered.
 */
#include "wire/socket_server.h"

#include <sys/socket.h>

#include <optional>

#include "system/system.h"
#include "wire/frame_decoder.h"
#include "wire/frame_stream.h"
#include "wire/gio_support.h"

namespace pelmar::wire {

// Joins one peer's stream to the server. `server_` becomes null at shutdown and guards each use of
// the server, because a connection may outlive its place in the map.
class SocketServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(SocketServer& server) : server_(&server) {}

  // Takes the accepted socket and starts serving it.
  void start(GSocket* socket) {
    // This needs a shared pointer that already owns the object, so it cannot be done in the
    // constructor. A strong reference in the callbacks would form a cycle through `stream_` and
    // keep the connection alive for good.
    std::weak_ptr<Connection> weak = weak_from_this();
    stream_ = FrameStream::start(
        socket, {kMaxFrameBytes, kMaxQueuedBytes},
        [weak](std::string_view line) {
          // The locked pointer keeps the connection alive until the line is handled, even if it is
          // dropped from the map meanwhile.
          if (auto self = weak.lock()) self->handleLine(line);
        },
        [weak] {
          if (auto self = weak.lock()) self->forget();
        });
  }

  void send(const std::string& frame) { stream_->send(frame); }

  // Sends what the socket takes now, without waiting, then stops serving the connection.
  void flushAndShutdown() {
    // Cleared before the flush, so that nothing arriving late reaches the messenger or the
    // server's map.
    server_ = nullptr;
    stream_->flushAndClose();
  }

 private:
  void forget() {
    if (server_ != nullptr) server_->forget(this);
  }

  void handleLine(std::string_view line) {
    DecodedFrame frame = decodeFrame(line);
    // A malformed line costs the peer only an error reply; the connection goes on.
    if (const auto* bad = std::get_if<BadFrame>(&frame)) return send(encodeBadFrameReply(*bad));
    auto* decoded = std::get_if<DecodedCall>(&frame);
    if (decoded == nullptr) return;
    platform::ChannelCall call{std::move(decoded->method), std::move(decoded->arguments)};

    std::weak_ptr<Connection> weak = weak_from_this();
    // A handler may answer long after this function returns. The reply carries its own id, so
    // answers may leave in another order than the calls came, and one for a vanished peer is
    // dropped.
    platform::ChannelReply reply([weak, id = std::move(decoded->id)](platform::ReplyValue value) {
      if (auto connection = weak.lock()) {
        connection->send(encodeReplyLine(id, value));
      }
    });
    if (server_ != nullptr) server_->messenger_.deliver(decoded->channel, call, reply);
  }

  SocketServer* server_;
  std::shared_ptr<FrameStream> stream_;
};

// The sink holds `this` until the destructor removes it, so the messenger must outlive the server.
SocketServer::SocketServer(platform::InProcessMessenger& messenger) : messenger_(messenger) {
  outgoingSink_ =
      messenger_.addOutgoingSink([this](const std::string& channel, const std::string& method,
                                        const platform::Value& arguments) {
        broadcast(encodeCallLine(channel, method, arguments));
      });
}

SocketServer::~SocketServer() {
  close();
  messenger_.removeOutgoingSink(outgoingSink_);
}

platform::Status SocketServer::listen(const std::string& path) {
  auto address = unixSocketAddress(path);
  if (!address) return std::unexpected(address.error());
  g_autoptr(GSocketAddress) owned = *address;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) listener =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  if (listener == nullptr) return std::unexpected(errorFromGio(error, "socket", path));
  // acceptPending relies on this: with no peer left waiting, accept returns at once instead of
  // blocking the main loop.
  g_socket_set_blocking(listener, FALSE);
  // Clients that connect without blocking (as GIO and most libraries do) are refused outright
  // when the queue is full, so it is as long as the system allows.
  g_socket_set_listen_backlog(listener, SOMAXCONN);
  // Bind creates the file, so each failure from here on removes it again, while a failed bind
  // leaves the path as it was.
  if (!g_socket_bind(listener, owned, FALSE, &error)) {
    return std::unexpected(errorFromGio(error, "bind", path));
  }
  // The file is private before anyone can connect: a client that reaches the host finds it so.
  // The folder is private too, and every peer's user is checked on accept.
  if (auto made = system::changeMode(path, 0600); !made) {
    g_socket_close(listener, nullptr);
    (void)system::removeFile(path);
    return std::unexpected(made.error());
  }
  if (!g_socket_listen(listener, &error)) {
    (void)system::removeFile(path);
    return std::unexpected(errorFromGio(error, "listen", path));
  }
  if (auto info = system::lookAtPath(path); info && *info) {
    // Device and inode identify this very file, so close() can tell it from a later one at the
    // same path.
    socketDevice_ = (*info)->device;
    socketInode_ = (*info)->inode;
  }
  // The members are set only once listening has succeeded, so a failed attempt leaves them as they
  // were.
  path_ = path;
  ownUser_ = ownUserId();
  listener_ = static_cast<GSocket*>(g_steal_pointer(&listener));
  listenSource_ = watchSocket(
      listener_, G_IO_IN,
      [](GSocket*, GIOCondition, gpointer data) -> gboolean {
        static_cast<SocketServer*>(data)->acceptPending();
        return G_SOURCE_CONTINUE;
      },
      this);
  return platform::ok();
}

void SocketServer::acceptPending() {
  // One wake-up may stand for several peers, so accepting goes on until nothing is returned.
  for (;;) {
    g_autoptr(GSocket) accepted = g_socket_accept(listener_, nullptr, nullptr);
    if (accepted == nullptr) return;
    g_socket_set_blocking(accepted, FALSE);
    g_autoptr(GCredentials) peer = g_socket_get_credentials(accepted, nullptr);
    if (peer == nullptr ||
        g_credentials_get_unix_user(peer, nullptr) != static_cast<uid_t>(ownUser_)) {
      // Leaving the pass releases the accepted socket, which closes it before any byte is read.
      continue;
    }
    auto connection = std::make_shared<Connection>(*this);
    // The map entry comes before the start, so a stream that ends early finds an entry to erase.
    connections_.emplace(connection.get(), connection);
    connection->start(static_cast<GSocket*>(g_steal_pointer(&accepted)));
  }
}

void SocketServer::broadcast(const std::string& frame) {
  // Sending may drop a connection, which changes the map.
  std::vector<std::shared_ptr<Connection>> targets;
  // The copied pointers also keep each connection alive while its own send removes it from the
  // map.
  for (const auto& [key, connection] : connections_) targets.push_back(connection);
  for (const auto& connection : targets) connection->send(frame);
}

void SocketServer::forget(Connection* connection) {
  // Erasing a key that is no longer there does nothing, as when close() has already emptied the
  // map.
  connections_.erase(connection);
}

void SocketServer::close() {
  // The watch goes before the socket, so the main loop never polls a closed descriptor. The
  // destructor calls close() again after an explicit one; the null listener then skips the file
  // check.
  dropWatch(listenSource_);
  if (listener_ != nullptr) {
    g_socket_close(listener_, nullptr);
    g_clear_object(&listener_);
    // Only our own socket file: never one that another host put there since.
    if (auto info = system::lookAtPath(path_);
        info && *info && (*info)->device == socketDevice_ && (*info)->inode == socketInode_) {
      (void)system::removeFile(path_);
    }
  }
  // The map is emptied before the flush, so nothing that happens while a connection ends can
  // change the container this loop walks.
  auto remaining = std::move(connections_);
  connections_.clear();
  for (auto& [key, connection] : remaining) connection->flushAndShutdown();
}

}  // namespace pelmar::wire
