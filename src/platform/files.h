#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pelmar::platform {

struct FileAttributes {
  unsigned ownerId = 0;
  unsigned posixPermissions = 0;  // including set-user-ID, set-group-ID and sticky bits
  bool regularFile = false;       // not a directory, FIFO, device or socket
};

// The capabilities that a program file gives the process that runs it.
struct FileCapabilities {
  std::vector<std::string> permitted;    // names in lower case ("cap_net_admin"), sorted
  std::vector<std::string> inheritable;  // the same
  bool effective = false;                // the permitted ones are in force from the start
  bool operator==(const FileCapabilities&) const = default;
};

// Whether contentsOfRegularFile refused what it found (EINVAL or EFBIG), as opposed to not
// finding it (ENOENT) or failing to read it.
inline bool isRefusedFile(const Error& error) {
  return error.domain == kPosixErrorDomain && (error.code == EINVAL || error.code == EFBIG);
}

// The file-system service. All operations are synchronous and may be called from any thread.
// Errors are "posix" errors whose code is the errno value.
class FileManager {
 public:
  virtual ~FileManager() = default;

  // True when anything, file or directory, exists at the path (symbolic links are followed).
  virtual bool fileExistsAtPath(const std::string& path) = 0;

  // Creates the directory; with intermediates, every missing directory above it too, and an
  // existing directory is no error.
  virtual Status createDirectory(const std::string& path, bool withIntermediates) = 0;

  // Removes whatever is at the path, directories recursively. Nothing there is an error.
  virtual Status removeItem(const std::string& path) = 0;

  // Copies a file or a directory tree. Fails when anything already exists at `to`.
  virtual Status copyItem(const std::string& from, const std::string& to) = 0;

  // Sets the permission bits (including set-user-ID); owner and group stay.
  virtual Status setPosixPermissions(const std::string& path, unsigned mode) = 0;

  // Owner, permission bits and kind of what is at the path (symbolic links are followed).
  virtual Result<FileAttributes> attributesOfItem(const std::string& path) = 0;

  // The file capabilities of what is at the path (symbolic links are followed); empty sets when
  // it has none.
  virtual Result<FileCapabilities> capabilitiesOfItem(const std::string& path) = 0;

  // Whether the file system that holds the path honours set-user-ID bits and file
  // capabilities (it is not mounted nosuid).
  virtual Result<bool> honorsPrivileges(const std::string& path) = 0;

  virtual std::string currentDirectoryPath() = 0;

  // The user's directories for application data, most important first; empty when there is
  // none that can be trusted.
  virtual std::vector<std::string> applicationSupportDirectories() = 0;

  // Removes one extended attribute, following symbolic links. An attribute that does not
  // exist, or cannot exist on this file system, is reported as an error like any other.
  virtual Status removeExtendedAttribute(const std::string& path, const std::string& name) = 0;

  // The whole contents of a regular file of at most `maxBytes` bytes; the one way to read a
  // file. A link is followed. A FIFO, a device, a socket or a directory is never read (a FIFO
  // would block until a writer comes, /dev/zero never ends), a device never even opened, and
  // the read stops at the bound even when the file grows meanwhile. Errors:
  //   ENOENT  nothing is there
  //   EINVAL  what is there is no regular file, or the path holds a NUL character
  //   EFBIG   the file is larger than `maxBytes`
  // and any other code for a failed open or read (isRefusedFile tells the first two apart).
  virtual Result<std::string> contentsOfRegularFile(const std::string& path,
                                                    std::size_t maxBytes) = 0;

  // Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the
  // old file or the new one whole, never a mix: the bytes go to a new temporary file in the
  // same directory, which gets `mode` (exactly, whatever the umask), is synced and then
  // renamed over `path`; the directory is synced after (best effort: some file systems cannot,
  // and the new file is in place either way). Whatever was at `path`, a link included, is
  // replaced by name, and what a link led to is not touched. On any failure what was at
  // `path` stays as it was and the temporary file is gone. The directory must exist.
  virtual Status replaceFileAtomically(const std::string& path, std::string_view bytes,
                                       unsigned mode) = 0;

  // Renames whatever is at `path` to `path + suffix`, or, when something is there already, to
  // `path + suffix + "-2"`, "-3"...: it never replaces anything. Only the name moves: a link
  // stays a link to what it led to, a directory keeps what it holds. The new path; ENOENT when
  // nothing is at `path`.
  virtual Result<std::string> moveItemAside(const std::string& path, const std::string& suffix) = 0;
};

}  // namespace pelmar::platform
