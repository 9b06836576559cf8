#pragma once

// pelmar-tun-grant: the one thing the host asks polkit to run as root for the TUN grant. It
// takes no command, only the path of the user's proxy core, and makes exactly the file it opened
// and checked root-owned with mode 04755. Plain POSIX: it runs as root, so it stays small.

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
inline constexpr int kBadCaller = 2;     // PKEXEC_UID missing or not a plain decimal uid
inline constexpr int kRefusedFile = 3;   // missing, a link, not a regular file, another's file
inline constexpr int kChangeFailed = 4;  // the file could not be opened or changed

struct GrantOutcome {
  int exitStatus = kGranted;
  std::string message;  // one line for standard error; empty when granted
};

// The caller's uid from PKEXEC_UID's value: only decimal digits, below the "no uid" value
// (uid_t)-1. Nothing for a missing or any other value.
std::optional<uid_t> parseCallerUid(const char* value);

// Runs between opening the file and changing it: tests replace the path here to show that
// only the descriptor's file is changed.
using BeforeChange = std::function<void()>;

// `arguments` are the program's arguments after its name; `callerUid` is PKEXEC_UID's value
// (null when unset). The file is opened without following a link as its last component and
// without blocking (a FIFO or a device is refused, never waited on); everything else is decided
// on the open descriptor, so a file swapped in behind the path is left alone:
//   - it must be a regular file owned by the caller (a root caller: a file root owns);
//   - it becomes owned by root, its group unchanged, then mode 04755.
// A root-owned file that already has mode 04755 is granted as it is, whoever asks: nothing
// changes. Links in the folders above are followed; they can only lead to another file of the
// caller's own, which the caller could have named directly.
GrantOutcome grantTunRights(const std::vector<std::string>& arguments, const char* callerUid,
                            const BeforeChange& beforeChange = {});

}  // namespace pelmar::grant
