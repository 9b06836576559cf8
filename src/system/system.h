#pragma once

// The one home of every system call the host makes. Each wrapper turns errno into an Error that
// names the call; nothing else in the tree calls these functions directly. The rooms that
// implement a facility on Linux (os, wire, desktop) and the composition root link this one; the
// logic never does.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace pelmar::system {

using platform::Error;
using platform::FileAttributes;
using platform::FileCapabilities;
using platform::Result;
using platform::Status;

enum class ChildStream { Inherit, PipeTo, DevNull };

struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;                     // argv[0] included
  std::optional<std::vector<std::string>> envp;      // "NAME=value"; unset: the host's environment
  ChildStream standardInput = ChildStream::Inherit;  // never PipeTo: the host writes to no child
  ChildStream standardOutput = ChildStream::Inherit;
  int standardOutputFd = -1;  // the pipe's writing end for PipeTo
  ChildStream standardError = ChildStream::Inherit;
  int standardErrorFd = -1;
  int passedDescriptor = -1;  // becomes the child's descriptor 3 when set
};

// posix_spawn with default signal dispositions, an empty signal mask, the normal scheduling
// policy (a real-time one is not passed on), and every descriptor from 3 upwards closed in the
// child, so it inherits only its three standard streams (and the passed descriptor as 3).
Result<pid_t> spawn(const SpawnSpec& spawnSpec);

// A process descriptor that becomes readable when the child exits; nothing when the kernel
// has none, and callers then poll.
std::optional<int> openPidfd(pid_t pid);

// Reaps the child if it has exited: its wait status, or nothing while it runs.
Result<std::optional<int>> reapIfExited(pid_t pid);

Status sendSignal(pid_t pid, int signal);

// A connected pair of Unix stream sockets, both close-on-exec.
Result<std::pair<int, int>> makeSocketPair();

// pipe2 with O_CLOEXEC: {reading end, writing end}.
Result<std::pair<int, int>> makePipe();

// Waits until `fd` is readable (or has hung up); false on time-out. A negative limit waits
// without end.
Result<bool> waitReadable(int fd, std::chrono::milliseconds limit);
// The same for several descriptors at once: which of them are readable (or have hung up), in
// their order; none on time-out.
Result<std::vector<bool>> waitReadable(const std::vector<int>& fds,
                                       std::chrono::milliseconds limit);

// An eventfd: a counter that wakes whoever waits for it to be readable (non-blocking,
// close-on-exec). readSome of eight bytes takes it back to zero.
Result<int> makeEventCounter();
// Adds one to the counter: a waiter wakes.
Status bumpEventCounter(int fd);

Status setNonBlocking(int fd);

// Fills `buffer` with random bytes from the kernel (getrandom). It blocks only while the kernel's
// pool is not yet initialized, early in boot. A signal or a short read is retried until the
// buffer is full; any other failure is an error ("posix", call "getrandom"): ENOSYS on a kernel
// without the call, EFAULT for memory that cannot be written. Any thread.
Status fillRandom(std::span<unsigned char> buffer);

// One read(2): the number of bytes read, 0 at end of file, nothing when a non-blocking
// descriptor has no data now.
Result<std::optional<std::size_t>> readSome(int fd, char* buffer, std::size_t size);

void closeDescriptor(int fd);

Status changeMode(const std::string& path, unsigned mode);

Status removeExtendedAttribute(const std::string& path, const std::string& name);

// stat: owner, permission bits and kind of what the path leads to.
Result<FileAttributes> fileAttributes(const std::string& path);

enum class FileKind { Regular, Directory, SymbolicLink, Socket, Other };

// What lstat tells of the path itself (a final link is not followed).
struct PathStatus {
  FileKind kind = FileKind::Other;
  unsigned ownerId = 0;
  unsigned permissions = 0;  // including set-user-ID, set-group-ID and sticky bits
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
// lstat: nothing when nothing is at the path.
Result<std::optional<PathStatus>> lookAtPath(const std::string& path);

// statvfs: false when the file system is mounted nosuid (it then ignores set-user-ID bits and
// file capabilities alike).
Result<bool> fileSystemHonorsPrivileges(const std::string& path);
// The file's security.capability attribute, links followed, decoded (revisions 1 to 3): empty
// sets when it has none; EINVAL for a value the kernel would not have written.
Result<FileCapabilities> fileCapabilities(const std::string& path);

// The whole contents of a regular file of at most `maxBytes` bytes; the one way the host reads
// a file. A link is followed. What is there is looked at before it is opened, opened without
// blocking and without becoming a controlling terminal (O_NONBLOCK | O_CLOEXEC | O_NOCTTY) and
// looked at again once open, so that a FIFO, a device, a socket or a directory is never read:
// a FIFO would hold the caller until a writer comes, and /dev/zero never ends. The read stops
// at the bound even when the file grows meanwhile. Errors ("posix" domain, code = errno):
//   ENOENT  nothing is there
//   EINVAL  what is there is no regular file, or the path holds a NUL character
//   EFBIG   the file is larger than `maxBytes`
// and any other code for a failed open or read. Blocks on the file system only; any thread.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// readRegularFile for `relative` inside `folder`, where nothing outside the folder is ever
// reached: a path that climbs out (through "..", a leading "/" or a link that leads out) is
// refused with EXDEV. Links that stay inside are followed.
Result<std::string> readRegularFileBeneath(const std::string& folder, const std::string& relative,
                                           std::size_t maxBytes);

// Declared with the file service, where callers outside this layer find it too.
using platform::isRefusedFile;

// mkdir with exactly `mode` less the umask; EEXIST when anything is at the path.
Status makeDirectory(const std::string& path, unsigned mode);
// unlink: the name goes, whatever it leads to stays.
Status removeFile(const std::string& path);

// mkostemp with O_CLOEXEC: a new file of mode 0600 named `pathPrefix` plus six characters, and
// its descriptor.
Result<std::pair<int, std::string>> makeTemporaryFile(const std::string& pathPrefix);
Status changeDescriptorMode(int fd, unsigned mode);
Status syncDescriptor(int fd);
// close(2), reporting its error: a file system may tell of a failed write only here.
Status closeFile(int fd);
// Syncs the directory itself, so that a rename or a new name in it lasts a crash.
Status syncDirectory(const std::string& path);
// rename(2): replaces whatever is at `to`.
Status renamePath(const std::string& from, const std::string& to);
// Renames without replacing: EEXIST when something is at `to`. Where the file system cannot
// promise that (renameat2 without RENAME_NOREPLACE support), looks first and renames then.
Status renameWithoutReplacing(const std::string& from, const std::string& to);

// Writes everything, blocking, to a socket, pipe or file. On a socket it sends without SIGPIPE,
// so a peer that went away is an EPIPE error, never the end of the process.
Status writeAll(int fd, std::string_view bytes);

// A write to a closed pipe or socket fails with EPIPE instead of ending the process. Children
// get the default back (spawn resets every disposition).
void ignoreBrokenPipes();

// Tests only: when the environment variable `variable` is "1", the process stops itself
// (SIGSTOP) here and goes on when it is continued, so a test can act at an exact point.
void stopForTestWhenAsked(const char* variable);
inline constexpr const char* kTestStopBeforeMainLoop = "PELMAR_TEST_STOP_BEFORE_MAIN_LOOP";

// The wait status as one number: the exit status, or 128 plus the terminating signal.
int decodeWaitStatus(int status);
// Its parts: the exit status of a child that exited, the signal of one that a signal ended.
std::optional<int> exitStatusOf(int status);
std::optional<int> exitSignalOf(int status);

}  // namespace pelmar::system
