/*
 * Decides at start-up whether this process serves the socket or hands over to a host that already
 * does. claimSocket prepares the folder, probes the path and then listens or sends a "reopen" call
 * as an ordinary client. On the serving side, installApplicationChannel answers that call. The
 * activation token travels the same way, from the environment of the second start, through the
 * call's arguments, to the running application.
 */
#include "wire/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "system/system.h"
#include "wire/socket_client.h"
#include "wire/socket_path.h"

namespace pelmar::wire {

namespace {

// The same error with a message that says what it meant for the host.
platform::Error explained(platform::Error error, std::string message) {
  // Domain, code and call name stay as they were, so only the text changes for the user.
  error.message = std::move(message);
  return error;
}

// Another host serves the socket: ask it to bring its window back.
platform::Result<SocketClaim> reopenRunningHost(const std::string& socketPath,
                                                const std::string& activationToken) {
  auto client = SocketClient::connect(socketPath);
  nlohmann::json call = {{"id", 1}, {"channel", kApplicationChannel}, {"method", "reopen"}};
  if (!activationToken.empty()) call["args"] = {{"activationToken", activationToken}};
  // A failed connect and a failed send are folded into one status, so both get the same
  // explanation; past the check below, `client` is known to hold a connection.
  platform::Status sent =
      client ? client->send(call) : platform::Status(std::unexpected(client.error()));
  if (!sent) {
    return std::unexpected(explained(
        sent.error(),
        "another host holds " + socketPath + " but does not answer: " + sent.error().message));
  }
  auto reply = client->nextFrame(std::chrono::seconds(10));
  // The outer test catches a failed read and the inner one a time-out; both are reported as
  // ETIMEDOUT.
  if (!reply || !*reply) {
    return std::unexpected(platform::Error{platform::kPosixErrorDomain, ETIMEDOUT,
                                           "the running host did not answer", "read"});
  }
  return SocketClaim::Reopened;
}

}  // namespace

platform::Result<SocketClaim> claimSocket(SocketServer& server, const std::string& socketPath,
                                          bool namedFolder, const std::string& activationToken) {
  const std::filesystem::path socketParent = std::filesystem::path(socketPath).parent_path();
  // A bare name such as "ui.sock" has an empty parent, which stands for the current directory.
  const std::filesystem::path socketDirectory = socketParent.empty() ? "." : socketParent;
  std::error_code ec;
  // A named "/tmp/a.sock" finds /tmp in place and leaves its mode alone; a named folder that is
  // missing is made private like the default one.
  const bool ownFolder = !namedFolder || !std::filesystem::exists(socketDirectory, ec);
  if (ownFolder) {
    if (auto prepared = preparePrivateDirectory(socketDirectory.string()); !prepared) {
      return std::unexpected(explained(
          prepared.error(), "cannot use the socket directory: " + prepared.error().message));
    }
  }
  // The folder must be ready before this look, and the look must come before listen, since bind
  // fails on a path that already exists.
  switch (probeSocket(socketPath)) {
    case SocketState::Live:
      return reopenRunningHost(socketPath, activationToken);
    // Nobody answers on this file, but it would still make bind fail, so it goes first.
    case SocketState::Stale:
      (void)system::removeFile(socketPath);
      break;
    case SocketState::NotASocket:
      return std::unexpected(platform::Error{platform::kPosixErrorDomain, EEXIST,
                                             socketPath + " is in the way and is not a socket",
                                             "lstat"});
    case SocketState::Absent:
      break;
  }
  if (auto listening = server.listen(socketPath); !listening) {
    // Another host may have started listening since the look above.
    if (probeSocket(socketPath) == SocketState::Live) {
      return reopenRunningHost(socketPath, activationToken);
    }
    return std::unexpected(
        explained(listening.error(), "cannot listen: " + listening.error().message));
  }
  return SocketClaim::Listening;
}

std::string takeActivationToken() {
  std::string token;
  for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(variable);
    // An unusable first variable does not end the search: the second may still supply the token.
    // Once one is found, the first in the list wins.
    if (token.empty() && value != nullptr && platform::isUsableActivationToken(value)) {
      token = value;
    }
    // This runs on every pass, even after a token is found, so that both variables go. The value
    // was copied above, because the pointer from getenv must not be used after this.
    unsetenv(variable);
  }
  return token;
}

void installApplicationChannel(platform::InProcessMessenger& messenger,
                               platform::Application& application) {
  // The handler keeps a reference to `application`, which must therefore outlive it.
  messenger.setMethodCallHandler(kApplicationChannel, [&application](
                                                          const platform::ChannelCall& call,
                                                          platform::ChannelReply reply) {
    if (call.method != "reopen") return reply(platform::ChannelNotImplemented{});
    const std::string* token = call.arguments.stringAt("activationToken");
    // A missing or unusable token becomes an empty string and the reopen still happens. The reply
    // follows the reopen, so the second host leaves only after this call has returned.
    application.reopen(token != nullptr && platform::isUsableActivationToken(*token) ? *token : "");
    reply(platform::Value(true));
  });
}

}  // namespace pelmar::wire
