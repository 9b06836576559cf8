/*
 * Carries lines over a non-blocking socket, driven by socket watches. Received bytes go through
 * the splitter to onLine_; send() writes at once and queues only what the socket does not take,
 * with a write watch that lasts until the queue is empty. Every ending goes through end(), which
 * acts once and calls onClosed_ only when the stream itself finds the connection over, not when
 * its owner closes it.
 */
#include "wire/frame_stream.h"

#include <gio/gio.h>
#include <unistd.h>

#include "wire/gio_support.h"

namespace pelmar::wire {

namespace {

gboolean onReadable(GSocket*, GIOCondition, gpointer stream) {
  return static_cast<FrameStream*>(stream)->readable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean onWritable(GSocket*, GIOCondition, gpointer stream) {
  return static_cast<FrameStream*>(stream)->writable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<FrameStream> FrameStream::start(GSocket* socket, Limits limits,
                                                std::function<void(std::string_view)> onLine,
                                                std::function<void()> onClosed) {
  auto stream = std::make_shared<FrameStream>(socket, limits);
  stream->onLine_ = std::move(onLine);
  stream->onClosed_ = std::move(onClosed);
  // The watch gets a bare pointer that keeps nothing alive, so the destructor has to drop it.
  stream->readSource_ = watchSocket(
      socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &onReadable, stream.get());
  return stream;
}

std::shared_ptr<FrameStream> FrameStream::adopt(int fd, Limits limits,
                                                std::function<void(std::string_view)> onLine,
                                                std::function<void()> onClosed) {
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  // The descriptor belongs to this function from the call on, so it is closed on failure too.
  if (socket == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return start(socket, limits, std::move(onLine), std::move(onClosed));
}

// Adds no reference to the socket: the stream takes over the caller's and releases it when
// destroyed.
FrameStream::FrameStream(GSocket* socket, Limits limits)
    : socket_(socket), limits_(limits), inbox_(limits.maxFrameBytes) {
  g_socket_set_blocking(socket_, FALSE);
}

FrameStream::~FrameStream() {
  dropWatch(readSource_);
  dropWatch(writeSource_);
  g_clear_object(&socket_);
}

void FrameStream::send(const std::string& frame) {
  if (closed_) return;
  // Tested before adding, so the queue may pass the limit by one frame; the next send then ends
  // the connection.
  if (outbox_.size() > limits_.maxQueuedBytes) return end(true);
  // Only an empty queue allows a direct write, or this frame would overtake earlier ones. If 100
  // of 300 bytes are taken, the other 200 are queued.
  if (outbox_.empty()) {
    auto taken = sendSome(frame.data(), frame.size());
    if (!taken) return end(true);
    if (*taken == frame.size()) return;
    outbox_.append(frame, *taken);
  } else {
    outbox_ += frame;
  }
  if (writeSource_ == nullptr) {
    writeSource_ = watchSocket(socket_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                               &onWritable, this);
  }
}

void FrameStream::flushAndClose() {
  // A single attempt: what the socket does not take now is lost.
  if (!closed_ && !outbox_.empty()) (void)sendSome(outbox_.data(), outbox_.size());
  end(false);
}

void FrameStream::close() {
  end(false);
}

void FrameStream::end(bool tell) {
  if (closed_) return;
  // Set first, so a nested call returns at once.
  closed_ = true;
  dropWatch(readSource_);
  dropWatch(writeSource_);
  outbox_.clear();
  inbox_.clear();
  g_socket_close(socket_, nullptr);
  // Moved out and called last, when the stream has nothing left to do.
  auto onClosed = std::move(onClosed_);
  onLine_ = nullptr;
  if (tell && onClosed) onClosed();
}

bool FrameStream::readable() {
  // Keeps the stream alive if a callback lets go of the owner's last reference, since closed_ is
  // read afterwards.
  auto self = shared_from_this();
  if (!readSome()) end(true);
  return !closed_;
}

bool FrameStream::writable() {
  auto self = shared_from_this();
  auto taken = sendSome(outbox_.data(), outbox_.size());
  if (!taken) {
    end(true);
    return false;
  }
  outbox_.erase(0, *taken);
  if (!outbox_.empty()) return true;
  // Dropped here, so the watch must not be kept: GLib holds it until this dispatch returns.
  dropWatch(writeSource_);
  return false;
}

// One non-blocking send: the bytes the socket took (none when it is full now); nothing when the
// peer has gone. GIO sends with MSG_NOSIGNAL, so a peer that went away costs no signal.
std::optional<std::size_t> FrameStream::sendSome(const char* data, std::size_t size) {
  g_autoptr(GError) error = nullptr;
  const gssize taken = g_socket_send(socket_, data, size, nullptr, &error);
  if (taken >= 0) return static_cast<std::size_t>(taken);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return 0;
  return std::nullopt;
}

// Reads what has arrived and hands on every complete line. False when the stream ends.
bool FrameStream::readSome() {
  char buffer[65536];
  g_autoptr(GError) error = nullptr;
  const gssize n = g_socket_receive(socket_, buffer, sizeof buffer, nullptr, &error);
  // Having nothing to read yet is no ending; any other error is.
  if (n < 0) return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
  if (n == 0) return false;
  inbox_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  for (;;) {
    const FrameSplitter::Next next = inbox_.next();
    if (next.kind == FrameSplitter::Next::kTooLong) return false;
    if (next.kind == FrameSplitter::Next::kIncomplete) return true;
    if (onLine_) onLine_(next.line);
    // The callback may have closed the stream, which empties the inbox. The ending is already
    // done, so this does not report another.
    if (closed_) return true;
  }
}

}  // namespace pelmar::wire
