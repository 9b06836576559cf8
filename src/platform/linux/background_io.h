#pragma once

#include <sys/types.h>

namespace pelmar::platform::os {

// One background thread, shared by the whole process, for descriptors and children that
// nobody waits for any more:
// - a pipe handed over is read and its bytes thrown away until end of file, then closed;
// - a child handed over (with its process descriptor) is reaped when it exits.
// Both calls take ownership of the descriptors and return at once. The thread starts on first
// use and lives until the process exits.
void discardUntilEndOfFile(int fd);
void reapWhenExited(pid_t pid, int pidfd);

}  // namespace pelmar::platform::os
