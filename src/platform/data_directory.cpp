/*
 * Works out per-user folders from the file manager, the bundle and the environment, as path
 * strings only: nothing is created or checked on disk here.
 */
#include "platform/data_directory.h"

namespace pelmar::platform {

// Keeps an identifier from adding path levels or climbing out of the base: "a/b" and ".." both
// fail, and applicationDataDirectory then uses the fallback identifier.
bool isSingleFolderName(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos;
}

std::optional<std::string> applicationDataDirectory(FileManager& fileManager,
                                                    const Bundle& bundle) {
  const auto supportDirectories = fileManager.applicationSupportDirectories();
  if (supportDirectories.empty()) return std::nullopt;
  std::string base = supportDirectories.front();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/data//" has been trimmed to "/data" and gains one slash; "/" already ends in its own.
  if (base != "/") base += '/';
  const auto identifier = bundle.bundleIdentifier();
  return base +
         (identifier && isSingleFolderName(*identifier) ? *identifier : kFallbackBundleIdentifier);
}

std::optional<std::string> userFolder(const Environment& environment, const char* xdgVariable,
                                      const char* underHome) {
  // An empty or relative value falls through to HOME.
  if (auto named = environment.find(xdgVariable);
      named != environment.end() && named->second.starts_with('/')) {
    return named->second;
  }
  if (auto home = environment.find("HOME");
      home != environment.end() && home->second.starts_with('/')) {
    return home->second + underHome;
  }
  return std::nullopt;
}

}  // namespace pelmar::platform
