#include "wire/socket_server.h"

#include <sys/socket.h>

#include <optional>

#include "platform/value_json.h"
#include "system/system.h"
#include "wire/frame_decoder.h"
#include "wire/gio_support.h"

namespace pelmar::wire {

namespace {

nlohmann::json replyFrame(const nlohmann::json& id, const platform::ReplyValue& reply) {
  nlohmann::json frame = {{"id", id}};
  if (const auto* value = std::get_if<platform::Value>(&reply)) {
    frame["result"] = platform::jsonFromValue(*value);
  } else if (const auto* error = std::get_if<platform::ChannelError>(&reply)) {
    frame["error"] = {{"code", error->code},
                      {"message", error->message},
                      {"details", error->details ? nlohmann::json(*error->details) : nullptr}};
  } else {
    frame["notImplemented"] = true;
  }
  return frame;
}

// A watch on the socket in the main context, less two wake-ups of the loop per dispatch. GLib
// takes a source that cannot recurse out of the poll set while its callback runs and puts it
// back afterwards, and each change writes to the context's wake-up descriptor, which then costs
// the loop one more poll and read: four system calls on every call a connection carries.
// Nothing iterates the main context from inside a callback, so letting the source recurse
// changes nothing else. The caller owns the returned reference and ends it with dropWatch.
GSource* watchSocket(GSocket* socket, GIOCondition condition, GSocketSourceFunc callback,
                     gpointer data) {
  GSource* source = g_socket_create_source(socket, condition, nullptr);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  g_source_attach(source, nullptr);
  return source;
}

// Safe from the watch's own callback too: GLib holds the source until its dispatch returns.
void dropWatch(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

class SocketServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes the accepted, non-blocking socket.
  Connection(SocketServer& server, GSocket* socket) : server_(&server), socket_(socket) {}
  ~Connection() {
    dropWatch(readSource_);
    dropWatch(writeSource_);
    g_object_unref(socket_);
  }

  void start() {
    readSource_ = watchSocket(socket_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              &Connection::onReadable, this);
  }

  bool closed() const { return closed_; }

  // Queues a frame. A peer is dropped when more than kMaxQueuedBytes still wait for it as
  // another frame comes: it has stopped reading. One frame alone, however large, is always
  // queued, so a large reply never costs its caller the connection.
  void send(const std::string& frame) {
    if (closed_) return;
    if (outbox_.size() > kMaxQueuedBytes) return shutdown();
    if (outbox_.empty()) {
      auto taken = sendSome(frame.data(), frame.size());
      if (!taken) return shutdown();
      if (*taken == frame.size()) return;
      outbox_.append(frame, *taken);
    } else {
      outbox_ += frame;
    }
    if (writeSource_ == nullptr) {
      writeSource_ = watchSocket(socket_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                 &Connection::onWritable, this);
    }
  }

  // Sends what the socket takes now, without waiting, then stops serving the connection.
  void flushAndShutdown() {
    if (!closed_ && !outbox_.empty()) (void)sendSome(outbox_.data(), outbox_.size());
    shutdown();
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    dropWatch(readSource_);
    dropWatch(writeSource_);
    outbox_.clear();
    inbox_.clear();
    if (server_ != nullptr) server_->forget(this);
  }

  void detach() { server_ = nullptr; }

 private:
  static gboolean onReadable(GSocket*, GIOCondition, gpointer data) {
    auto self = static_cast<Connection*>(data)->shared_from_this();
    if (!self->readSome()) self->shutdown();
    return self->closed_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  static gboolean onWritable(GSocket*, GIOCondition, gpointer data) {
    auto self = static_cast<Connection*>(data)->shared_from_this();
    auto taken = self->sendSome(self->outbox_.data(), self->outbox_.size());
    if (!taken) {
      self->shutdown();
      return G_SOURCE_REMOVE;
    }
    self->outbox_.erase(0, *taken);
    if (!self->outbox_.empty()) return G_SOURCE_CONTINUE;
    dropWatch(self->writeSource_);
    return G_SOURCE_REMOVE;
  }

  // One non-blocking send: the bytes the socket took (none when it is full now); nothing when
  // the peer has gone. GIO sends with MSG_NOSIGNAL, so a peer that went away costs no signal.
  std::optional<std::size_t> sendSome(const char* data, std::size_t size) {
    g_autoptr(GError) error = nullptr;
    const gssize taken = g_socket_send(socket_, data, size, nullptr, &error);
    if (taken >= 0) return static_cast<std::size_t>(taken);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return 0;
    return std::nullopt;
  }

  // Reads what has arrived and handles every complete line. False when the connection ends.
  bool readSome() {
    char buffer[65536];
    g_autoptr(GError) error = nullptr;
    const gssize n = g_socket_receive(socket_, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (n == 0) return false;
    inbox_.append(std::string_view(buffer, static_cast<std::size_t>(n)));

    for (;;) {
      const FrameSplitter::Next next = inbox_.next();
      if (next.kind == FrameSplitter::Next::kTooLong) return false;
      if (next.kind == FrameSplitter::Next::kIncomplete) return true;
      handleLine(next.line);
      if (closed_) return true;
    }
  }

  void handleLine(std::string_view line) {
    DecodedFrame frame = decodeFrame(line);
    if (const auto* bad = std::get_if<BadFrame>(&frame)) return send(encodeBadFrameReply(*bad));
    auto* decoded = std::get_if<DecodedCall>(&frame);
    if (decoded == nullptr) return;
    platform::ChannelCall call{std::move(decoded->method), std::move(decoded->arguments)};

    std::weak_ptr<Connection> weak = weak_from_this();
    platform::ChannelReply reply([weak, id = std::move(decoded->id)](platform::ReplyValue value) {
      if (auto connection = weak.lock()) {
        connection->send(platform::dumpJson(replyFrame(id, value)) + "\n");
      }
    });
    if (server_ != nullptr) server_->messenger_.deliver(decoded->channel, call, reply);
  }

  SocketServer* server_;
  GSocket* socket_;
  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  bool closed_ = false;
  FrameSplitter inbox_{kMaxFrameBytes};
  std::string outbox_;
};

SocketServer::SocketServer(platform::InProcessMessenger& messenger) : messenger_(messenger) {
  outgoingSink_ =
      messenger_.addOutgoingSink([this](const std::string& channel, const std::string& method,
                                        const platform::Value& arguments) {
        nlohmann::json frame = {
            {"channel", channel}, {"method", method}, {"args", platform::jsonFromValue(arguments)}};
        broadcast(platform::dumpJson(frame) + "\n");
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
  g_socket_set_blocking(listener, FALSE);
  // Clients that connect without blocking (as GIO and most libraries do) are refused outright
  // when the queue is full, so it is as long as the system allows.
  g_socket_set_listen_backlog(listener, SOMAXCONN);
  if (!g_socket_bind(listener, owned, FALSE, &error)) {
    return std::unexpected(errorFromGio(error, "bind", path));
  }
  if (!g_socket_listen(listener, &error)) {
    return std::unexpected(errorFromGio(error, "listen", path));
  }
  // GIO has no way to make the file 0600 between bind and listen; it need not: the folder is
  // private, and every peer's user is checked on accept.
  if (auto made = system::changeMode(path, 0600); !made) {
    g_socket_close(listener, nullptr);
    (void)system::removeFile(path);
    return std::unexpected(made.error());
  }
  if (auto info = system::lookAtPath(path); info && *info) {
    socketDevice_ = (*info)->device;
    socketInode_ = (*info)->inode;
  }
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
  for (;;) {
    GSocket* accepted = g_socket_accept(listener_, nullptr, nullptr);
    if (accepted == nullptr) return;
    g_socket_set_blocking(accepted, FALSE);
    g_autoptr(GCredentials) peer = g_socket_get_credentials(accepted, nullptr);
    if (peer == nullptr ||
        g_credentials_get_unix_user(peer, nullptr) != static_cast<uid_t>(ownUser_)) {
      g_object_unref(accepted);
      continue;
    }
    auto connection = std::make_shared<Connection>(*this, accepted);
    connections_.emplace(connection.get(), connection);
    connection->start();
  }
}

void SocketServer::broadcast(const std::string& frame) {
  // Sending may drop a connection, which changes the map.
  std::vector<std::shared_ptr<Connection>> targets;
  for (const auto& [key, connection] : connections_) targets.push_back(connection);
  for (const auto& connection : targets) connection->send(frame);
}

void SocketServer::forget(Connection* connection) {
  connections_.erase(connection);
}

void SocketServer::close() {
  dropWatch(listenSource_);
  if (listener_ != nullptr) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
    listener_ = nullptr;
    // Only our own socket file: never one that another host put there since.
    if (auto info = system::lookAtPath(path_);
        info && *info && (*info)->device == socketDevice_ && (*info)->inode == socketInode_) {
      (void)system::removeFile(path_);
    }
  }
  auto remaining = std::move(connections_);
  connections_.clear();
  for (auto& [key, connection] : remaining) {
    connection->detach();
    connection->flushAndShutdown();
  }
}

}  // namespace pelmar::wire
