#pragma once

#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pelmar::provision {

// Mode of a prepared core executable: rwx for the owner, r-x for everyone else, no set-user-ID.
inline constexpr unsigned kExecutableMode = 0755;

inline constexpr const char* kXattrToolPath = "/usr/bin/xattr";

// Extended attributes that would stop the core from running, removed in this order.
inline constexpr const char* kQuarantineAttributes[] = {"com.apple.quarantine",
                                                        "com.apple.provenance"};

// Puts the core executable at the path the interface names and makes it runnable. Stateless;
// every call runs synchronously on the caller's (main) thread.
class BinaryInstaller {
 public:
  BinaryInstaller(platform::FileManager& fileManager, const platform::Bundle& bundle,
                  platform::ProcessLauncher& processes)
      : fileManager_(fileManager), bundle_(bundle), processes_(processes) {}

  // Where a copy of the core may lie, in search order: two places under the working directory,
  // then two under the bundle's resources when it has any. Plain concatenation, nothing
  // normalised, nothing filtered.
  std::vector<std::string> binaryCandidatePaths(const std::string& targetPath) const;

  // When nothing is at `targetPath`, copies the first candidate that exists and can be copied
  // there and prepares the copy. Never fails; callers test the path themselves.
  void ensureBinaryExists(const std::string& targetPath);

  // Sets mode 0755, then removes the quarantine attributes directly and through the xattr tool.
  // Fails only when the mode cannot be set, and then touches no attribute.
  platform::Status prepareExecutable(const std::string& targetPath);

  // Runs `xattr -d attribute path`, discarding its output and every failure.
  void runXattrDeleteQuietly(const std::string& attribute, const std::string& path);

 private:
  platform::FileManager& fileManager_;
  const platform::Bundle& bundle_;
  platform::ProcessLauncher& processes_;
};

// The last component of a path, as a file URL sees it (trailing slashes do not count).
std::string lastPathComponent(const std::string& path);
// The path without its last component; "/" for a top-level entry, the working directory's "."
// for a bare name.
std::string deletingLastPathComponent(const std::string& path);

}  // namespace pelmar::provision
