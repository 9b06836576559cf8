#pragma once

#include <string>

#include "platform/application.h"
#include "platform/error.h"
#include "platform/in_process_messenger.h"
#include "wire/socket_server.h"

namespace pelmar::wire {

// The host's own channel: what a second start of the host asks of the running one.
inline constexpr const char* kApplicationChannel = "pelmar/application";

enum class SocketClaim {
  Listening,  // this host serves the socket now
  Reopened,   // a running host serves it and has brought its window back: this one leaves
};

// One host per socket. Listens at `socketPath` with `server`, unless a live host serves it
// already (or wins the race to listen): that one is asked to reopen, and its answer awaited for
// up to 10 s. A crashed host's socket is replaced. The default folder is the host's own: made
// private and kept so. A folder named on the command line (`namedFolder`) is used as it stands
// (never re-moded: it may be /tmp), unless it is missing; the socket itself is private either
// way, and the server checks every peer. Errors, each with a message for the user: the folder
// cannot be used, something that is no socket is in the way (it is left there), the running
// host does not answer, or listening fails. `activationToken` goes with the reopen (its
// `activationToken` argument, left out when empty), so that the running host's window may take
// the focus. Main thread; blocks while it waits for an answer.
platform::Result<SocketClaim> claimSocket(SocketServer& server, const std::string& socketPath,
                                          bool namedFolder,
                                          const std::string& activationToken = {});

// The activation token this program was started with: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11); empty when neither holds a usable one
// (platform::isUsableActivationToken). Both variables are removed from the environment, so that
// no program started from here on takes the token for its own. Call it before other threads
// start.
std::string takeActivationToken();

// Serves kApplicationChannel: a second start's "reopen" reopens `application`, with the
// activation token of its arguments when it is usable (any other is dropped).
void installApplicationChannel(platform::InProcessMessenger& messenger,
                               platform::Application& application);

}  // namespace pelmar::wire
