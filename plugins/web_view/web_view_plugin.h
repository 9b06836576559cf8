#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kWebViewChannelName = "pelmar/web_view";

// Why a web-view window may not show `url`, or nothing when it may: an http or https URL with
// a host, or exactly about:blank; no spaces or control characters.
std::optional<std::string> webViewUrlRefusal(std::string_view url);

// Plain web pages in a window of their own, on "pelmar/web_view":
//   open {url, title?}   shows the page in the web-view window (opened when needed), without
//                        the bridge → null; UNSUPPORTED_URL for any other URL
//   close                closes that window → null
// The window's page calls back on the channel: onPageFinished {url} when a page has loaded,
// onTitleChanged {title} when its title changes. The headless host has no web engine: every
// method answers UNAVAILABLE.
class WebViewPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
