#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/in_process_messenger.h"

typedef struct _GSocket GSocket;
typedef struct _GSource GSource;

namespace pelmar::wire {

// The UI host's transport: a Unix stream socket that interfaces connect to, carrying one JSON
// object per line (calls in; replies and the host's own calls out). Runs on the GLib main
// context of the main thread and never blocks on a peer:
// - each call is handed to the messenger, and its reply, however late, goes back to the
//   connection it came from (dropped if that connection has gone);
// - the messenger's outgoing calls go to every connection;
// - a malformed frame is answered BAD_FRAME and the connection stays; a frame over 1 MiB in
//   closes that connection;
// - a frame out is queued whatever its size; a peer for which more than kMaxQueuedBytes still
//   wait when another frame comes has stopped reading and is dropped (so a peer holds at most
//   kMaxQueuedBytes plus one frame);
// - a peer running as another user is refused at once.
class SocketServer {
 public:
  static constexpr std::size_t kMaxFrameBytes = 1 << 20;
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;

  explicit SocketServer(platform::InProcessMessenger& messenger);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Listens at `path` (nothing may be there) and makes the socket 0600.
  platform::Status listen(const std::string& path);

  // Stops listening, sends what can be sent without waiting, closes every connection and
  // removes the socket file if it is still ours.
  void close();

 private:
  class Connection;
  friend class Connection;

  void acceptPending();
  void broadcast(const std::string& frame);
  void forget(Connection* connection);

  platform::InProcessMessenger& messenger_;
  int outgoingSink_ = 0;
  std::string path_;
  GSocket* listener_ = nullptr;
  GSource* listenSource_ = nullptr;
  unsigned long long socketDevice_ = 0;
  unsigned long long socketInode_ = 0;
  unsigned ownUser_ = 0;
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
};

}  // namespace pelmar::wire
