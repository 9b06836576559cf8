#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plugin_registrar.h"
#include "platform/process.h"

namespace pelmar::plugins {

inline constexpr const char* kUrlOpenerChannelName = "pelmar/url_opener";
inline constexpr const char* kDefaultUrlOpenerPath = "/usr/bin/xdg-open";

// Why `url` may not be opened: a readable sentence; nothing when it may. Only http, https and
// mailto URLs are opened, with something after the scheme and no spaces or control characters.
std::optional<std::string> urlRefusal(std::string_view url);

// Starts the opener program with `url` as its only argument (no shell), without waiting for it;
// the refusal or the failure to start as a readable sentence. The window's links to other
// origins open this way too.
std::expected<void, std::string> openUrl(platform::ProcessLauncher& processes,
                                         const std::string& openerPath, const std::string& url);

// Opening web and mail links in the user's programs, on "pelmar/url_opener":
//   canOpen {"url"}   → whether the URL would be opened: its scheme is allowed and the opener
//                       program is installed
//   open    {"url"}   → true once the opener has been started with the URL as its only
//                       argument (no shell); UNSUPPORTED_URL for a refused URL, UNAVAILABLE when
//                       the opener cannot be started
// `openerPath` is the opener program; tests give a stand-in.
class UrlOpenerPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar,
                                    std::string openerPath = kDefaultUrlOpenerPath);
};

}  // namespace pelmar::plugins
