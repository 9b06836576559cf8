#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kScreenInfoChannelName = "pelmar/screen";

// The screens the platform layer knows, on "pelmar/screen":
//   getScreens   → a list of screens
class ScreenInfoPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
