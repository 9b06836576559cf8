#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kWindowChannelName = "pelmar/window";

// Window management for the interface, on "pelmar/window". The headless host has no window
// decorations, so this is how the interface shows, hides and closes its window:
//   show, focus   bring the window to the front as the key window        → null
//   hide          take it off screen                                     → null
//   close         exactly a click on the close button: the window's
//                 delegate hears windowWillClose, the window is hidden
//                 and stays in the application's window list            → null
//   isVisible                                                            → bool
//   destroy       quit the application, as a termination request does  → null
// Without a window to act on the methods answer the error NO_WINDOW.
class WindowManagerPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
