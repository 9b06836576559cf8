#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kPackageInfoChannelName = "pelmar/package_info";

// Who the application is, on "pelmar/package_info":
//   getAll   → {"appName", "packageName", "version", "buildNumber"}, strings read from the
//              bundle's metadata keys "name", the bundle identifier, "version" and "build".
// A missing entry is an empty string; a bundle without an identifier is "com.pelmar.client".
class PackageInfoPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
