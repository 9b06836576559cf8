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

// A watch on `socket` in the main context, less two wake-ups of the loop per dispatch. GLib
// takes a source that cannot recurse out of the poll set while its callback runs and puts it
// back afterwards, and each change writes to the context's wake-up descriptor, which then costs
// the loop one more poll and read: four system calls on every call a connection carries.
// Nothing iterates the main context from inside a callback, so letting the source recurse
// changes nothing else. The caller owns the returned reference and ends it with dropWatch.
GSource* watchSocket(GSocket* socket, GIOCondition condition, GSocketSourceFunc callback,
                     gpointer data);

// Ends a watch; safe from the watch's own callback too: GLib holds the source until its
// dispatch returns.
void dropWatch(GSource*& source);

}  // namespace pelmar::wire
