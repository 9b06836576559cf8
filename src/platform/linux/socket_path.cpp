/*
 * Chooses the path of the interface socket, prepares a directory that only the current user can
 * enter, and tells whether a socket found there still has a listener.
 */
#include "platform/linux/socket_path.h"

#include <cerrno>
#include <cstdlib>

#include "platform/linux/system.h"

namespace pelmar::platform::os {

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored; user 1000 then gets /tmp/pelmar-1000/ui.sock.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/pelmar/ui.sock";
  return "/tmp/pelmar-" + std::to_string(effectiveUserId()) + "/ui.sock";
}

Status preparePrivateDirectory(const std::string& directory) {
  auto info = pathInfo(directory);
  if (!info) return std::unexpected(info.error());
  if (!*info) {
    // EEXIST means another process created it after the first look, so the fresh lookup and the
    // checks below decide.
    if (auto made = makeDirectory(directory, 0700); !made && made.error().code != EEXIST) {
      return made;
    }
    info = pathInfo(directory);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::unexpected(posixError(ENOENT, "mkdir", directory));
  }
  if ((*info)->isSymlink || !(*info)->isDirectory) {
    return std::unexpected(posixError(ENOTDIR, "lstat", directory + " is not a directory"));
  }
  if ((*info)->owner != effectiveUserId()) {
    return std::unexpected(posixError(EPERM, "lstat", directory + " belongs to another user"));
  }
  // Also corrects a new directory whose bits the umask reduced.
  if ((*info)->mode != 0700) return changeMode(directory, 0700);
  return ok();
}

SocketState probeSocket(const std::string& path) {
  auto info = pathInfo(path);
  if (!info || !*info) return info ? SocketState::Absent : SocketState::NotASocket;
  if (!(*info)->isSocket) return SocketState::NotASocket;
  auto fd = connectUnix(path);
  if (fd) {
    closeDescriptor(*fd);
    return SocketState::Live;
  }
  // Only a refused connection proves that nobody listens; other failures, such as a denied
  // permission, count as live.
  return fd.error().code == ECONNREFUSED ? SocketState::Stale : SocketState::Live;
}

}  // namespace pelmar::platform::os
