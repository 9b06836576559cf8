/*
 * Small layer over GIO that the socket client, server and path code share. A failed call hands its
 * GError to errorFromGio, which searches for the errno behind it, and a path becomes an address
 * only after a length check. The watch functions are a pair: the owner keeps the source from
 * watchSocket and must end it with dropWatch.
 */
#include "wire/gio_support.h"

#include <gio/gunixsocketaddress.h>
#include <sys/un.h>

#include <cerrno>
#include <string_view>

namespace pelmar::wire {

platform::Error errorFromGio(const GError* error, std::string call, const std::string& what) {
  const std::string_view message = error->message;
  if (error->domain == G_IO_ERROR) {
    // errno values run well below 256 on Linux.
    for (int candidate = 1; candidate < 256; ++candidate) {
      if (g_io_error_from_errno(candidate) != error->code) continue;
      // Several errnos share one GIO code, so the text decides: EPERM and EACCES both map to the
      // permission-denied code.
      if (message.ends_with(g_strerror(candidate))) {
        return platform::posixError(candidate, std::move(call), what);
      }
    }
  }
  return platform::Error{"gio", error->code, what + ": " + std::string(message), std::move(call)};
}

platform::Result<GSocketAddress*> unixSocketAddress(const std::string& path) {
  // sun_path holds 108 bytes on Linux, so 107 characters is the longest path that leaves room for
  // the closing zero byte.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(platform::posixError(ENAMETOOLONG, "socket", path));
  }
  return g_unix_socket_address_new(path.c_str());
}

unsigned ownUserId() {
  // GCredentials of this process hold its effective IDs, as the kernel reports a peer's.
  g_autoptr(GCredentials) own = g_credentials_new();
  return static_cast<unsigned>(g_credentials_get_unix_user(own, nullptr));
}

GSource* watchSocket(GSocket* socket, GIOCondition condition, GSocketSourceFunc callback,
                     gpointer data) {
  GSource* source = g_socket_create_source(socket, condition, nullptr);
  g_source_set_can_recurse(source, TRUE);
  // No destroy notify is given, so `data` must outlive the watch.
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  g_source_attach(source, nullptr);
  return source;
}

void dropWatch(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  // Clearing the caller's pointer makes a second call do nothing.
  source = nullptr;
}

}  // namespace pelmar::wire
