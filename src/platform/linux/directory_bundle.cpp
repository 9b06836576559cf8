/*
 * Reads what a bundle directory offers once, in load, and keeps the result in the object. A
 * missing resource folder or identifier leaves its optional empty and does not make loading fail.
 */
#include "platform/linux/directory_bundle.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pelmar::platform::os {

DirectoryBundle::DirectoryBundle(std::string bundlePath, std::optional<std::string> resourcePath,
                                 std::optional<std::string> identifier)
    : bundlePath_(std::move(bundlePath)),
      resourcePath_(std::move(resourcePath)),
      identifier_(std::move(identifier)) {}

DirectoryBundle DirectoryBundle::load(const std::string& bundlePath) {
  std::optional<std::string> resources;
  std::error_code ec;
  const std::string resourceDir = bundlePath + "/Contents/Resources";
  // With the error code passed in, a failed lookup counts as no directory and throws nothing.
  if (std::filesystem::is_directory(resourceDir, ec)) resources = resourceDir;

  std::optional<std::string> identifier;
  std::ifstream in(bundlePath + "/Contents/Info.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Malformed or empty text yields a discarded value, which is_object rejects. A file holding
    // {"identifier": 7} parses, but the string check below leaves the identifier unset.
    const auto info = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (info.is_object()) {
      auto it = info.find("identifier");
      if (it != info.end() && it->is_string() && !it->get<std::string>().empty()) {
        identifier = it->get<std::string>();
      }
    }
  }
  return DirectoryBundle(bundlePath, std::move(resources), std::move(identifier));
}

}  // namespace pelmar::platform::os
