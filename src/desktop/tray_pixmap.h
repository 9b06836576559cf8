#pragma once

#include <vector>

#include "platform/image.h"

namespace pelmar::desktop {

// The pixels as StatusNotifierItem icons carry them: four bytes a pixel, A, R, G, B in that
// order (a 32-bit word in network byte order), with straight alpha, rows from the top with no
// padding. Colours are unpremultiplied with rounding, the way PNG files are written.
std::vector<unsigned char> straightArgbBytes(const platform::PixelView& pixels);

// An image as a status item publishes it: `argb` holds straightArgbBytes, empty for no image.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
  bool operator==(const TrayPixmap&) const = default;
};

// The most pixels a side of a square icon is published with. Trays draw their icons at 16 to
// 24 pixels (twice that on a high-density screen); a larger icon would cost its size on the bus
// at every change and be shrunk by the tray all the same.
inline constexpr int kMaxTrayIconSide = 64;

// The pixels as they are.
TrayPixmap trayPixmap(const platform::PixelView& pixels);

// The pixels as a square icon, for trays that draw every image in a square: centred in a
// square as wide as their longer side, with their proportions kept, and shrunk to
// kMaxTrayIconSide when larger. A square within that size is left as it is.
TrayPixmap squareTrayIcon(const platform::PixelView& pixels);

// The tray's panel may be dark (GNOME's top bar always is) or light, and nothing tells the host
// which. A pixmap too little of which would stand out on one of them (a dark symbol on a dark
// bar, a white one on a light bar) gets an outline around its shapes in the colour that stands
// out there, and grows by the outline's width on each side; any other pixmap is left as it is.
TrayPixmap legibleOnAnyPanel(TrayPixmap pixmap);

}  // namespace pelmar::desktop
