/*
 * Wraps Linux process, descriptor and file calls so that failures come back as error values
 * instead of errno. Children go from spawn to reapIfExited, whose raw status the decoding
 * functions at the end interpret. Bounded reads check a path, open it, and let readOpenedFile
 * check the open descriptor again and close it. The writing helpers are separate steps for a
 * caller to combine. Descriptors handed out belong to the caller, and errno is captured before any
 * cleanup call can overwrite it.
 */
#include "system/system.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace pelmar::system {

using platform::kPosixErrorDomain;
using platform::ok;
using platform::posixError;

namespace {

// The result borrows the strings' memory, so they must outlive it and stay unchanged. The closing
// null pointer is how exec finds the end of the array.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns an error number like the posix_spawn functions, not -1 with errno. Inherit needs no
// action because the later closing of descriptors starts above the standard three.
int addStream(posix_spawn_file_actions_t* actions, ChildStream mode, int pipeFd, int target) {
  switch (mode) {
    case ChildStream::Inherit:
      return 0;
    case ChildStream::PipeTo:
      return posix_spawn_file_actions_adddup2(actions, pipeFd, target);
    case ChildStream::DevNull:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  return EINVAL;
}

}  // namespace

// File actions run in the child in the order they are added here: standard streams, then the
// passed descriptor onto 3, then closing the rest. That order matters: a pipe end that happens to
// be number 3 is copied to its stream before 3 is overwritten, and closing last leaves the sources
// available until then. The first failing step leaves its error number in rc and the following
// ones are skipped.
Result<pid_t> spawn(const SpawnSpec& spawnSpec) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  // Blocked and ignored signals survive exec. Without this reset a child would inherit the host's
  // mask and, after ignoreBrokenPipes, an ignored SIGPIPE.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A host given a real-time policy (as benchmarks run it) does not pass it on.
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    // SCHED_OTHER accepts only priority 0, which the zeroed parameter supplies.
    sched_param normal{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &normal);
    flags |= POSIX_SPAWN_SETSCHEDULER;
  }
  posix_spawnattr_setflags(&attributes, flags);

  // Standard input has no descriptor to pipe from, hence the -1: only Inherit and DevNull can work
  // for it.
  int rc = addStream(&actions, spawnSpec.standardInput, -1, STDIN_FILENO);
  if (rc == 0)
    rc = addStream(&actions, spawnSpec.standardOutput, spawnSpec.standardOutputFd, STDOUT_FILENO);
  if (rc == 0)
    rc = addStream(&actions, spawnSpec.standardError, spawnSpec.standardErrorFd, STDERR_FILENO);
  int firstClosed = 3;
  int spare = -1;
  if (rc == 0 && spawnSpec.passedDescriptor >= 0) {
    // dup2 onto another number clears close-on-exec, onto the same number it would keep it: a
    // descriptor that is 3 already moves through a spare number first.
    int passed = spawnSpec.passedDescriptor;
    // The spare is at least 4, so the child's closing step removes its copy, while the parent
    // closes its own after the spawn.
    if (passed == 3) passed = spare = fcntl(passed, F_DUPFD_CLOEXEC, 4);
    rc = passed < 0 ? errno : posix_spawn_file_actions_adddup2(&actions, passed, 3);
    firstClosed = 4;
  }
  // Descriptors opened by libraries without O_CLOEXEC must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv = pointers(spawnSpec.argv);
    std::vector<std::string> noEnvironment;
    // An environment that is given but empty starts the child with no variables; one that is
    // absent passes on the host's own.
    std::vector<char*> envp = pointers(spawnSpec.envp ? *spawnSpec.envp : noEnvironment);
    rc = posix_spawn(&pid, spawnSpec.path.c_str(), &actions, &attributes, argv.data(),
                     spawnSpec.envp ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spare >= 0) close(spare);
  // With glibc, a program that cannot be executed is reported here too, not only a failed process
  // creation.
  if (rc != 0)
    return std::unexpected(posixError(rc, "posix_spawn", "couldn't launch " + spawnSpec.path));
  return pid;
}

// A pidfd polls as readable once its process exits, so it can be handed to waitReadable. Open it
// before the child is reaped: afterwards the number may belong to another process. The caller
// closes it.
std::optional<int> openPidfd(pid_t pid) {
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  // pidfd_open sets close-on-exec itself.
  return static_cast<int>(fd);
}

// Never blocks. An empty optional means the child still runs; a filled one holds the raw wait
// status, which exitStatusOf, exitSignalOf and decodeWaitStatus read. Delivering it also releases
// the pid, so neither this nor sendSignal may use that number afterwards.
Result<std::optional<int>> reapIfExited(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(posixError(errno, "waitpid", "waitpid"));
  if (rc == 0) return std::optional<int>{};
  return std::optional<int>{status};
}

// kill reads 0 and negative numbers as process groups, so pid must be a positive number of a child
// not yet reaped.
Status sendSignal(pid_t pid, int signal) {
  if (kill(pid, signal) != 0) return std::unexpected(posixError(errno, "kill", "kill"));
  return ok();
}

// Both ends are close-on-exec; the duplicate that spawn makes for its child is the one that stays
// open there.
Result<std::pair<int, int>> makeSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(posixError(errno, "socketpair", "socketpair"));
  }
  return std::pair<int, int>{fds[0], fds[1]};
}

Result<std::pair<int, int>> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe2", "pipe2"));
  // The read end comes first, the write end second.
  return std::pair{fds[0], fds[1]};
}

// Answers stand in the order of the descriptors passed in. When the time runs out, the call
// succeeds with every entry false.
Result<std::vector<bool>> waitReadable(const std::vector<int>& fds,
                                       std::chrono::milliseconds limit) {
  std::vector<pollfd> entries;
  entries.reserve(fds.size());
  for (int fd : fds) entries.push_back(pollfd{fd, POLLIN, 0});
  // poll takes -1 as no limit, so every negative duration waits indefinitely; zero only looks.
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int rc;
  do {
    rc = poll(entries.data(), entries.size(), timeout);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(posixError(errno, "poll", "poll"));
  std::vector<bool> readable;
  readable.reserve(entries.size());
  // Hang-up and error flags count as readable too: a pipe whose writer has gone may report only
  // POLLHUP, and the following read then shows the end or the error instead of the waiter sleeping
  // on.
  for (const pollfd& entry : entries) readable.push_back(entry.revents != 0);
  return readable;
}

Result<bool> waitReadable(int fd, std::chrono::milliseconds limit) {
  auto readable = waitReadable(std::vector<int>{fd}, limit);
  if (!readable) return std::unexpected(readable.error());
  return readable->front();
}

Result<int> makeEventCounter() {
  // Bumps add up until someone reads: after three of them one read returns 3 and resets the
  // counter to zero. Being non-blocking, a read at zero returns at once.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(posixError(errno, "eventfd", "eventfd"));
  return fd;
}

Status bumpEventCounter(int fd) {
  // An eventfd takes its increment as exactly eight bytes, hence the fixed-width type.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // A counter at its maximum (EAGAIN) still wakes its waiter.
  if (n < 0 && errno != EAGAIN) return std::unexpected(posixError(errno, "write", "eventfd"));
  return ok();
}

// Fills the whole buffer or fails; after an error its contents must not be used. An empty buffer
// succeeds without a system call.
Status fillRandom(std::span<unsigned char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = getrandom(buffer.data() + got, buffer.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(posixError(errno, "getrandom", "getrandom"));
    // No byte for a non-empty buffer is no answer to wait on again.
    if (n == 0) return std::unexpected(posixError(EIO, "getrandom", "getrandom"));
    // getrandom may deliver less than asked: if 300 bytes are wanted and 256 arrive, the next
    // round asks for the remaining 44 behind them.
    got += static_cast<std::size_t>(n);
  }
  return ok();
}

Status setNonBlocking(int fd) {
  // The current flags are read first because F_SETFL replaces the set; writing O_NONBLOCK alone
  // would drop others such as O_APPEND.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(posixError(errno, "fcntl", "fcntl"));
  }
  return ok();
}

// Three outcomes must be told apart: an empty optional means nothing is available yet on a
// non-blocking descriptor, zero means the end of the stream, and a larger number counts the bytes
// placed in the buffer.
Result<std::optional<std::size_t>> readSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
    return std::unexpected(posixError(errno, "read", "read"));
  }
  return std::optional<std::size_t>{static_cast<std::size_t>(n)};
}

// Accepts -1 for a descriptor that was never opened and drops the result of close; closeFile is
// the variant that reports it.
void closeDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

Status changeMode(const std::string& path, unsigned mode) {
  // chmod follows symbolic links, so the mode changes on the file a link leads to.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(posixError(errno, "chmod", path));
  }
  return ok();
}

Status removeExtendedAttribute(const std::string& path, const std::string& name) {
  // An attribute that is not present is reported as an error (ENODATA), not as success.
  if (removexattr(path.c_str(), name.c_str()) != 0) {
    return std::unexpected(posixError(errno, "removexattr", path));
  }
  return ok();
}

Result<FileAttributes> fileAttributes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "stat", path));
  // The mask drops the file type but keeps the set-ID and sticky bits, so a mode can be compared
  // directly with a value such as 0750.
  return FileAttributes{static_cast<unsigned>(info.st_uid),
                        static_cast<unsigned>(info.st_mode & 07777), S_ISREG(info.st_mode)};
}

// Looks at the path itself without following a final link, so a dangling link is found as a
// SymbolicLink. Only ENOENT means nothing is there; a failure such as a forbidden folder is an
// error, not an absence.
Result<std::optional<PathStatus>> lookAtPath(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<PathStatus>{};
    return std::unexpected(posixError(errno, "lstat", path));
  }
  const FileKind kind = S_ISREG(info.st_mode)    ? FileKind::Regular
                        : S_ISDIR(info.st_mode)  ? FileKind::Directory
                        : S_ISLNK(info.st_mode)  ? FileKind::SymbolicLink
                        : S_ISSOCK(info.st_mode) ? FileKind::Socket
                                                 : FileKind::Other;
  // Device and inode number together identify a file, which lets two looks at a path be compared.
  return std::optional<PathStatus>{PathStatus{
      kind, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777),
      static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)}};
}

Result<bool> fileSystemHonorsPrivileges(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "statvfs", path));
  return (info.f_flag & ST_NOSUID) == 0;
}

namespace {

// The kernel's names for its capability numbers, in number order.
// clang-format off
constexpr const char* kCapabilityNames[] = {
    "chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
    "setpcap", "linux_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
    "ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
    "sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
    "lease", "audit_write", "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
    "wake_alarm", "block_suspend", "audit_read", "perfmon", "bpf", "checkpoint_restore",
};
// clang-format on

std::vector<std::string> capabilityNames(std::uint64_t bits) {
  // Bit n stands for capability number n. Bits 10, 12 and 13 (0x3400) give net_bind_service,
  // net_admin and net_raw, which sorting turns into cap_net_admin, cap_net_bind_service,
  // cap_net_raw, so lists compare independently of bit order.
  std::vector<std::string> names;
  for (unsigned n = 0; n < 64; ++n) {
    if ((bits & (std::uint64_t{1} << n)) == 0) continue;
    // A number newer than this list reads as getcap shows it.
    names.push_back(n < std::size(kCapabilityNames) ? std::string("cap_") + kCapabilityNames[n]
                                                    : "cap_" + std::to_string(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<FileCapabilities> fileCapabilities(const std::string& path) {
  // The largest form accepted below has 24 bytes. An attribute that does not fit this buffer fails
  // with ERANGE and takes the error path.
  unsigned char value[64];
  const ssize_t size = getxattr(path.c_str(), "security.capability", value, sizeof value);
  if (size < 0) {
    // A file without the attribute, or on a file system without such attributes, simply carries no
    // capabilities.
    if (errno == ENODATA || errno == ENOTSUP) return FileCapabilities{};
    return std::unexpected(posixError(errno, "getxattr", path));
  }
  // Little-endian words: revision and flags, then permitted and inheritable, low half first
  // (revision 1 has no high half; revision 3 ends with a namespace's root uid).
  auto word = [&](std::size_t index) {
    std::uint32_t out = 0;
    // Builds the number from the highest byte down, whatever the host's byte order: 01 00 00 02
    // becomes 0x02000001, which is revision 2 with the effective flag set.
    for (int i = 3; i >= 0; --i) out = (out << 8) | value[index * 4 + static_cast<unsigned>(i)];
    return out;
  };
  const std::uint32_t magic = size >= 4 ? word(0) : 0;
  const std::uint32_t revision = magic >> 24;
  // Four bytes of header plus eight for each 32-bit half give 12 and 20; the root uid adds four
  // more. Fewer than four bytes leave revision 0, which matches no size. This check must precede
  // the reads below, since it proves that their words were filled in.
  const ssize_t expected = revision == 1 ? 12 : revision == 2 ? 20 : revision == 3 ? 24 : -1;
  if (size != expected) {
    return std::unexpected(Error{kPosixErrorDomain, EINVAL,
                                 path + ": a capability attribute of an unknown form", "getxattr"});
  }
  std::uint64_t permitted = word(1);
  std::uint64_t inheritable = word(2);
  if (revision != 1) {
    // The high halves hold capabilities from number 32 up, so they are shifted above the low word.
    permitted |= std::uint64_t{word(3)} << 32;
    inheritable |= std::uint64_t{word(4)} << 32;
  }
  return FileCapabilities{capabilityNames(permitted), capabilityNames(inheritable),
                          (magic & 1) != 0};
}

namespace {

Error notRegular(const std::string& path) {
  return Error{kPosixErrorDomain, EINVAL, path + ": not a regular file", "open"};
}

Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error{kPosixErrorDomain, EFBIG,
               path + ": larger than " + std::to_string(maxBytes) + " bytes", "read"};
}

}  // namespace

namespace {

// Reads what `fd` opened when it is a regular file within the bound, and closes it.
Result<std::string> readOpenedFile(int fd, const std::string& path, std::size_t maxBytes) {
  // The error is built as the argument, before this close runs, so close cannot change the errno
  // it records.
  auto fail = [fd](Error error) {
    close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(posixError(errno, "fstat", path));
  if (!S_ISREG(info.st_mode)) return fail(notRegular(path));
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return fail(tooLarge(path, maxBytes));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that grew beyond it from one that ends there.
    const std::size_t wanted = std::min(sizeof buffer, maxBytes + 1 - bytes.size());
    const ssize_t n = read(fd, buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError(errno, "read", path));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > maxBytes) return fail(tooLarge(path, maxBytes));
  }
  close(fd);
  return bytes;
}

// O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the look, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  // The system calls end a path at its first NUL, so they would act on a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        Error{kPosixErrorDomain, EINVAL, "the path holds a NUL character", "open"});
  }
  // Looking first keeps a device from ever being opened (opening one can have effects of its
  // own); looking again at the open descriptor settles what was really opened.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "stat", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(notRegular(path));
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return std::unexpected(tooLarge(path, maxBytes));
  }

  int fd;
  do {
    fd = open(path.c_str(), kReadFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(posixError(errno, "open", path));
  return readOpenedFile(fd, path, maxBytes);
}

namespace {

// openat2 with RESOLVE_BENEATH: the kernel resolves `relative` inside `folderFd` and refuses
// (EXDEV) any step out of it, through "..", an absolute path or a link. Where the kernel has no
// openat2 (or a sandbox forbids it), the path is resolved first and checked by its prefix.
int openBeneath(int folderFd, const std::string& folder, const std::string& relative, int flags) {
  // Zeroing matters: openat2 rejects a structure whose other fields hold unexpected values, such
  // as a mode without a creating flag.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, folderFd, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  // Only these two errors lead to the fallback. Any other, EXDEV included, is the kernel's verdict
  // on the path and goes back to the caller.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;

  char* root = realpath(folder.c_str(), nullptr);
  char* target = realpath((folder + "/" + relative).c_str(), nullptr);
  // Kept at once, because the string copies and frees that follow may change errno.
  const int saved = errno;
  std::string rootText = root ? root : "";
  std::string targetText = target ? target : "";
  std::free(root);
  std::free(target);
  if (rootText.empty() || targetText.empty()) {
    errno = saved;
    return -1;
  }
  // The slash makes the prefix end at a component boundary: without it "/srv/database" would pass
  // as lying inside "/srv/data". The root directory already ends in one.
  if (rootText != "/") rootText += '/';
  if (!targetText.starts_with(rootText)) {
    errno = EXDEV;
    return -1;
  }
  do {
    // The resolved path contains no links, so O_NOFOLLOW affects only a link that has since
    // replaced its last component, which is then not followed.
    fd = open(targetText.c_str(), flags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Resolves the relative path twice under the same folder: first to learn the file's kind, then to
// open it for reading. As the entry may change in between, readOpenedFile repeats the kind check
// on the second descriptor and applies the size bound. It also closes that descriptor, while the
// folder and look descriptors are closed here on every path.
Result<std::string> readRegularFileBeneath(const std::string& folder, const std::string& relative,
                                           std::size_t maxBytes) {
  const std::string shown = folder + "/" + relative;
  if (folder.find('\0') != std::string::npos || relative.find('\0') != std::string::npos) {
    return std::unexpected(
        Error{kPosixErrorDomain, EINVAL, "the path holds a NUL character", "open"});
  }
  // Holding the folder open gives both openat2 lookups the same starting point, even if the folder
  // is renamed between them.
  const int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return std::unexpected(posixError(errno, "open", folder));
  // A first look through O_PATH, which opens nothing, keeps a device from ever being opened.
  const int look = openBeneath(folderFd, folder, relative, O_PATH | O_CLOEXEC);
  if (look < 0) {
    const int saved = errno;
    close(folderFd);
    return std::unexpected(posixError(saved, "openat2", shown));
  }
  struct stat info {};
  const bool regular = fstat(look, &info) == 0 && S_ISREG(info.st_mode);
  close(look);
  if (!regular) {
    close(folderFd);
    return std::unexpected(notRegular(shown));
  }
  const int fd = openBeneath(folderFd, folder, relative, kReadFlags);
  const int saved = errno;
  close(folderFd);
  if (fd < 0) return std::unexpected(posixError(saved, "openat2", shown));
  return readOpenedFile(fd, shown, maxBytes);
}

Status makeDirectory(const std::string& path, unsigned mode) {
  // Creates one level only, and the process umask can remove bits from the mode. An existing entry
  // is an error (EEXIST).
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(posixError(errno, "mkdir", path));
  }
  return ok();
}

Status removeFile(const std::string& path) {
  // unlink removes a symbolic link itself, not its target, and refuses directories.
  if (unlink(path.c_str()) != 0) return std::unexpected(posixError(errno, "unlink", path));
  return ok();
}

// mkostemp replaces the six X in place, so the returned path is the name really created. The file
// is new and open to its owner only; both the descriptor and the file are the caller's to clean
// up.
Result<std::pair<int, std::string>> makeTemporaryFile(const std::string& pathPrefix) {
  std::string path = pathPrefix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError(errno, "mkostemp", path));
  return std::pair{fd, std::move(path)};
}

Status changeDescriptorMode(int fd, unsigned mode) {
  // fchmod is not subject to the umask and acts on the open file even if its name has changed.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(posixError(errno, "fchmod", "fchmod"));
  }
  return ok();
}

Status syncDescriptor(int fd) {
  // Written data may still sit in memory. When a file is to replace another by renaming, syncing
  // it first keeps a crash from leaving the new name with incomplete contents.
  if (fsync(fd) != 0) return std::unexpected(posixError(errno, "fsync", "fsync"));
  return ok();
}

Status closeFile(int fd) {
  // Linux releases the descriptor even when close fails, EINTR included: never retry.
  if (close(fd) != 0) return std::unexpected(posixError(errno, "close", "close"));
  return ok();
}

// A rename or a new entry is a change to the directory, so making it last through a crash takes a
// sync of the directory as well as of the file.
Status syncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(posixError(errno, "open", path));
  Status synced = syncDescriptor(fd);
  close(fd);
  return synced;
}

Status renamePath(const std::string& from, const std::string& to) {
  // An existing file at the destination is replaced in one step, so readers see either the old or
  // the new one. Both paths must lie on the same file system; otherwise this fails with EXDEV.
  if (rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(posixError(errno, "rename", from));
  }
  return ok();
}

Status renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  // A file system without this flag answers EINVAL and an old kernel ENOSYS; other errors,
  // including EEXIST for a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(posixError(errno, "rename", from));
  }
  // The look does not follow links, so even a dangling link counts as something already there.
  if (auto there = lookAtPath(to); there && *there) {
    return std::unexpected(posixError(EEXIST, "rename", to));
  }
  return renamePath(from, to);
}

// Sends everything or reports an error, after which part of the bytes may already be out. An empty
// view succeeds without touching the descriptor.
Status writeAll(int fd, std::string_view bytes) {
  // send(2) is what keeps SIGPIPE away on a socket; anything else takes write(2).
  bool socket = true;
  while (!bytes.empty()) {
    const ssize_t n = socket ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOTSOCK means nothing was sent, so the same bytes are tried again with write, which then
      // serves all remaining rounds.
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      const char* call = socket ? "send" : "write";
      return std::unexpected(posixError(errno, call, call));
    }
    // A call may take fewer bytes than offered: of 10 with 4 accepted, the next round offers the
    // last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

void ignoreBrokenPipes() {
  // Applies to the whole process: writing to a pipe without a reader then fails with EPIPE instead
  // of ending the host.
  signal(SIGPIPE, SIG_IGN);
}

void stopForTestWhenAsked(const char* variable) {
  const char* value = std::getenv(variable);
  // Only the exact text 1 triggers the stop. The process halts inside raise and goes on from here
  // after a SIGCONT.
  if (value != nullptr && std::string_view(value) == "1") raise(SIGSTOP);
}

// Takes the raw status from reapIfExited, not an exit code. A child ended by a signal gives
// nothing here and is described by exitSignalOf instead.
std::optional<int> exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> exitSignalOf(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by signal 9 gives 137, the same number as an
  // ordinary exit with 137. Callers that must tell them apart use the two functions above.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace pelmar::system
