/*
 * Gives callers of the FileManager interface, such as applicationDataDirectory, their access to
 * the host's files. The class adds no fields of its own, so it keeps no state between calls, and
 * most operations report failure through the returned Status or Result.
 */
#pragma once

#include "platform/files.h"

namespace pelmar::platform::os {

// Files through POSIX and std::filesystem. The application data directory is $XDG_DATA_HOME,
// else $HOME/.local/share; a relative value of either is not trusted.
class PosixFileManager final : public FileManager {
 public:
  // The plain bool has no room for an error, so false alone cannot tell a caller why.
  bool fileExistsAtPath(const std::string& path) override;
  Status createDirectory(const std::string& path, bool withIntermediates) override;
  Status removeItem(const std::string& path) override;
  Status copyItem(const std::string& from, const std::string& to) override;
  Status setPosixPermissions(const std::string& path, unsigned mode) override;
  Result<FileAttributes> attributesOfItem(const std::string& path) override;
  Result<FileCapabilities> capabilitiesOfItem(const std::string& path) override;
  Result<bool> honorsPrivileges(const std::string& path) override;
  std::string currentDirectoryPath() override;
  // No error can be returned here; applicationDataDirectory takes the first entry and treats an
  // empty list as no directory.
  std::vector<std::string> applicationSupportDirectories() override;
  Status removeExtendedAttribute(const std::string& path, const std::string& name) override;
  Result<std::string> contentsOfRegularFile(const std::string& path, std::size_t maxBytes) override;
  Status replaceFileAtomically(const std::string& path, std::string_view bytes,
                               unsigned mode) override;
  Result<std::string> moveItemAside(const std::string& path, const std::string& suffix) override;
};

}  // namespace pelmar::platform::os
