#pragma once

#include <gio/gio.h>

#include <span>
#include <string>
#include <vector>

#include "desktop/dbus_object.h"
#include "desktop/session_bus_status_bar.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierItemInterface = "org.kde.StatusNotifierItem";

// The org.kde.StatusNotifierItem object of one status item: what its button shows, as last
// published, for the hosts to read. Its menu is the item (ItemIsMenu), at `menuPath`. Main
// thread only.
class StatusNotifierItem {
 public:
  // `item` and `options` outlive the object.
  StatusNotifierItem(platform::StatusItem& item, const SessionBusStatusBarOptions& options,
                     const char* menuPath);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Reads the button again and tells the hosts what differs from what they were told last: an
  // image with the same pixels is no new icon, and nothing goes out while nothing changed.
  void publish(const SignalSink& emit);

  static std::span<const DBusMethod<StatusNotifierItem>> methods();
  static std::span<const DBusProperty<StatusNotifierItem>> properties();

 private:
  // What the item shows: what its properties answer, and what a change is compared with.
  struct Shown {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;
    std::string title;
    // The speeds (else the button's title): the tool tip's text and the label, in either style.
    std::string speeds;
  };

  Shown snapshot() const;
  GVariant* pixmaps() const;
  GVariant* toolTip() const;

  platform::StatusItem& item_;
  const SessionBusStatusBarOptions& options_;
  const char* menuPath_;
  Shown shown_;
};

}  // namespace pelmar::desktop
