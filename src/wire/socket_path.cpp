/*
 * Picks the socket's path, makes its folder private and finds out what is at the path now. The
 * probe goes beyond the file's type: it tries a real connection, because a socket file outlives
 * the process that made it. Doubtful results lean towards leaving the path alone, as claimSocket
 * deletes the file only when told it is Stale.
 */
#include "wire/socket_path.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "system/system.h"
#include "wire/gio_support.h"

namespace pelmar::wire {

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Testing the first character also rejects an empty variable. With /run/user/1000 the result is
  // /run/user/1000/pelmar/ui.sock.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/pelmar/ui.sock";
  return "/tmp/pelmar-" + std::to_string(ownUserId()) + "/ui.sock";
}

platform::Status preparePrivateDirectory(const std::string& directory) {
  auto info = system::lookAtPath(directory);
  if (!info) return std::unexpected(info.error());
  if (!*info) {
    // Made with its final mode at once, never wider for a moment.
    if (auto made = system::makeDirectory(directory, 0700); !made && made.error().code != EEXIST) {
      return std::unexpected(made.error());
    }
    // A fresh look, so that the checks judge what is really there, whoever made it.
    info = system::lookAtPath(directory);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::unexpected(platform::posixError(ENOENT, "mkdir", directory));
  }
  if ((*info)->kind != system::FileKind::Directory) {
    return std::unexpected(
        platform::posixError(ENOTDIR, "lstat", directory + " is not a directory"));
  }
  if ((*info)->ownerId != ownUserId()) {
    return std::unexpected(
        platform::posixError(EPERM, "lstat", directory + " belongs to another user"));
  }
  // The comparison is exact, so 0755 and 0500 are both set to 0700. It comes after the owner
  // check, so another user's directory is never altered.
  if ((*info)->permissions != 0700) return system::changeMode(directory, 0700);
  return platform::ok();
}

SocketState probeSocket(const std::string& path) {
  auto info = system::lookAtPath(path);
  // A look that fails is not taken for an empty path: it counts as something in the way.
  if (!info || !*info) return info ? SocketState::Absent : SocketState::NotASocket;
  if ((*info)->kind != system::FileKind::Socket) return SocketState::NotASocket;
  // A socket that refuses the connection has nobody listening; any other failure (a full
  // backlog, a permission) still means a host may be there, and it is never taken over.
  auto address = unixSocketAddress(path);
  if (!address) return SocketState::Live;
  g_autoptr(GSocketAddress) owned = *address;
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  if (socket == nullptr) return SocketState::Live;
  g_autoptr(GError) error = nullptr;
  // The probe's connection is dropped on return; a host listening there sees a peer that comes and
  // goes.
  if (g_socket_connect(socket, owned, nullptr, &error)) return SocketState::Live;
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ? SocketState::Stale
                                                                           : SocketState::Live;
}

}  // namespace pelmar::wire
