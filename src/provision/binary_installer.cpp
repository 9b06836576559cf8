/*
 * Finds a copy of the core, places it at the wanted path and makes it executable.
 * ensureBinaryExists derives the file name and parent folder from the target, tries the candidate
 * paths in order and hands the first successful copy to prepareExecutable. File work goes through
 * the injected file manager, while the second round of attribute removal starts a tool through the
 * process launcher.
 */
#include "provision/binary_installer.h"

namespace pelmar::provision {

// For "/a/b//", end is 3 and slash is 2, so one character from index 3 is taken: "b". A path of
// slashes alone gives "/", an empty one stays empty.
std::string lastPathComponent(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  const auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

std::string deletingLastPathComponent(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips a run of slashes before the last component: "/a//b" gives "/a", and "/core" leaves
  // nothing before its slash, hence "/".
  const auto parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? "/" : path.substr(0, parentEnd + 1);
}

std::vector<std::string> BinaryInstaller::binaryCandidatePaths(
    const std::string& targetPath) const {
  const std::string fileName = lastPathComponent(targetPath);
  const std::string currentDirectory = fileManager_.currentDirectoryPath();
  std::vector<std::string> candidates = {
      currentDirectory + "/assets/singbox/" + fileName,
      currentDirectory + "/build/macos/Build/Products/Debug/" + fileName,
  };
  if (auto resources = bundle_.resourcePath()) {
    candidates.push_back(*resources + "/flutter_assets/assets/singbox/" + fileName);
    candidates.push_back(*resources + "/assets/singbox/" + fileName);
  }
  return candidates;
}

void BinaryInstaller::ensureBinaryExists(const std::string& targetPath) {
  // Whatever already lies there is left as it is, its mode and attributes included.
  if (fileManager_.fileExistsAtPath(targetPath)) return;
  (void)fileManager_.createDirectory(deletingLastPathComponent(targetPath), true);
  for (const std::string& candidate : binaryCandidatePaths(targetPath)) {
    if (!fileManager_.fileExistsAtPath(candidate)) continue;
    // Remains of a failed copy of an earlier candidate would make this copy fail too.
    if (fileManager_.fileExistsAtPath(targetPath)) (void)fileManager_.removeItem(targetPath);
    if (!fileManager_.copyItem(candidate, targetPath)) continue;
    (void)prepareExecutable(targetPath);
    // The first successful copy ends the search, even when preparing it failed.
    return;
  }
}

platform::Status BinaryInstaller::prepareExecutable(const std::string& targetPath) {
  if (auto set = fileManager_.setPosixPermissions(targetPath, kExecutableMode); !set) return set;
  for (const char* attribute : kQuarantineAttributes) {
    (void)fileManager_.removeExtendedAttribute(targetPath, attribute);
  }
  // The tool runs only after both direct removals; neither round reports an attribute it could not
  // remove.
  for (const char* attribute : kQuarantineAttributes) {
    runXattrDeleteQuietly(attribute, targetPath);
  }
  return platform::ok();
}

void BinaryInstaller::runXattrDeleteQuietly(const std::string& attribute, const std::string& path) {
  (void)platform::runTool(processes_, kXattrToolPath, {"-d", attribute, path});
}

}  // namespace pelmar::provision
