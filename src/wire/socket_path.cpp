#include "wire/socket_path.h"

#include <cerrno>
#include <cstdlib>

#include "os/system.h"

namespace pelmar::wire {

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/pelmar/ui.sock";
  return "/tmp/pelmar-" + std::to_string(platform::os::effectiveUserId()) + "/ui.sock";
}

platform::Status preparePrivateDirectory(const std::string& directory) {
  auto info = platform::os::pathInfo(directory);
  if (!info) return std::unexpected(info.error());
  if (!*info) {
    if (auto made = platform::os::makeDirectory(directory, 0700);
        !made && made.error().code != EEXIST) {
      return made;
    }
    info = platform::os::pathInfo(directory);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::unexpected(platform::posixError(ENOENT, "mkdir", directory));
  }
  if ((*info)->isSymlink || !(*info)->isDirectory) {
    return std::unexpected(
        platform::posixError(ENOTDIR, "lstat", directory + " is not a directory"));
  }
  if ((*info)->owner != platform::os::effectiveUserId()) {
    return std::unexpected(
        platform::posixError(EPERM, "lstat", directory + " belongs to another user"));
  }
  if ((*info)->mode != 0700) return platform::os::changeMode(directory, 0700);
  return platform::ok();
}

SocketState probeSocket(const std::string& path) {
  auto info = platform::os::pathInfo(path);
  if (!info || !*info) return info ? SocketState::Absent : SocketState::NotASocket;
  if (!(*info)->isSocket) return SocketState::NotASocket;
  auto fd = platform::os::connectUnix(path);
  if (fd) {
    platform::os::closeDescriptor(*fd);
    return SocketState::Live;
  }
  return fd.error().code == ECONNREFUSED ? SocketState::Stale : SocketState::Live;
}

}  // namespace pelmar::wire
