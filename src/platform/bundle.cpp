/*
 * Builds the candidate paths from the bundle's strings alone, without checking the disk, so a
 * listed folder may not exist.
 */
#include "platform/bundle.h"

namespace pelmar::platform {

std::vector<std::string> assetFolderCandidates(const Bundle& bundle) {
  const std::string frameworks = bundle.bundlePath() + "/Contents/Frameworks";
  std::vector<std::string> folders = {
      frameworks + "/App.framework/Versions/A/Resources/flutter_assets",
      frameworks + "/App.framework/Resources/flutter_assets",
  };
  // Without a resource path, two candidates remain.
  if (auto resources = bundle.resourcePath()) folders.push_back(*resources + "/flutter_assets");
  return folders;
}

}  // namespace pelmar::platform
