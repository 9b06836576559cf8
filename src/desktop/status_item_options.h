#pragma once

#include <functional>
#include <string>

namespace pelmar::desktop {

// What the icon of a status item on the desktop shows. Either kept legible on dark and on
// light panels (see legibleOnAnyPanel).
enum class TrayIconStyle {
  // The button's image as the tray drew it: its icon with the speeds beside it, as wide as
  // drawn, for hosts that keep an image's width. The speeds go out as the label and tool tip as
  // well, for hosts that square every image.
  DrawnImage,
  // Only the tray's plain icon, made square (see squareTrayIcon), with the speeds as the item's
  // label and tool tip: every host shrinks or squares the drawn image past reading (GNOME's
  // AppIndicator extension, Xfce's panel, Plasma). The drawn image still serves when the button
  // has no plain icon.
  IconWithLabel,
};

// What a left click on an item does, with the activation token the tray host gave the item for
// it (ProvideXdgActivationToken, which Plasma calls just before Activate so that the window that
// comes up may take the focus on Wayland); empty when none came.
using ActivateHandler = std::function<void(const std::string& activationToken)>;

struct SessionBusStatusBarOptions {
  std::string id = "pelmar";
  // The item's title, and its tool tip's title while the button has no tool tip of its own.
  std::string title = "Pelmar";
  TrayIconStyle iconStyle = TrayIconStyle::IconWithLabel;
};

}  // namespace pelmar::desktop
