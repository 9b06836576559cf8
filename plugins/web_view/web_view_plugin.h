#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kWebViewChannelName = "pelmar/web_view";

// Web content for the interface, on "pelmar/web_view". The headless host has no web engine,
// so every method answers the error UNAVAILABLE.
class WebViewPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
