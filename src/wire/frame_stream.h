#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/frame_decoder.h"

typedef struct _GSocket GSocket;
typedef struct _GSource GSource;

namespace pelmar::wire {

// One end of a connection that carries a line per frame, on the GLib main context of the main
// thread, never blocking on the peer:
// - each complete line reaches `onLine`; a line over the frame limit ends the stream;
// - a frame out is queued whatever its size; a peer for which more than the queue limit still
//   waits when another frame comes has stopped reading, and the stream ends;
// - `onClosed` runs once when the stream ends for any reason but close() (the peer went, a
//   read or write failed, a limit was passed).
// The socket's server and both ends of the host's link to its window process use it. Always
// held in a shared pointer: a callback may drop the last other reference.
class FrameStream : public std::enable_shared_from_this<FrameStream> {
 public:
  struct Limits {
    std::size_t maxFrameBytes;
    std::size_t maxQueuedBytes;
  };

  // Takes `socket` (made non-blocking here) and starts reading.
  static std::shared_ptr<FrameStream> start(GSocket* socket, Limits limits,
                                            std::function<void(std::string_view line)> onLine,
                                            std::function<void()> onClosed);
  // The same over a connected descriptor, which it takes; nothing when GIO cannot use it.
  static std::shared_ptr<FrameStream> adopt(int fd, Limits limits,
                                            std::function<void(std::string_view line)> onLine,
                                            std::function<void()> onClosed);

  FrameStream(GSocket* socket, Limits limits);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Queues `frame` (a whole line with its "\n"). One frame alone, however large, is always
  // queued, so a large reply never costs its caller the connection.
  void send(const std::string& frame);

  // Sends what the socket takes now, without waiting, then ends the stream without telling
  // onClosed.
  void flushAndClose();
  // Ends the stream at once, without telling onClosed.
  void close();

  bool closed() const { return closed_; }
  GSocket* socket() const { return socket_; }

  // The main context's watches: whether each should go on.
  bool readable();
  bool writable();

 private:
  void end(bool tell);
  bool readSome();
  std::optional<std::size_t> sendSome(const char* data, std::size_t size);

  GSocket* socket_;
  Limits limits_;
  std::function<void(std::string_view)> onLine_;
  std::function<void()> onClosed_;
  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  bool closed_ = false;
  FrameSplitter inbox_;
  std::string outbox_;
};

}  // namespace pelmar::wire
