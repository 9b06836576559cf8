#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/appearance.h"
#include "desktop/status_item_options.h"
#include "desktop/tray_pixmap.h"
#include "platform/image.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

// The desktop's status bar over D-Bus: every status item is a StatusNotifierItem of its own
// (bus name org.kde.StatusNotifierItem-<pid>-<n>, object /StatusNotifierItem) on a connection
// of its own to the bus, with its menu as a com.canonical.dbusmenu at /MenuBar. An item
// registers with org.kde.StatusNotifierWatcher under its connection's unique name once a
// watcher is there, and again whenever the watcher's name gets a new owner; without a watcher
// it keeps serving and waits. Removing an item closes its connection, which takes it off every
// tray.
//
// Items learn of changes through StatusItem's change handler and publish them together on the
// next idle turn of the main loop: a signal goes out only for what differs from what was
// published (an image with the same pixels is no new icon), so nothing is sent while nothing
// changes. A new menu raises the revision; an item that is still there keeps its id, and a
// click on the id of an item that is gone does nothing.
//
// Everything runs on the thread that made the bar, in its thread-default GLib main context, and
// nothing blocks: connecting, owning the name and registering are asynchronous. A bus that
// cannot be reached leaves the items in memory only. Main thread only.
class SessionBusStatusBar final : public platform::StatusBar {
 public:
  // `busAddress` is the session bus's D-Bus address; `appearance` outlives the
  // bar.
  SessionBusStatusBar(std::string busAddress, const AppearanceSetting& appearance,
                      SessionBusStatusBarOptions options = {});
  ~SessionBusStatusBar() override;
  SessionBusStatusBar(const SessionBusStatusBar&) = delete;
  SessionBusStatusBar& operator=(const SessionBusStatusBar&) = delete;

  std::shared_ptr<platform::StatusItem> statusItemWithLength(double length) override;
  void removeStatusItem(const std::shared_ptr<platform::StatusItem>& item) override;
  std::vector<std::shared_ptr<platform::StatusItem>> statusItems() const override;
  platform::Appearance appearance() const override { return appearance_.current(); }

  // The well-known bus name of an item of this bar, or "" for another item.
  std::string busNameOf(const std::shared_ptr<platform::StatusItem>& item) const;

  // What a left click on an item does (Activate): `handler` runs on this thread with the token
  // the tray host provided for the click, and the click is answered with success. While no
  // handler is set (an empty one removes it), Activate answers
  // org.freedesktop.DBus.Error.NotSupported, which makes hosts that ask first (Plasma) open the
  // menu instead.
  void setActivateHandler(ActivateHandler handler) { activate_ = std::move(handler); }

 private:
  // One item on the bus: its connection, its name and its two objects.
  struct Exported;

  std::string busAddress_;
  const AppearanceSetting& appearance_;
  SessionBusStatusBarOptions options_;
  ActivateHandler activate_;
  int nextNumber_ = 1;
  std::vector<std::unique_ptr<Exported>> exported_;
};

}  // namespace pelmar::desktop
