#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kScreenInfoChannelName = "pelmar/screen";

// The desktop's monitors, on "pelmar/screen":
//   getScreens   → [{name, frame: [x, y, w, h], visibleFrame: [x, y, w, h], scaleFactor,
//                   primary}], one per monitor in logical pixels, the primary first;
//                   [] in the headless host, which knows no screens
class ScreenInfoPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
