#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kWindowChannelName = "pelmar/window";

// Window management for the interface, on "pelmar/window", acting on the window that shows the
// interface (a real one on a desktop, the in-memory one in the headless host):
//   show, focus, hide              bring to the front with the focus, focus, take off screen
//   close                          what the close button does (see setPreventClose)
//   destroy                        quit the application, as a termination request does
//   isVisible, isFocused, isMinimized, isMaximized, isPreventClose         → bool
//   getBounds                      → {x, y, width, height}: x and y of the window manager's
//                                    frame, width and height of the window without it
//   setBounds {x, y, width, height}, setMinimumSize {width, height}        integers
//   center, minimize, restore, maximize, unmaximize
//   setTitle {title}, setAlwaysOnTop {value}, setSkipTaskbar {value}
//   setPreventClose {value}        while true the close button leaves the window open and only
//                                  calls "close" on this channel
// Requests answer null at once; the window manager carries them out in its own time (and may
// refuse a move or a maximise). Bad arguments answer BAD_ARGS; without a window every method
// but destroy answers NO_WINDOW.
class WindowManagerPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
