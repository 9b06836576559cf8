#include "wire/socket_path.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "wire/gio_support.h"

namespace pelmar::wire {

namespace {

// lstat: what is at the path itself; nothing when nothing is there. GLib's own wrapper, not
// GFile: a GFile would load GIO's virtual file system modules for a single look.
platform::Result<std::optional<GStatBuf>> lookAt(const std::string& path) {
  GStatBuf info{};
  if (g_lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<GStatBuf>{};
    return std::unexpected(platform::posixError(errno, "lstat", path));
  }
  return std::optional<GStatBuf>{info};
}

}  // namespace

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/pelmar/ui.sock";
  return "/tmp/pelmar-" + std::to_string(ownUserId()) + "/ui.sock";
}

platform::Status preparePrivateDirectory(const std::string& directory) {
  auto info = lookAt(directory);
  if (!info) return std::unexpected(info.error());
  if (!*info) {
    // Made with its final mode at once (GFile would make it with the umask's, then change it).
    if (g_mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(platform::posixError(errno, "mkdir", directory));
    }
    info = lookAt(directory);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::unexpected(platform::posixError(ENOENT, "mkdir", directory));
  }
  if (S_ISLNK((*info)->st_mode) || !S_ISDIR((*info)->st_mode)) {
    return std::unexpected(
        platform::posixError(ENOTDIR, "lstat", directory + " is not a directory"));
  }
  if ((*info)->st_uid != ownUserId()) {
    return std::unexpected(
        platform::posixError(EPERM, "lstat", directory + " belongs to another user"));
  }
  if (((*info)->st_mode & 07777) != 0700) {
    if (g_chmod(directory.c_str(), 0700) != 0) {
      return std::unexpected(platform::posixError(errno, "chmod", directory));
    }
  }
  return platform::ok();
}

SocketState probeSocket(const std::string& path) {
  auto info = lookAt(path);
  if (!info || !*info) return info ? SocketState::Absent : SocketState::NotASocket;
  if (!S_ISSOCK((*info)->st_mode)) return SocketState::NotASocket;
  // A socket that refuses the connection has nobody listening; any other failure (a full
  // backlog, a permission) still means a host may be there, and it is never taken over.
  auto address = unixSocketAddress(path);
  if (!address) return SocketState::Live;
  g_autoptr(GSocketAddress) owned = *address;
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  if (socket == nullptr) return SocketState::Live;
  g_autoptr(GError) error = nullptr;
  if (g_socket_connect(socket, owned, nullptr, &error)) return SocketState::Live;
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ? SocketState::Stale
                                                                           : SocketState::Live;
}

}  // namespace pelmar::wire
