#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace pelmar::platform {

struct FileAttributes {
  unsigned ownerId = 0;
  unsigned posixPermissions = 0;  // including set-user-ID, set-group-ID and sticky bits
};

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

  // Owner and permission bits of what is at the path (symbolic links are followed).
  virtual Result<FileAttributes> attributesOfItem(const std::string& path) = 0;

  // Whether the file system that holds the path honours set-user-ID bits (it is not mounted
  // nosuid).
  virtual Result<bool> honorsSetUserId(const std::string& path) = 0;

  virtual std::string currentDirectoryPath() = 0;

  // The user's directories for application data, most important first; empty when there is
  // none that can be trusted.
  virtual std::vector<std::string> applicationSupportDirectories() = 0;

  // Removes one extended attribute, following symbolic links. An attribute that does not
  // exist, or cannot exist on this file system, is reported as an error like any other.
  virtual Status removeExtendedAttribute(const std::string& path, const std::string& name) = 0;
};

}  // namespace pelmar::platform
