#pragma once

#include "desktop/appearance.h"
#include "platform/channel.h"
#include "platform/pasteboard.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

inline constexpr const char* kDesktopStateChannelName = "pelmar/inspect";

// How a person at a terminal (and the tests) see and click the host's status bar (whichever
// one it uses), on "pelmar/inspect":
//   statusBar      every status item: its button's title, tool tip, image ({width, height,
//                  png: base64}) and the text a label beside the icon shows (the speeds),
//                  and its menu as a tree of {title, keyEquivalent,
//                  keyModifier, state ("on"/"off"), enabled, tag, separator, submenu}
//   choose         {"path": [i, j, ...], "item": n (default 0)}: clicks that menu item of
//                  status item n exactly as a user would; NO_ITEM or DISABLED otherwise
//   pasteboard     the pasteboard's text, or null
//   setAppearance  {"appearance": "dark" | "light"}
void installDesktopStateChannel(platform::EngineMessenger& messenger,
                                platform::StatusBar& statusBar, platform::Pasteboard& pasteboard,
                                AppearanceSetting& appearance);

}  // namespace pelmar::desktop
