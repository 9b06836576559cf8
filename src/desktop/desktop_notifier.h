#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/notifications.h"

namespace pelmar::desktop {

// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications Notify on the session bus), in the application's name and with
// its icon. A notification is sent at once and its answer taken on the main loop, where it is
// dropped: a session without a notification server, or a notifier without a bus, shows nothing
// and says nothing. Main thread.
class DesktopNotifier final : public platform::Notifications {
 public:
  // `bus`: the session bus, or nullptr for none; held while the notifier lives. `iconName`: an
  // icon theme name (the bundle identifier, as the desktop entry installs it) or a file.
  DesktopNotifier(GDBusConnection* bus, std::string applicationName, std::string iconName);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void notify(const std::string& summary, const std::string& body) override;

 private:
  GDBusConnection* bus_;
  std::string applicationName_;
  std::string iconName_;
};

}  // namespace pelmar::desktop
