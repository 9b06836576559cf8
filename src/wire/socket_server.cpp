#include "wire/socket_server.h"

#include <glib-unix.h>
#include <glib.h>

#include "os/system.h"
#include "platform/value_json.h"
#include "wire/frame_decoder.h"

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

// g_unix_fd_add, less two wake-ups of the loop per dispatch. GLib takes a source that cannot
// recurse out of the poll set while its callback runs and puts it back afterwards, and each
// change writes to the context's wake-up descriptor, which then costs the loop one more poll and
// read: four system calls on every call a connection carries. Nothing iterates the main context
// from inside a callback, so letting the source recurse changes nothing else.
unsigned watchDescriptor(int fd, GIOCondition condition, GUnixFDSourceFunc callback,
                         gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  const unsigned id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

}  // namespace

class SocketServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SocketServer& server, int fd) : server_(&server), fd_(fd) {}
  ~Connection() { platform::os::closeDescriptor(fd_); }

  void start() {
    readSource_ = watchDescriptor(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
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
      auto sent = platform::os::sendSome(fd_, frame.data(), frame.size());
      if (!sent) return shutdown();
      const std::size_t taken = sent->value_or(0);
      if (taken == frame.size()) return;
      outbox_.append(frame, taken);
    } else {
      outbox_ += frame;
    }
    if (writeSource_ == 0) {
      writeSource_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                   &Connection::onWritable, this);
    }
  }

  // Sends what the socket takes now, without waiting, then stops serving the connection.
  void flushAndShutdown() {
    if (!closed_ && !outbox_.empty())
      (void)platform::os::sendSome(fd_, outbox_.data(), outbox_.size());
    shutdown();
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    if (readSource_ != 0) g_source_remove(readSource_);
    if (writeSource_ != 0) g_source_remove(writeSource_);
    readSource_ = writeSource_ = 0;
    outbox_.clear();
    inbox_.clear();
    if (server_ != nullptr) server_->forget(this);
  }

  void detach() { server_ = nullptr; }

 private:
  static gboolean onReadable(int, GIOCondition, gpointer data) {
    auto self = static_cast<Connection*>(data)->shared_from_this();
    self->readSource_ = 0;  // re-armed below unless the connection ends
    if (!self->readSome()) {
      self->shutdown();
      return G_SOURCE_REMOVE;
    }
    if (self->closed_) return G_SOURCE_REMOVE;
    self->readSource_ = g_source_get_id(g_main_current_source());
    return G_SOURCE_CONTINUE;
  }

  static gboolean onWritable(int, GIOCondition, gpointer data) {
    auto self = static_cast<Connection*>(data)->shared_from_this();
    auto sent = platform::os::sendSome(self->fd_, self->outbox_.data(), self->outbox_.size());
    if (!sent) {
      self->writeSource_ = 0;
      self->shutdown();
      return G_SOURCE_REMOVE;
    }
    self->outbox_.erase(0, sent->value_or(0));
    if (!self->outbox_.empty()) return G_SOURCE_CONTINUE;
    self->writeSource_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Reads what has arrived and handles every complete line. False when the connection ends.
  bool readSome() {
    char buffer[65536];
    auto n = readSomeBytes(buffer, sizeof buffer);
    if (!n || !n->has_value()) return n.has_value();
    if (**n == 0) return false;
    inbox_.append(std::string_view(buffer, **n));

    for (;;) {
      const FrameSplitter::Next next = inbox_.next();
      if (next.kind == FrameSplitter::Next::kTooLong) return false;
      if (next.kind == FrameSplitter::Next::kIncomplete) return true;
      handleLine(next.line);
      if (closed_) return true;
    }
  }

  platform::Result<std::optional<std::size_t>> readSomeBytes(char* buffer, std::size_t size) {
    return platform::os::readSome(fd_, buffer, size);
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
  int fd_;
  unsigned readSource_ = 0;
  unsigned writeSource_ = 0;
  bool closed_ = false;
  FrameSplitter inbox_{kMaxFrameBytes};
  std::string outbox_;
};

SocketServer::SocketServer(platform::InProcessMessenger& messenger) : messenger_(messenger) {
  messenger_.setOutgoingSink([this](const std::string& channel, const std::string& method,
                                    const platform::Value& arguments) {
    nlohmann::json frame = {
        {"channel", channel}, {"method", method}, {"args", platform::jsonFromValue(arguments)}};
    broadcast(platform::dumpJson(frame) + "\n");
  });
}

SocketServer::~SocketServer() {
  close();
  messenger_.setOutgoingSink(nullptr);
}

platform::Status SocketServer::listen(const std::string& path) {
  auto fd = platform::os::listenUnix(path, 16);
  if (!fd) return std::unexpected(fd.error());
  if (auto mode = platform::os::changeMode(path, 0600); !mode) {
    platform::os::closeDescriptor(*fd);
    (void)platform::os::removeFile(path);
    return mode;
  }
  if (auto info = platform::os::pathInfo(path); info && *info) {
    socketDevice_ = (*info)->device;
    socketInode_ = (*info)->inode;
  }
  path_ = path;
  listenFd_ = *fd;
  listenSource_ = g_unix_fd_add(
      listenFd_, G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<SocketServer*>(data)->acceptPending();
        return G_SOURCE_CONTINUE;
      },
      this);
  return platform::ok();
}

void SocketServer::acceptPending() {
  for (;;) {
    auto accepted = platform::os::acceptConnection(listenFd_);
    if (!accepted || !*accepted) return;
    const int fd = **accepted;
    auto peer = platform::os::peerUserId(fd);
    if (!peer || *peer != platform::os::effectiveUserId()) {
      platform::os::closeDescriptor(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(*this, fd);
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
  if (listenSource_ != 0) g_source_remove(listenSource_);
  listenSource_ = 0;
  if (listenFd_ >= 0) {
    platform::os::closeDescriptor(listenFd_);
    listenFd_ = -1;
    // Only our own socket file: never one that another host put there since.
    if (auto info = platform::os::pathInfo(path_);
        info && *info && (*info)->device == socketDevice_ && (*info)->inode == socketInode_) {
      (void)platform::os::removeFile(path_);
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
