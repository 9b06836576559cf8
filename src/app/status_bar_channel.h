#pragma once

#include "platform/linux/in_memory_status_bar.h"
#include "platform/ui_host.h"

namespace pelmar::app {

inline constexpr const char* kInspectChannelName = "pelmar/inspect";

// How a person at a terminal (and the tests) see and click the headless host's status bar,
// on "pelmar/inspect":
//   statusBar      every status item: its button's title, tool tip and image ({width, height,
//                  png: base64}), and its menu as a tree of {title, keyEquivalent,
//                  keyModifier, state ("on"/"off"), enabled, tag, separator, submenu}
//   choose         {"path": [i, j, ...], "item": n (default 0)}: clicks that menu item of
//                  status item n exactly as a user would; NO_ITEM or DISABLED otherwise
//   pasteboard     the pasteboard's text, or null
//   setAppearance  {"appearance": "dark" | "light"}
void installInspectChannel(platform::EngineMessenger& messenger,
                           platform::os::InMemoryStatusBar& statusBar,
                           platform::Pasteboard& pasteboard);

}  // namespace pelmar::app
