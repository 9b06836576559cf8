#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "desktop/dbus_object.h"
#include "desktop/status_item_options.h"
#include "desktop/tray_pixmap.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierItemInterface = "org.kde.StatusNotifierItem";

// The org.kde.StatusNotifierItem object of one status item: what its button shows, as last
// published, for the hosts to read. The icon is the button's image, or in the IconWithLabel
// style its plain icon made square, either kept legible on dark and light panels; the speeds
// are the label, the tool tip's text and the icon's accessible description. Its menu is the
// item (ItemIsMenu), at `menuPath`: a right click opens it, and so does a left click on hosts
// that call Activate first (Plasma), as long as Activate fails, which it does while no
// `activate` handler is set. A token given by ProvideXdgActivationToken goes to the next
// Activate's handler and is used once; a token that is no printable ASCII of at most 4 KiB is
// ignored. Main thread only.
class StatusNotifierItem {
 public:
  // `item`, `options` and `activate` outlive the object.
  StatusNotifierItem(platform::StatusItem& item, const SessionBusStatusBarOptions& options,
                     const ActivateHandler& activate, const char* menuPath);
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
    TrayPixmap icon;
    std::string title;
    // The speeds (else the button's title): the tool tip's text and the label, in either style.
    std::string speeds;
    // What the icon shows, in words: the speeds, else the title.
    std::string description;
  };

  Shown snapshot();
  // The icon of `image`, kept from the last time while the image is the same: an image's
  // pixels never change, and the plain icon stays while the speeds change every second.
  const TrayPixmap& iconOf(const std::shared_ptr<platform::Image>& image);
  GVariant* pixmaps() const;
  GVariant* toolTip() const;

  static void activate(StatusNotifierItem& self, GVariant* arguments,
                       GDBusMethodInvocation* invocation);
  static void provideActivationToken(StatusNotifierItem& self, GVariant* arguments,
                                     GDBusMethodInvocation* invocation);

  platform::StatusItem& item_;
  const SessionBusStatusBarOptions& options_;
  const ActivateHandler& activate_;
  const char* menuPath_;
  std::shared_ptr<platform::Image> iconSource_;
  TrayPixmap icon_;
  Shown shown_;
  // The token for the next Activate.
  std::string activationToken_;
};

}  // namespace pelmar::desktop
