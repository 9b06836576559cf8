#pragma once

// pelmar-tun-grant: the one thing the host asks an elevation program to run as root for the
// TUN grant. It takes no command, only the path of the user's proxy core, and puts in its place
// a fresh root-owned copy of exactly the file it opened and checked: mode 0750, its group kept,
// and the file capabilities cap_net_admin, cap_net_bind_service and cap_net_raw (effective and
// permitted), nothing else. The core then runs with the user's own IDs and those three
// capabilities, and only for the members of its group. Plain POSIX: it runs as root, so it
// stays small and links nothing but the C++ runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmar::grant {

// Exit statuses. pkexec itself ends with 126 (the prompt was dismissed) and 127 (not
// authorized), so none of these may be either.
inline constexpr int kGranted = 0;
inline constexpr int kBadArguments = 1;  // not exactly one non-empty absolute path
inline constexpr int kBadCaller = 2;     // neither PKEXEC_UID nor SUDO_UID names a plain uid
inline constexpr int kRefusedFile = 3;   // missing, a link, not a regular file, another's file,
                                         // on a file system that ignores privileges, too large
inline constexpr int kChangeFailed = 4;  // the file could not be opened, copied or changed

inline constexpr unsigned kGrantedMode = 0750;

// The largest file the helper copies as root: far above any real core (a few tens of MiB), far
// below what would fill the disk or hold the prompt for long.
inline constexpr std::uint64_t kMaxCoreSize = std::uint64_t{512} << 20;

// The capability numbers the core gets: the TUN device and routes (12), ports below 1024 (10),
// raw sockets for ICMP (13).
inline constexpr std::uint64_t kGrantedCapabilities =
    (std::uint64_t{1} << 12) | (std::uint64_t{1} << 10) | (std::uint64_t{1} << 13);

struct GrantOutcome {
  int exitStatus = kGranted;
  std::string message;  // one line for standard error; empty when granted
};

// Where the caller's uid comes from: pkexec sets PKEXEC_UID, sudo sets SUDO_UID. Each is null
// when unset.
struct CallerEnvironment {
  const char* pkexecUid = nullptr;
  const char* sudoUid = nullptr;
};

// A uid from one of those variables: only decimal digits, below the "no uid" value (uid_t)-1.
// Nothing for any other value.
std::optional<uid_t> parseCallerUid(const char* value);

// Runs between checking the opened file and copying it: tests replace the path here to show
// that only the opened file counts.
using BeforeChange = std::function<void()>;

// `arguments` are the program's arguments after its name. The folder of the path is opened
// (links in the folders above are followed: they can only lead to another file the caller
// could have named directly), then the file in it without following a link and without
// blocking (a FIFO or a device is refused, never waited on); everything else is decided on
// the open descriptors:
//   - it must be a regular file owned by the caller (a root caller: a file root owns), on a
//     file system that honours set-user-ID bits and file capabilities (not mounted nosuid),
//     of at most kMaxCoreSize bytes (while it is copied too: a file that grows past the bound
//     meanwhile is refused, and its partial copy goes);
//   - its content goes into a new file in the same folder, root's from the start, which gets
//     the original's group, mode 0750 and exactly the three capabilities, is synced, and is
//     renamed over the name, which must still hold the file that was checked.
// No descriptor or mapping the caller holds refers to the granted file. A root-owned file that
// already holds exactly this grant is confirmed without change, whoever asks.
GrantOutcome grantTunRights(const std::vector<std::string>& arguments,
                            const CallerEnvironment& caller, const BeforeChange& beforeChange = {});

}  // namespace pelmar::grant
