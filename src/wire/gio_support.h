#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/error.h"

namespace pelmar::wire {

// The error of a failed GIO socket or file call as the rest of the host knows it: a "posix"
// error with the errno, the call's name and "<what>: <strerror>", exactly what the call would
// have given without GIO. GIO keeps no errno, but its code is the errno's GIOErrorEnum and its
// message ends with the errno's text, and the one errno that agrees with both is taken. A
// message that matches none (a translation that differs, an error of GIO's own) stays in the
// "gio" domain with GIO's code and text.
platform::Error errorFromGio(const GError* error, std::string call, const std::string& what);

// The address of a Unix socket at `path`. A path that does not fit sockaddr_un is refused here
// (ENAMETOOLONG, as bind and connect would say): GIO would cut it short and bind or connect to
// another path.
platform::Result<GSocketAddress*> unixSocketAddress(const std::string& path);

// The effective user ID of this process, which every peer must share.
unsigned ownUserId();

}  // namespace pelmar::wire
