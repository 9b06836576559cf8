#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kSystemTrayChannelName = "pelmar/system_tray";

// A status item of the interface's own on "pelmar/system_tray", in the same status bar as the
// host's tray and independent of it. The item appears with the first of these calls:
//   setIcon     {"path": PNG file}                                        → null
//   setToolTip  {"toolTip": text}                                         → null
//   setMenu     {"items": [{"key": k, "title": t, "enabled"?: bool}
//                          | {"separator": true}, ...]}                   → null
//   destroy     removes the item                                          → null
// Choosing a menu item calls "onMenuItemClick" {"key": k} on the same channel. Bad arguments
// answer BAD_ARGS, a path or key holding NUL among them; titles and tool tips are shown whole,
// NUL and all. An icon that is no regular PNG file of at most kMaxImageFileBytes, or has more
// than kMaxImagePixelsPerSide pixels a side, answers BAD_ICON.
class TrayPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
