#pragma once

#include <functional>

namespace pelmar::platform::os {

// One background thread, shared by the whole process, for descriptors that nobody waits on:
// - a pipe handed to discardUntilEndOfFile is read and its bytes thrown away until end of file,
//   then closed (the call takes ownership of the descriptor);
// - a descriptor handed to watchReadable is polled, and `onReadable` runs on the background
//   thread each time it is readable, until it returns true. The caller keeps ownership of the
//   descriptor and must keep it open until then; the callback must own (share) whatever it
//   touches, since it may outlive the object that asked for it.
// Both calls return at once. The thread starts on first use and lives until the process exits.
void discardUntilEndOfFile(int fd);
void watchReadable(int fd, std::function<bool()> onReadable);

}  // namespace pelmar::platform::os
