#pragma once

#include <gio/gio.h>

#include <memory>

#include "desktop/appearance.h"

namespace pelmar::desktop {

// Follows the desktop's colour scheme from the settings portal (org.freedesktop.portal.Settings,
// "org.freedesktop.appearance" "color-scheme": 1 dark, anything else light) into an appearance
// setting: read once at the start, then at every SettingChanged. Portals older than ReadOne
// (Debian 12's) are read with Read. No portal, no backend, or no answer: the setting stays as it
// is (light). Everything is asynchronous on the main loop. Main thread.
class PortalAppearance {
 public:
  PortalAppearance(GDBusConnection* bus, AppearanceSetting& setting);
  ~PortalAppearance();
  PortalAppearance(const PortalAppearance&) = delete;
  PortalAppearance& operator=(const PortalAppearance&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;  // calls in flight hold it weakly
};

}  // namespace pelmar::desktop
