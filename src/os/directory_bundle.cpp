#include "os/directory_bundle.h"

#include <filesystem>

#include "os/system.h"
#include "platform/value_json.h"

namespace pelmar::platform::os {

DirectoryBundle::DirectoryBundle(std::string bundlePath, std::optional<std::string> resourcePath,
                                 std::optional<std::string> identifier, Value info)
    : bundlePath_(std::move(bundlePath)),
      resourcePath_(std::move(resourcePath)),
      identifier_(std::move(identifier)),
      info_(std::move(info)) {}

DirectoryBundle DirectoryBundle::load(const std::string& bundlePath) {
  std::optional<std::string> resources;
  std::error_code ec;
  const std::string resourceDir = bundlePath + "/Contents/Resources";
  if (std::filesystem::is_directory(resourceDir, ec)) resources = resourceDir;

  Value info = ValueMap{};
  if (auto text = readRegularFile(bundlePath + "/Contents/Info.json", kMaxInfoBytes)) {
    if (auto json = parseJson(*text); json && json->is_object()) info = valueFromJson(*json);
  }
  std::optional<std::string> identifier;
  if (const std::string* named = info.stringAt("identifier"); named && !named->empty()) {
    identifier = *named;
  }
  return DirectoryBundle(bundlePath, std::move(resources), std::move(identifier), std::move(info));
}

}  // namespace pelmar::platform::os
